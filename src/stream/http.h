// The HTTP text of a stream connection, pure: the request, the status code, the scanner
// that reads the answer's status line and header block byte by byte, header lookup,
// the resolution of a redirect's Location, and the cleaning of server text before it
// reaches the terminal, a front-end or the log. No socket here (mynet has those).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/proxy.h"
#include "support/tool.h"

// The request for `server.mp` ("/" when empty): "GET <mp> HTTP/1.0", the metadata line
// ("Icy-MetaData:1" or ":0"), "User-Agent:" and `userAgent`, a Host line (hostHeader:
// ":port" added when the port is not the scheme's default), with `rangeFrom` the line
// "Range: bytes=N-" that asks for the body from byte N on (and with `ifRange`, when it
// is a usable validator (usableIfRange), the line "If-Range: V" after it, so that a
// server whose file has changed sends the whole new one), then the empty line; every
// line ends with CR LF. Sent to the proxy `proxy` (a plain http server reached through
// it), the request line names the whole URL ("GET http://<host>/<mp> HTTP/1.0", the
// host as the Host line writes it) and the proxy's Proxy-Authorization line follows the
// Host line.
std::string buildRequest(const ServSettings& server, int metaFlag, std::string_view userAgent = "Tunro/1.5",
                         const Proxy* proxy = nullptr, std::optional<std::uint64_t> rangeFrom = std::nullopt,
                         std::string_view ifRange = {});

// True when `value` (an ETag or a Last-Modified date the server sent) can stand in an
// If-Range line: 1 to 256 printable ASCII characters (blanks inside allowed), and not a
// weak ETag ("W/..."), which a range must not be conditioned on.
bool usableIfRange(std::string_view value);
// The value of a Content-Range header of a partial answer, "bytes FIRST-LAST/TOTAL"
// (TOTAL may be "*", unknown).
struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::optional<std::uint64_t> total;
};

// Parses a Content-Range value ("bytes" in any case, blanks around the parts allowed);
// none when it is malformed, when LAST is below FIRST, or when TOTAL is not above LAST.
std::optional<ContentRange> parseContentRange(std::string_view value);

// A decimal number of digits only, blanks around it allowed (a Content-Length); none when
// it is anything else or does not fit 64 bits.
std::optional<std::uint64_t> parseDecimal(std::string_view text);

// The request that asks `proxy` for a tunnel to `server` (an https server):
// "CONNECT <host>:<port> HTTP/1.1", a Host line of the same value, "User-Agent: " and
// `userAgent`, the proxy's Proxy-Authorization line, then the empty line. An IPv6 host
// is written in brackets.
std::string buildConnectRequest(const ServSettings& server, std::string_view userAgent, const Proxy& proxy);

// The leading decimal number of `text` as a C decimal conversion reads it (leading
// white space, an optional sign, digits), 0 when there is none; values beyond the
// range of int are clamped to it.
int icyDecimal(std::string_view text);

// The status code of a status line: the number between its first and second space
// ("ICY 200 OK" and "HTTP/1.0 200 OK" give 200); 0 when there is none or the line is
// longer than 256 characters.
int getHTTPCode(std::string_view statusLine);

// The reason phrase of a status line, what follows its code ("Not Found" of "HTTP/1.0
// 404 Not Found"), cleaned as server text (cleanServerText) and without blanks at
// either end; empty when there is none or getHTTPCode finds no code.
std::string reasonPhrase(std::string_view statusLine);

// What follows "Unknown error code received: %d" for the status line of an answer that is
// not used: " " and its reason phrase (" Not Found"), then, when the code was sent as
// another number than it reads as (one beyond the range of int), that number
// (sentAsNote: " (sent: `99999999999')"); for a line without a code " (status line
// `TEXT')"; for none at all, when `closed`, " (PEER closed the connection without an
// answer)" (`peer`: "the server", "the proxy http://host:port"), else " (an empty status
// line)". Server text is quoted cleaned and bounded (quotedServerText).
std::string unknownCodeNote(std::string_view statusLine, bool closed, std::string_view peer);

// What a message adds after the number that `value` was read as: " (sent: `VALUE')" with
// the value quoted cleaned and bounded (quotedServerText, blanks at either end left out),
// when it is not the decimal text of `number`; else nothing.
std::string sentAsNote(std::string_view value, long long number);

// The most bytes of a server's text that a message quotes.
inline constexpr std::size_t kQuotedServerText = 64;

// `text` cleaned (cleanServerText) and, when longer than kQuotedServerText bytes, cut
// there on a whole character, "..." after it.
std::string quotedServerText(std::string_view text);

// Reads the answer one byte at a time, so that the stream's first byte is the next one
// left on the connection, and tells when the status line and then the header block are
// complete. Every byte counts toward the limits, CR included. The status line ends at
// LF (CR dropped) or after kStatusArea bytes. The header block ends after its first empty
// line (CR LF or bare LF); its first kKeptBlock bytes are kept for the record, and a
// block that reaches kBlockLimit bytes without its empty line is refused (TooLong).
class HeaderScanner {
 public:
  enum class Step { More, StatusDone, Done, TooLong };
  static constexpr std::size_t kStatusArea = 512;
  static constexpr std::size_t kKeptBlock = 4096;
  static constexpr std::size_t kBlockLimit = 64 * 1024;

  // Takes the next byte. StatusDone once, on the byte that completes the status line;
  // Done on the byte that completes the header block; TooLong on the byte that reaches
  // kBlockLimit; More otherwise. Not to be fed after Done or TooLong.
  Step feed(char c);
  const std::string& statusLine() const { return status_; }
  // The first kKeptBlock bytes of the block.
  std::string_view block() const { return std::string_view(whole_).substr(0, kKeptBlock); }
  // The whole block as far as it was read.
  const std::string& wholeBlock() const { return whole_; }

 private:
  bool inStatus_ = true;
  bool lineEmpty_ = true;  // nothing but CR seen since the last line end
  std::size_t statusBytes_ = 0;
  std::string status_;
  std::string whole_;
};

// The value of the first header named `name` (ASCII case ignored) in a header block,
// without its leading and trailing blanks; none when there is no such header.
std::optional<std::string> headerValue(std::string_view block, std::string_view name);

// The server named by a redirect's Location, relative to `current`: an absolute http or
// https URL, a "//host..." reference (in the current scheme), an absolute path or a path
// relative to the directory of the current mount point. None when it names another
// scheme, is empty, or holds a control character or a space (which would change the
// request that follows).
std::optional<ServSettings> resolveLocation(const ServSettings& current, std::string_view location);

// One line of server text made safe for a terminal, a front-end and the log: control
// characters other than TAB (C0, DEL, and C1 as UTF-8), the bidirectional overrides and
// isolates (U+202A to U+202E, U+2066 to U+2069) and bytes of no valid UTF-8 sequence
// are dropped; valid UTF-8 is kept.
std::string cleanServerText(std::string_view text);

// The URL of `server` as the log and the console show it: urlOf (its scheme, an IPv6
// host in brackets) cleaned with cleanServerText, since a redirect's Location or a
// playlist entry may have named it.
std::string shownUrl(const ServSettings& server);

// The header block as it is echoed on standard output: each header on its own line
// ending with LF, cleaned with cleanServerText, lines that begin with "TUNROGUI:" (the
// front-end's prefix) left out.
std::string echoHeaderBlock(std::string_view block);
