// A file recorded once: an answer with a Content-Length and no ICY headers is a file
// (a song on a web server), not a radio stream. Once all of it has been received the
// recording ends; a connection lost before that is replaced by a request for the rest
// ("Range: bytes=N-", with "If-Range:" and the file's version as its first answer told
// it), and when the server sends the same file again instead (200 rather than 206), the
// bytes received already are dropped, so that no byte reaches the recording twice. An
// answer of another version of the file (another length or validator) is never spliced
// onto the bytes received: the file is recorded again from its start.
//
// N counts the bytes of the answer's body as the connection gives them: a file has no
// metadata blocks (icy-metaint is an ICY header) and no chunked coding (fileLength), so
// they are the audio bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "stream/icy.h"
#include "support/tool.h"

// A file being recorded once: the server that sent it (the one asked for the rest), how
// much of it has been received, its length, and its version as its first answer told it
// (ETag and Last-Modified, when it sent them).
struct FileFetch {
  ServSettings server;
  std::uint64_t received = 0;
  std::uint64_t length = 0;
  std::optional<std::string> etag;
  std::optional<std::string> lastModified;

  bool complete() const { return received >= length; }
  // The If-Range value of the request for the rest: the ETag when it is a strong one,
  // else the Last-Modified date (usableIfRange); empty when neither can be sent.
  std::string ifRange() const;
};

// What the answer of a new connection means for the file being recorded.
struct FileAnswer {
  std::optional<FileFetch> fetch;  // the file from now on; none: the answer is a stream
  std::uint64_t skip = 0;          // bytes at the start of the body received already: dropped
  std::uint64_t missing = 0;       // bytes that a partial answer starting too late leaves out
  // The file on the server is another version than the one received so far: `fetch` is
  // the new one from its start (a 200), or none when the answer is a part of it (a 206),
  // which is then asked for whole (`askAgain`).
  bool changed = false;
  bool askAgain = false;
};

// The meaning of `info`, the answer of `server`, for `fetch`, the file being recorded
// (none when there is none):
// - a partial answer (206) to the request for the rest of `fetch` goes on from its
//   Content-Range start (the byte asked for when it has none): bytes before the one
//   asked for are skipped, and a start past it leaves `missing` bytes out; its end is the
//   Content-Range total, else the start plus Content-Length (else the range's last byte).
//   A total other than the length of `fetch`, or another ETag (else Last-Modified) than
//   its own, is a part of another version: changed, askAgain, no fetch;
// - a whole file (fileLength) begins a new fetch, or, after a fetch, is the same file sent
//   from its start again: the bytes received already are skipped; with another length or
//   another ETag (else Last-Modified) it is another version, recorded from its start
//   (changed, nothing skipped);
// - anything else is a stream: no fetch.
// A new fetch keeps the answer's ETag and Last-Modified.
FileAnswer fileAnswer(const std::optional<FileFetch>& fetch, const StreamInfo& info, const ServSettings& server);
