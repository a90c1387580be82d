// The stream's description: the record parsed from the ICY response headers of a
// connection (station name, content type, metadata interval, ...), and its parser.
// The parser works on the header text alone, never on a socket.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "stream/http.h"

struct StreamInfo {
  std::string name;                         // icy-name; "No Name" when absent
  std::optional<std::string> genre;         // icy-genre
  std::optional<std::string> notice1;       // icy-notice1
  std::optional<std::string> notice2;       // icy-notice2
  std::string content_type;                 // content-type / Content-Type; "audio/mpeg" when absent
  std::optional<std::string> station_url;   // icy-url
  int server_kind = 0;                      // 1 when the Server header names Icecast
  int bitrate = 0;                          // icy-br
  int metaint = 0;                          // icy-metaint; 0 (no metadata) when absent or not a number
  int pub = 0;                              // icy-pub
  bool has_name = false;                    // an icy-name header was given
  bool chunked = false;                     // Transfer-Encoding: chunked
  bool icy = false;                         // the answer has icy-* or ice-* headers: a radio stream
  std::optional<std::uint64_t> content_length;  // Content-Length, digits only
  std::optional<ContentRange> content_range;    // Content-Range of a partial answer
  std::optional<std::string> etag;              // ETag: the version of a file
  std::optional<std::string> last_modified;     // Last-Modified: the same, as a date
  bool partial = false;                     // the answer is "206 Partial Content" (set by the reader)
};

// The length of the body when the answer is a file that ends: a Content-Length, no
// ICY header (radio servers send none for a live stream, and a length that one sends
// anyway is not its end), and no chunked coding (whose framing, not the length, ends
// the body). None for a stream.
std::optional<std::uint64_t> fileLength(const StreamInfo& info);

// True when a Transfer-Encoding value names the chunked coding.
bool isChunked(const std::optional<std::string>& transferEncoding);

// The largest metadata interval accepted; a larger one is taken for a broken answer.
// Real servers use 8192 to 65536. (The recorder reads audio in small pieces whatever
// the interval, so the bound protects no buffer.)
inline constexpr int kMaxMetaint = 1 << 20;

// Parses a header block ("key:value" lines, ending at the first empty line, CR LF or
// bare LF; names compared without regard to case) into a new record with the defaults
// filled in; logs the metaint in use (priority 3). A metaint of 0 means the stream has
// no metadata. None when given none, and none (logged, priority 1) when icy-metaint is
// negative or above kMaxMetaint.
// The record takes at most 50 lines. `beyond` holds the lines of a longer block past the
// text (a header block is kept to 4096 bytes for the record). icy-metaint and
// Transfer-Encoding, which decide how the stream's bytes are read, are also looked for
// in the lines past the 50th and in `beyond` when the record has none; so is the
// content type, which decides what the files are. So are Content-Length, Content-Range
// and the ICY headers, which tell a file from a stream, and ETag and Last-Modified, which
// tell one version of a file from another.
std::unique_ptr<StreamInfo> readicyheaders(std::optional<std::string> text, std::string_view beyond = {});

// Clears the record's strings; does nothing for null. The holder owns the record.
void free_icy_headers(StreamInfo* info);

// A debugging dump of the record on standard output, its texts cleaned with
// cleanServerText; absent values print "(null)".
void print_icyheaders(const StreamInfo& info);
