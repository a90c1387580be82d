// The stream's description: the record parsed from the ICY response headers of a
// connection (station name, content type, metadata interval, ...), and its parser.
// The parser works on the header text alone, never on a socket.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct StreamInfo {
  std::string name;                         // icy-name; "No Name" when absent
  std::optional<std::string> genre;         // icy-genre
  std::optional<std::string> notice1;       // icy-notice1
  std::optional<std::string> notice2;       // icy-notice2
  std::string content_type;                 // content-type / Content-Type; "audio/mpeg" when absent
  std::optional<std::string> station_url;   // icy-url
  int server_kind = 0;                      // 1 when the Server header names Icecast
  int bitrate = 0;                          // icy-br
  int metaint = 0;                          // icy-metaint; 32768 when absent, 0 or not a number
  int pub = 0;                              // icy-pub
};

// The largest metadata interval accepted; a larger one is taken for a broken answer.
// Real servers use 8192 to 65536. (The recorder reads audio in small pieces whatever
// the interval, so the bound protects no buffer.)
inline constexpr int kMaxMetaint = 1 << 20;

// The default metadata interval, when the headers give none.
inline constexpr int kDefaultMetaint = 32768;

// The leading decimal number of `text` as a C decimal conversion reads it (leading
// white space, an optional sign, digits), 0 when there is none; values beyond the
// range of int are clamped to it.
int icyDecimal(std::string_view text);

// Parses a header block ("key:value" lines, ending at the first empty line, CR LF or
// bare LF) into a new record with the defaults filled in; logs the metaint in use
// (priority 3). None when given none, and none (logged, priority 1) when icy-metaint
// is negative or above kMaxMetaint.
std::unique_ptr<StreamInfo> readicyheaders(std::optional<std::string> text);

// Clears the record's strings; does nothing for null. The holder owns the record.
void free_icy_headers(StreamInfo* info);

// A debugging dump of the record on standard output; absent values print "(null)".
void print_icyheaders(const StreamInfo& info);
