#include "support/tool.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>

#include "support/utf8.h"

namespace {

int defaultPort(const ServSettings& settings) { return settings.tls() ? 443 : 80; }

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  return true;
}

bool startsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equalsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

bool endsWithIgnoreCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         equalsIgnoreCase(text.substr(text.size() - suffix.size()), suffix);
}

UrlMistake urlMistake(std::string_view text) {
  const auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  if (text.find("://") != std::string_view::npos) return UrlMistake::None;
  const std::size_t colon = text.find(':');
  if (colon != std::string_view::npos && colon + 1 == text.size() && colon > 0 &&
      std::isalpha(static_cast<unsigned char>(text[0])) != 0 &&
      std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon),
                  [&](char c) { return alnum(c) || c == '+' || c == '.' || c == '-'; }))
    return UrlMistake::CutAtComment;
  // host[:port][/path]: a host with a dot, or localhost, or an address in brackets, or
  // any host with a port.
  const std::size_t slash = std::min(text.find('/'), text.size());
  std::string_view host = text.substr(0, slash);
  std::optional<std::string_view> port;
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos || close == 1) return UrlMistake::None;
    if (close + 1 < host.size()) {
      if (host[close + 1] != ':') return UrlMistake::None;
      port = host.substr(close + 2);
    }
    host = host.substr(1, close - 1);
    if (!std::all_of(host.begin(), host.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.'; }))
      return UrlMistake::None;
  } else {
    if (const std::size_t c = host.find(':'); c != std::string_view::npos) {
      port = host.substr(c + 1);
      host = host.substr(0, c);
    }
    if (host.empty() || !alnum(host.front()) || !alnum(host.back()) ||
        !std::all_of(host.begin(), host.end(), [&](char c) { return alnum(c) || c == '.' || c == '-'; }))
      return UrlMistake::None;
    if (!port && host.find('.') == std::string_view::npos && !equalsIgnoreCase(host, "localhost"))
      return UrlMistake::None;
  }
  if (port && (port->empty() || port->size() > 5 ||
               !std::all_of(port->begin(), port->end(), [](char c) { return c >= '0' && c <= '9'; })))
    return UrlMistake::None;
  const std::string_view path = text.substr(slash);
  if (std::any_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) <= ' '; }))
    return UrlMistake::None;
  return UrlMistake::NoScheme;
}

std::unique_ptr<ServSettings> parseURL(std::string_view text) {
  const std::size_t schemeEnd = text.find("://");
  if (schemeEnd == std::string_view::npos) return nullptr;
  auto settings = std::make_unique<ServSettings>();
  if (equalsIgnoreCase(text.substr(0, schemeEnd), "https")) {
    settings->scheme = "https";
    settings->port = 443;
  }
  std::size_t i = text.find("//") + 2;  // the first "//" is at or before the "://"
  std::size_t hostEnd;
  if (i < text.size() && text[i] == '[') {
    // An IPv6 address: its colons are not the port's.
    const std::size_t close = text.find(']', i);
    if (close == std::string_view::npos) return nullptr;
    const std::string_view address = text.substr(i + 1, close - i - 1);
    // Hex digits, colons and dots, and a zone after '%': nothing that would end the
    // host elsewhere or change the request.
    const std::size_t zone = std::min(address.find('%'), address.size());
    for (std::size_t k = 0; k < address.size(); ++k) {
      const unsigned char c = static_cast<unsigned char>(address[k]);
      const bool ok = k < zone ? (std::isxdigit(c) != 0 || c == ':' || c == '.') : (k == zone || std::isalnum(c) != 0);
      if (!ok) return nullptr;
    }
    settings->host = std::string(address);
    hostEnd = std::min(text.find_first_of(":/", close), text.size());
  } else {
    hostEnd = std::min(text.find_first_of(":/", i), text.size());
    settings->host = std::string(text.substr(i, hostEnd - i));
  }
  // Nothing to connect to: refused here rather than failing at every connection attempt.
  if (settings->host.empty()) return nullptr;
  i = hostEnd;
  if (i < text.size() && text[i] == ':') {
    ++i;
    const std::size_t portEnd = std::min(text.find('/', i), text.size());
    // Only the first five characters count; a longer port text is cut, not refused.
    const std::string_view portText = text.substr(i, std::min<std::size_t>(portEnd - i, 5));
    int port = 0;
    for (std::size_t k = 0; k < portText.size() && portText[k] >= '0' && portText[k] <= '9'; ++k)
      port = port * 10 + (portText[k] - '0');
    // A TCP port has 16 bits: a larger number would silently reach another port.
    if (port > 65535) return nullptr;
    // An empty port («host:/x») or port 0 can never be connected to.
    if (port == 0) return nullptr;
    settings->port = port;
    i = portEnd;
  }
  if (i < text.size()) settings->mp = std::string(text.substr(i));
  return settings;
}

std::string urlHost(const ServSettings& settings) {
  if (settings.host.find(':') != std::string::npos) return "[" + settings.host + "]";
  return settings.host;
}

std::string hostHeader(const ServSettings& settings) {
  std::string host = urlHost(settings);
  if (settings.port != defaultPort(settings)) host += ":" + std::to_string(settings.port);
  return host;
}

std::string urlOf(const ServSettings& settings) {
  return settings.scheme + "://" + urlHost(settings) + ":" + std::to_string(settings.port) + settings.mp;
}

void printServSettings(const ServSettings& settings) {
  std::printf("host: %s\n", settings.host.c_str());
  std::printf("port: %d\n", settings.port);
  std::printf("mp: %s\n", settings.mp.c_str());
}

void outOfMemory() {
  std::perror("Error allocating memory. Out Of Memory ?\n");
  std::exit(-1);
}

std::vector<unsigned char> memory_allocation(std::size_t size) {
  try {
    return std::vector<unsigned char>(size);
  } catch (const std::bad_alloc&) {
    outOfMemory();
  } catch (const std::length_error&) {
    // More than a vector can ever hold: as exhausted as memory gets.
    outOfMemory();
  }
}

void installOutOfMemoryHandler() { std::set_new_handler(outOfMemory); }

namespace {

// stripControls, and with `pathCharacters` the mapping of stripBadChar.
std::string cleanText(std::string_view src, bool pathCharacters) {
  std::string out;
  out.reserve(src.size());
  for (std::size_t i = 0; i < src.size();) {
    const unsigned char c = static_cast<unsigned char>(src[i]);
    if (c >= 0x80) {
      // Whole characters are kept, stray bytes and hidden characters dropped.
      const std::optional<Utf8Char> ch = utf8Decode(src, i);
      if (!ch) {
        ++i;
        continue;
      }
      if (!isHiddenCharacter(ch->code)) out.append(src.substr(i, ch->length));
      i += ch->length;
      continue;
    }
    ++i;
    // Control characters have no place in a file name nor on the one-line status, and an
    // ESC from the stream would reach the user's terminal.
    if (c < 0x20 || c == 0x7f) continue;
    if (!pathCharacters)
      out.push_back(static_cast<char>(c));
    else if (c == '/' || c == '\\')
      continue;
    else if (c == '`')
      out.push_back('\'');
    else if (c == '|')
      out.push_back('l');
    else
      out.push_back(static_cast<char>(c));
  }
  return out;
}

}  // namespace

std::string stripControls(std::string_view src) { return cleanText(src, false); }

std::string stripBadChar(std::string_view src) { return cleanText(src, true); }

std::string stripcolon(std::string_view src) {
  std::string out;
  out.reserve(src.size());
  for (const char c : src)
    if (c != ':') out.push_back(c);
  return out;
}
