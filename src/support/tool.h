// Small helpers shared by the modules: the parsed stream URL and its parser, the
// allocation helper and its out-of-memory report, and the text cleaners for file names
// and the status line.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// ASCII case-insensitive comparisons (URL schemes, HTTP names, media types).
bool equalsIgnoreCase(std::string_view a, std::string_view b);
bool startsWithIgnoreCase(std::string_view text, std::string_view prefix);
bool endsWithIgnoreCase(std::string_view text, std::string_view suffix);

// A parsed stream URL.
struct ServSettings {
  int port = 80;          // 80 when the URL gives none (443 for https)
  std::string host;       // host name, dotted address or IPv6 address (without brackets)
  std::string mp = "/";   // mount point, always begins with '/'
  std::string scheme = "http";  // "http" or "https"
  bool tls() const { return scheme == "https"; }
};

// Parses a stream URL «scheme://host[:port][/mount]». Null when the text holds no "://",
// when the host is empty («http:///x»), when the port is empty, 0 or above 65535
// («http://h:/x», «http://h:0/x»), or when an IPv6 address opened with '[' has no ']' or
// holds anything but hex digits, ':' and '.' (and a zone after '%').
// The scheme "https" (any case) gives scheme "https" and a default port of 443; every
// other scheme is taken as "http" (default port 80). The host is an IPv6 address when
// written in brackets («http://[::1]:8000/x» gives ::1), else the text up to ':' or '/'.
// The port is the leading number of at most 5 characters after the ':'; the mount point
// is the first '/' after the host or port and all that follows ("/" when there is none).
// Examples: «http://h:8000/live» gives h, 8000, "/live"; «http://h» gives h, 80, "/";
// «http://h:123456/x» gives port 12345.
std::unique_ptr<ServSettings> parseURL(std::string_view text);

// How a text that parseURL refuses may still be a URL that a user meant.
enum class UrlMistake {
  None,          // nothing like a URL
  NoScheme,      // a URL without its scheme: «radio.example/live», «localhost:8000», «[::1]:80/x»
  CutAtComment,  // only a scheme and its ':' («http:»): what an unquoted URL leaves of itself in
                 // a configuration file, whose comments start at «//»
};
UrlMistake urlMistake(std::string_view text);

// The host as a URL or a Host line writes it: an IPv6 address in brackets.
std::string urlHost(const ServSettings& settings);

// The value of the request's Host line: host, and ":port" unless the port is the
// scheme's default (80 for http, 443 for https).
std::string hostHeader(const ServSettings& settings);

// The URL of `settings` for log lines: "scheme://host:port/mount".
std::string urlOf(const ServSettings& settings);

// Prints "host: %s\n", "port: %d\n" and "mp: %s\n" on stdout.
void printServSettings(const ServSettings& settings);

// `size` zero bytes. Never fails: when memory is exhausted it reports through
// perror("Error allocating memory. Out Of Memory ?\n") and ends the process with -1.
std::vector<unsigned char> memory_allocation(std::size_t size);

// The out-of-memory report: perror("Error allocating memory. Out Of Memory ?\n"), then
// std::exit(-1) (buffered streams flushed).
[[noreturn]] void outOfMemory();

// Makes outOfMemory the new-handler, so that every failed `new` (every std::string and
// container included) ends the process with the same report.
void installOutOfMemoryHandler();

// Cleans outside text of what no tag, log line or console may show: a valid multi-byte
// UTF-8 sequence is copied whole, except the C1 controls U+0080 to U+009F and the
// bidirectional overrides and isolates U+202A to U+202E and U+2066 to U+2069, which are
// dropped; every other byte of 0x80 and above, and the control characters 0x00 to 0x1F
// and 0x7F, are dropped; all other bytes are copied.
std::string stripControls(std::string_view src);

// stripControls, and then for the title that the console and song changes use: '/' and
// '\' are dropped, '`' becomes '\'', '|' becomes 'l' (':', '*', '?', '<', '>' and '"'
// are copied; file names make more of them, see support/filename.h).
std::string stripBadChar(std::string_view src);

// `src` with every ':' removed.
std::string stripcolon(std::string_view src);
