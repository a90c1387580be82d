// The HTTP text handling of a stream connection.
#include "stream/http.h"

#include <charconv>
#include <climits>

#include "support/tool.h"
#include "support/utf8.h"
#include "support/version.h"

namespace {
constexpr std::string_view kFrontEndPrefix = "TUNROGUI:";
}  // namespace

bool usableIfRange(std::string_view value) {
  if (value.empty() || value.size() > 256 || value.starts_with("W/")) return false;
  // Bytes from 0x80 up fail whether char is signed (they are negative, below 0x20) or unsigned
  // (above 0x7E).
  for (const char c : value)
    if (c < 0x20 || c > 0x7E) return false;
  return value.front() != ' ' && value.back() != ' ';
}

// The text is built in the order it is sent, and the last CR LF is the empty line that ends the
// request. `userAgent` and the mount point go in unchecked, so the caller must pass them without
// line ends.
std::string buildRequest(const ServSettings& server, int metaFlag, std::string_view userAgent,
                         const Proxy* proxy, std::optional<std::uint64_t> rangeFrom, std::string_view ifRange) {
  std::string request = "GET ";
  // A proxy is told where to go: the absolute form of the request line.
  if (proxy != nullptr) request += "http://" + hostHeader(server);
  request += server.mp.empty() ? std::string("/") : server.mp;
  request += " HTTP/1.0\r\n";
  request += metaFlag != 0 ? "Icy-MetaData:1\r\n" : "Icy-MetaData:0\r\n";
  request += "User-Agent:";
  request += userAgent;
  request += "\r\n";
  // HTTP/1.0 does not require Host, but virtual-hosted servers answer 404 without it.
  request += "Host: " + hostHeader(server);
  request += "\r\n";
  if (proxy != nullptr) request += proxyAuthorization(*proxy);
  if (rangeFrom) request += "Range: bytes=" + std::to_string(*rangeFrom) + "-\r\n";
  // If-Range has a meaning only next to a Range line, so the validator is ignored when `rangeFrom`
  // is not set. An unusable one leaves a plain range request.
  if (rangeFrom && usableIfRange(ifRange)) {
    request += "If-Range: ";
    request += ifRange;
    request += "\r\n";
  }
  request += "\r\n";
  return request;
}

std::string buildConnectRequest(const ServSettings& server, std::string_view userAgent, const Proxy& proxy) {
  // The port is written even when it is the scheme's default, because the target of a CONNECT is
  // always a host and port pair.
  const std::string authority = urlHost(server) + ":" + std::to_string(server.port);
  std::string request = "CONNECT " + authority + " HTTP/1.1\r\n";
  request += "Host: " + authority + "\r\n";
  request += "User-Agent: ";
  request += userAgent;
  request += "\r\n";
  request += proxyAuthorization(proxy);
  request += "\r\n";
  return request;
}

namespace {

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::uint64_t> parseDecimal(std::string_view text) {
  text = trimBlanks(text);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  // The whole text must be digits: "12a" leaves `end` short of the end, "-1" has no digits that
  // from_chars accepts for an unsigned type, and a value beyond 64 bits sets `ec`.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<ContentRange> parseContentRange(std::string_view value) {
  value = trimBlanks(value);
  if (!startsWithIgnoreCase(value, "bytes")) return std::nullopt;
  value.remove_prefix(5);
  const std::size_t dash = value.find('-');
  const std::size_t slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  const std::optional<std::uint64_t> first = parseDecimal(value.substr(0, dash));
  // For " 200-1000/67589" the dash is at 4 and the slash at 9, so 9 - 4 - 1 = 4 characters are
  // taken: "1000".
  const std::optional<std::uint64_t> last = parseDecimal(value.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *last < *first) return std::nullopt;
  ContentRange range{*first, *last, std::nullopt};
  const std::string_view total = trimBlanks(value.substr(slash + 1));
  if (total != "*") {
    range.total = parseDecimal(total);
    // LAST is the position of a byte counted from 0, so a total of 1000 allows 999 at most.
    if (!range.total || *range.total <= *last) return std::nullopt;
  }
  return range;
}

int icyDecimal(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  // At most one sign is consumed, so "--5" finds no digit after it and gives 0.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  // "99999999999" grows to 9999999999, which is past the limit, and the remaining digit is
  // skipped; the clamp then gives 2147483647. The limit is INT_MAX + 1 because that is the
  // magnitude of INT_MIN, and ten times it still fits a long long.
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Stop growing once past int's range: the result is clamped anyway.
    if (value <= static_cast<long long>(INT_MAX) + 1) value = value * 10 + (text[i] - '0');
  }
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

int getHTTPCode(std::string_view statusLine) {
  if (statusLine.size() > 256) return 0;
  const std::size_t first = statusLine.find(' ');
  if (first == std::string_view::npos) return 0;
  const std::string_view rest = statusLine.substr(first + 1);
  // Without a second space find gives npos and the rest of the line is taken, so "HTTP/1.0 200"
  // still gives 200. Two spaces before the code leave an empty text and so 0.
  return icyDecimal(rest.substr(0, rest.find(' ')));
}

std::string reasonPhrase(std::string_view statusLine) {
  // A code other than 0 proves that the line has a first space, so the find below cannot fail.
  if (getHTTPCode(statusLine) == 0) return "";
  const std::size_t code = statusLine.find(' ') + 1;
  const std::size_t space = statusLine.find(' ', code);
  if (space == std::string_view::npos) return "";
  // Cleaned before the blanks are trimmed, since dropping a control byte can bring a blank to
  // either end.
  std::string reason = cleanServerText(statusLine.substr(space + 1));
  const std::size_t begin = reason.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  return reason.substr(begin, reason.find_last_not_of(" \t") + 1 - begin);
}

std::string quotedServerText(std::string_view text) {
  std::string clean = cleanServerText(text);
  if (clean.size() <= kQuotedServerText) return clean;
  // The cut may fall below the limit to keep a character whole. The dots come on top, so the
  // result can be up to 3 bytes longer than kQuotedServerText.
  clean.resize(utf8CutLength(clean, kQuotedServerText));
  return clean + "...";
}

std::string sentAsNote(std::string_view value, long long number) {
  const std::size_t begin = value.find_first_not_of(" \t");
  value = begin == std::string_view::npos ? std::string_view() : value.substr(begin, value.find_last_not_of(" \t") + 1 - begin);
  // Compared as text, not as numbers: "200" read as 200 adds nothing, while "0200" is quoted
  // although its value is the same.
  if (value == std::to_string(number)) return "";
  return " (sent: `" + quotedServerText(value) + "')";
}

std::string unknownCodeNote(std::string_view statusLine, bool closed, std::string_view peer) {
  if (statusLine.empty())
    return closed ? " (" + std::string(peer) + " closed the connection without an answer)" : " (an empty status line)";
  const int code = getHTTPCode(statusLine);
  if (code == 0) return " (status line `" + quotedServerText(statusLine) + "')";
  const std::string reason = reasonPhrase(statusLine);
  const std::string_view rest = statusLine.substr(statusLine.find(' ') + 1);
  // For "HTTP/1.0 99999999999 Odd" the code reads as 2147483647 and the note is " Odd (sent:
  // `99999999999')". The line has a space here, since a code was found.
  return (reason.empty() ? "" : " " + reason) + sentAsNote(rest.substr(0, rest.find(' ')), code);
}

HeaderScanner::Step HeaderScanner::feed(char c) {
  if (inStatus_) {
    // A byte past the area ends the line too (and is dropped), as LF does; CR bytes
    // count, so that a line of endless CR bytes ends as well.
    if (c == '\n' || statusBytes_ == kStatusArea) {
      inStatus_ = false;
      return Step::StatusDone;
    }
    ++statusBytes_;
    if (c != '\r') status_ += c;
    return Step::More;
  }
  whole_ += c;
  if (c == '\n') {
    // `lineEmpty_` starts out true, so a block that opens with an empty line is done at once. This
    // test comes before the size limit, so an empty line that ends exactly on kBlockLimit still
    // completes the block.
    if (lineEmpty_) return Step::Done;
    lineEmpty_ = true;
  } else if (c != '\r') {
    lineEmpty_ = false;
  }
  return whole_.size() >= kBlockLimit ? Step::TooLong : Step::More;
}

std::optional<std::string> headerValue(std::string_view block, std::string_view name) {
  while (!block.empty()) {
    // A last line without LF is looked at too: with npos, substr takes everything left and the
    // block becomes empty, which ends the loop. A caller that wants whole lines only must cut the
    // block first.
    const std::size_t end = block.find('\n');
    std::string_view line = block.substr(0, end);
    block = end == std::string_view::npos ? std::string_view() : block.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;  // the empty line ends the headers
    const std::size_t colon = line.find(':');
    // The whole name must match, so "Content-Type-X" is not taken for "Content-Type". A line
    // without a colon, such as a status line, is passed over.
    if (colon == std::string_view::npos || !equalsIgnoreCase(line.substr(0, colon), name)) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return std::string(value);
  }
  return std::nullopt;
}

std::optional<ServSettings> resolveLocation(const ServSettings& current, std::string_view location) {
  if (location.empty()) return std::nullopt;
  // A CR, LF or space would end up in the request line of the next connection.
  for (const char c : location)
    if (static_cast<unsigned char>(c) <= ' ' || c == '\x7F') return std::nullopt;
  std::string absolute;
  if (const std::size_t scheme = location.find("://"); scheme != std::string_view::npos) {
    const std::string_view name = location.substr(0, scheme);
    if (!equalsIgnoreCase(name, "http") && !equalsIgnoreCase(name, "https")) return std::nullopt;
    absolute = location;
  } else if (location.substr(0, 2) == "//") {
    // A reference without a scheme keeps the current one.
    absolute = current.scheme + ":" + std::string(location);
  }
  if (!absolute.empty()) {
    // An absolute target replaces all the settings with what parseURL makes of it; nothing of
    // `current` is carried over but the scheme put in front of a "//" reference.
    const auto parsed = parseURL(absolute);
    if (!parsed || parsed->host.empty()) return std::nullopt;
    return *parsed;
  }
  // From here on only the mount point changes; the copy keeps the scheme, the host, the port and
  // the other settings.
  ServSettings target = current;
  if (location.front() == '/') {
    target.mp = location;
  } else {
    // Relative to the folder of the current mount point, its query left out.
    const std::string path = current.mp.substr(0, current.mp.find('?'));
    const std::size_t slash = path.rfind('/');
    // With "/radio/live?x=1" as the current mount point, "alt.mp3" gives "/radio/alt.mp3". The
    // query is cut first because a slash inside it would be taken for the end of the folder.
    target.mp = (slash == std::string::npos ? std::string("/") : path.substr(0, slash + 1)) + std::string(location);
  }
  return target;
}

std::string cleanServerText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if ((c >= 0x20 && c != 0x7F) || c == '\t') out += static_cast<char>(c);
      ++i;
      continue;
    }
    // A failed decode skips a single byte, so a valid character right after a broken sequence is
    // still found. Each way through the loop moves `i` on by at least that much.
    const std::optional<Utf8Char> ch = utf8Decode(text, i);
    if (!ch) {
      ++i;  // no character: a lone 0x9B would be a one-byte CSI on some terminals
      continue;
    }
    if (!isHiddenCharacter(ch->code)) out += text.substr(i, ch->length);
    i += ch->length;
  }
  return out;
}

std::string shownUrl(const ServSettings& server) { return cleanServerText(urlOf(server)); }

std::string echoHeaderBlock(std::string_view block) {
  std::string out;
  while (!block.empty()) {
    const std::size_t end = block.find('\n');
    const std::string_view line = block.substr(0, end);
    block = end == std::string_view::npos ? std::string_view() : block.substr(end + 1);
    // Cleaned first, so that a control byte in front cannot slip the prefix through.
    const std::string clean = cleanServerText(line);
    // compare looks at no more than the prefix's length, and a shorter line simply differs. The
    // case must match. Cleaning has also removed the CR, so each echoed line ends with LF alone.
    if (clean.compare(0, kFrontEndPrefix.size(), kFrontEndPrefix) == 0) continue;
    out += clean;
    out += '\n';
  }
  return out;
}
