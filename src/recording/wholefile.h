// A file recorded once: an answer with a Content-Length and no ICY headers is a file
// (a song on a web server), not a radio stream. Once all of it has been received the
// recording ends; a connection lost before that is replaced by a request for the rest
// ("Range: bytes=N-"), and when the server sends the whole file again instead (200
// rather than 206), the bytes received already are dropped, so that no byte reaches
// the recording twice.
//
// N counts the bytes of the answer's body as the connection gives them: a file has no
// metadata blocks (icy-metaint is an ICY header) and no chunked coding (fileLength), so
// they are the audio bytes.
#pragma once

#include <cstdint>
#include <optional>

#include "stream/icy.h"
#include "support/tool.h"

// A file being recorded once: the server that sent it (the one asked for the rest), how
// much of it has been received, and its length.
struct FileFetch {
  ServSettings server;
  std::uint64_t received = 0;
  std::uint64_t length = 0;

  bool complete() const { return received >= length; }
};

// What the answer of a new connection means for the file being recorded.
struct FileAnswer {
  std::optional<FileFetch> fetch;  // the file from now on; none: the answer is a stream
  std::uint64_t skip = 0;          // bytes at the start of the body received already: dropped
  std::uint64_t missing = 0;       // bytes that a partial answer starting too late leaves out
};

// The meaning of `info`, the answer of `server`, for `fetch`, the file being recorded
// (none when there is none):
// - a partial answer (206) to the request for the rest of `fetch` goes on from its
//   Content-Range start (the byte asked for when it has none): bytes before the one
//   asked for are skipped, and a start past it leaves `missing` bytes out; its end is the
//   Content-Range total, else the start plus Content-Length (else the range's last byte);
// - a whole file (fileLength) begins a new fetch, or, after a fetch, is the same file sent
//   from its start again: the bytes received already are skipped;
// - anything else is a stream: no fetch.
FileAnswer fileAnswer(const std::optional<FileFetch>& fetch, const StreamInfo& info, const ServSettings& server);
