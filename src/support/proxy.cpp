// HTTP proxies: the proxy URL, the no_proxy list, Basic credentials.
#include "support/proxy.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

// Turns proxy configuration text into a Proxy, decides whether a server is reached through it, and
// writes the credentials line. parseProxyUrl peels the URL from the front and passes the host
// through usableProxyHost; proxyFor picks a setting by the server's TLS use, then lets
// noProxyMatches overrule it. No state is shared: the functions work on their arguments, and the
// helpers that return a string_view point into the caller's text. The character tests are plain
// ASCII ranges, so the locale has no effect.
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The caller must have checked `c` with isHexDigit: anything that is neither a digit nor 'a' to
// 'f' is computed as an upper-case letter.
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// `text` with its %XX escapes decoded; none for a '%' not followed by two hex digits.
std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must lie inside the text, so "%4" at the end is refused. "%40" gives 4 * 16 + 0
    // = 64, which is '@'.
    if (i + 2 >= text.size() || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])) return std::nullopt;
    out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
    i += 2;
  }
  return out;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The four bytes of a dotted IPv4 address «a.b.c.d» (each 0 to 255); none otherwise.
std::optional<std::uint32_t> ipv4(std::string_view text) {
  std::uint32_t address = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    std::size_t n = 0;
    unsigned value = 0;
    while (n < text.size() && n < 4 && isDigit(text[n])) value = value * 10 + static_cast<unsigned>(text[n++] - '0');
    // The scan takes up to four digits: a fourth is enough to refuse the number, and `value`
    // cannot overflow. Leading zeros are read as decimal, so "010" is 10.
    if (n == 0 || n > 3 || value > 255) return std::nullopt;
    address = address << 8 | value;
    text.remove_prefix(n);
  }
  if (!text.empty()) return std::nullopt;
  return address;
}

// True when the IPv4 range «a.b.c.d/n» holds the address `host`.
bool inRange(std::string_view range, std::string_view host) {
  // `range` must hold a '/', which noProxyMatches checks before the call; without one, `slash + 1`
  // would wrap to 0 and the whole text would be taken for the bit count.
  const std::size_t slash = range.find('/');
  const std::optional<std::uint32_t> base = ipv4(range.substr(0, slash));
  const std::optional<std::uint32_t> address = ipv4(host);
  const std::string_view bits = range.substr(slash + 1);
  if (!base || !address || bits.empty() || bits.size() > 2) return false;
  int n = 0;
  for (const char c : bits) {
    if (!isDigit(c)) return false;
    n = n * 10 + (c - '0');
  }
  if (n > 32) return false;
  // Shifting a 32-bit value by 32 is undefined, so /0 gets its mask separately. For /8 the shift
  // is 24 and the mask 0xFF000000.
  const std::uint32_t mask = n == 0 ? 0 : ~std::uint32_t{0} << (32 - n);
  return (*base & mask) == (*address & mask);
}

std::string_view withoutBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

std::optional<Proxy> parseProxyUrl(std::string_view text) {
  // The cast keeps bytes above 0x7F from being negative where char is signed, which would make
  // them count as control characters.
  for (const char c : text)
    if (static_cast<unsigned char>(c) <= ' ' || c == '\x7F') return std::nullopt;
  Proxy proxy;
  if (const std::size_t scheme = text.find("://"); scheme != std::string_view::npos) {
    const std::string_view name = text.substr(0, scheme);
    if (equalsIgnoreCase(name, "socks5"))
      proxy.kind = ProxyKind::Socks5;
    else if (equalsIgnoreCase(name, "socks5h"))
      proxy.kind = ProxyKind::Socks5h;
    else if (!equalsIgnoreCase(name, "http"))
      return std::nullopt;
    text.remove_prefix(scheme + 3);
  }
  // The path is cut off before '@' is looked for, so a '/' in a password has to be written %2F.
  std::string_view authority = text.substr(0, text.find('/'));
  // The last '@' ends the credentials, and below the first ':' splits them: "u:p@q:r@host" gives
  // the user "u" and the password "p@q:r".
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userInfo = authority.substr(0, at);
    const std::size_t colon = userInfo.find(':');
    // Decoding comes after the split, so a %3A in the user becomes part of the name and does not
    // start the password.
    auto user = percentDecode(userInfo.substr(0, colon));
    auto password = percentDecode(colon == std::string_view::npos ? std::string_view() : userInfo.substr(colon + 1));
    if (!user || user->empty() || !password) return std::nullopt;
    // SOCKS gives each of them one length byte.
    if (proxy.kind != ProxyKind::Http && (user->size() > 255 || password->size() > 255)) return std::nullopt;
    proxy.user = std::move(*user);
    proxy.password = std::move(*password);
    authority.remove_prefix(at + 1);
  }
  std::string_view host;
  std::string_view rest;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    if (host.find(':') == std::string_view::npos) return std::nullopt;  // brackets hold IPv6 only
    rest = authority.substr(close + 1);
  } else {
    // An IPv6 address without brackets fails further down: "fe80::1" gives the host "fe80" and the
    // rest "::1", whose second ':' is no digit of a port.
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (!usableProxyHost(host)) return std::nullopt;
  proxy.host = std::string(host);
  if (!rest.empty()) {
    // `rest` still has its ':', so five digits at most follow and `port` stays below 100000 until
    // the range check. A ':' with nothing after it is refused.
    if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) return std::nullopt;
    int port = 0;
    for (const char c : rest.substr(1)) {
      if (!isDigit(c)) return std::nullopt;
      port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) return std::nullopt;
    proxy.port = port;
  }
  return proxy;
}

bool noProxyMatches(std::string_view list, std::string_view host) {
  host = withoutBrackets(host);
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty()) return false;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    std::string_view entry = trimBlanks(list.substr(0, comma));
    // The list moves on before the entry is tested, so that a `continue` below cannot loop on the
    // same entry.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry == "*") return true;
    // An entry with a '/' is tried as an IPv4 range and nothing else; a malformed one matches no
    // host and the search goes on.
    if (entry.find('/') != std::string_view::npos) {
      if (inRange(entry, host)) return true;
      continue;
    }
    entry = withoutBrackets(entry);
    while (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == '.') entry.remove_suffix(1);
    // An empty entry, as between two commas, or one of dots alone, must be skipped here: every
    // host ends with the empty string.
    if (entry.empty()) continue;
    if (equalsIgnoreCase(host, entry)) return true;
    // A name below the entry: «radio.example.com» for «example.com», never «badexample.com».
    // An address has no names below it.
    const bool address = ipv4(host).has_value() || host.find(':') != std::string_view::npos;
    // The size test comes first, as it keeps the index from wrapping. For "radio.example.com" (17)
    // and "example.com" (11) the index is 5, the dot before the entry.
    if (!address && host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
        endsWithIgnoreCase(host, entry))
      return true;
  }
  return false;
}

// The result points into `settings`, so it holds only as long as that object lives and its proxy
// is not replaced.
const Proxy* proxyFor(const ProxySettings& settings, const ServSettings& server) {
  const std::optional<Proxy>& proxy = server.tls() ? settings.https : settings.http;
  if (!proxy || noProxyMatches(settings.noProxy, server.host)) return nullptr;
  return &*proxy;
}

std::string shownProxy(const Proxy& proxy) {
  // The stored host has no brackets; an IPv6 one gets them back, or its last group would run into
  // the port: "[::1]:1080".
  const std::string host = proxy.host.find(':') != std::string::npos ? "[" + proxy.host + "]" : proxy.host;
  const char* scheme = proxy.kind == ProxyKind::Socks5 ? "socks5://" : proxy.kind == ProxyKind::Socks5h ? "socks5h://" : "http://";
  return scheme + host + ":" + std::to_string(proxy.port);
}

std::string base64Encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups of three: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 3; ++k)
      group = group << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    // `n` input bytes give n + 1 letters and '=' fills the rest: "M" is 0x4D0000 as a group, whose
    // first two sixes of bits are 19 and 16, so "TQ==".
    for (std::size_t k = 0; k < 4; ++k)
      out += k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 0x3F] : '=';
  }
  return out;
}

std::string proxyAuthorization(const Proxy& proxy) {
  if (!proxy.user) return "";
  return "Proxy-Authorization: Basic " + base64Encode(*proxy.user + ":" + proxy.password) + "\r\n";
}

bool usableProxyHost(std::string_view host) {
  if (host.empty()) return false;
  if (host.find(':') != std::string_view::npos) {
    // An IPv6 address, as parseURL takes it: hex digits, ':' and '.', then a zone.
    const std::size_t zone = std::min(host.find('%'), host.size());
    // Without a '%' the zone begins at the end, so the whole host takes the address test. In
    // "fe80::1%eth0" it begins at 7; a second '%' is refused, not being alphanumeric.
    for (std::size_t k = 0; k < host.size(); ++k) {
      const char c = host[k];
      const bool ok = k < zone ? (isHexDigit(c) || c == ':' || c == '.') : (k == zone || isAlnum(c));
      if (!ok) return false;
    }
    return true;
  }
  for (const char c : host)
    if (!isAlnum(c) && c != '-' && c != '.' && c != '_') return false;
  return true;
}
