// The HLS playlist parser, the URI resolution and the titles of #EXTINF and
// EXT-X-DATERANGE.
#include "stream/hls/m3u8.h"

#include <charconv>
#include <utility>

#include "support/tool.h"

namespace hls {

namespace {

// Turns the text of an HLS playlist into variants and renditions, or into numbered segments with
// their keys, maps and titles. parsePlaylist() walks the lines once: tags fill pending state, and
// the next URI line consumes it. Sequence numbers are added after the last line, because the tags
// that set their start may stand anywhere. The small readers above it work on views into the
// caller's text and return none for what they cannot read, leaving the caller to choose a default.
// refusedKey(), segmentIv() and keyBytes() then serve the decryption of the parsed segments.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// trim() does not take these three bytes for blanks, so they have to go before the first line is
// compared with #EXTM3U.
std::string_view withoutBom(std::string_view s) { return s.substr(0, 3) == "\xEF\xBB\xBF" ? s.substr(3) : s; }

// The first line of `s` (without its LF and a CR before it), and `s` moved past it.
std::string_view nextLine(std::string_view& s) {
  // A last line without LF is still returned whole: substr() takes npos as "to the end", and `s`
  // becomes empty, which ends the callers' loops.
  const std::size_t end = s.find('\n');
  std::string_view line = s.substr(0, end);
  s = end == std::string_view::npos ? std::string_view() : s.substr(end + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The whole text must be one unsigned number. "12a", "-1", an empty text and a value beyond 64
// bits all give none rather than a partial or wrapped result.
std::optional<std::uint64_t> decimal(std::string_view s) {
  s = trim(s);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// A decimal floating number ("10", "9.97", "-1"); none when it does not read as one.
std::optional<double> decimalFloat(std::string_view s) {
  s = trim(s);
  double value = 0;
  // The fixed format takes no exponent, so "1e3" stops after the 1 and is refused by the check of
  // `end`.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::fixed);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes of "0x..." (any case of x, an even number of hex digits); none otherwise.
std::optional<std::string> hexBytes(std::string_view s) {
  if (s.size() < 2 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X')) return std::nullopt;
  s.remove_prefix(2);
  if (s.empty() || s.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  for (std::size_t i = 0; i < s.size(); i += 2) {
    const int high = hexDigit(s[i]), low = hexDigit(s[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // Two digits make one byte, the high one first: "4a" gives 4 * 16 + 10 = 74.
    bytes += static_cast<char>(high * 16 + low);
  }
  return bytes;
}

// An attribute list (RFC 8216 4.2): NAME=value pairs separated by commas, the values
// quoted strings (kept without their quotes), or unquoted up to the next comma. A pair
// that does not read is skipped up to the next comma.
struct Attribute {
  // Both views point into the text given to attributes(), which must outlive the list.
  std::string_view name;
  std::string_view value;
  // Tells "0x41" in quotes, which is text, from a bare 0x41, which dateRangeTitle() decodes as
  // bytes.
  bool quoted = false;
};

std::vector<Attribute> attributes(std::string_view s) {
  std::vector<Attribute> list;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == ',')) ++i;
    const std::size_t nameStart = i;
    while (i < s.size() && s[i] != '=' && s[i] != ',') ++i;
    // `i` stands on a comma or at the end here, so the next round skips the comma and the loop
    // still moves on.
    if (i >= s.size() || s[i] != '=') continue;  // no value: skipped
    Attribute a;
    a.name = trim(s.substr(nameStart, i - nameStart));
    ++i;
    if (i < s.size() && s[i] == '"') {
      // The search for the closing quote passes over commas, so CODECS="a,b" stays one value.
      const std::size_t close = s.find('"', i + 1);
      // The pairs read before it are kept.
      if (close == std::string_view::npos) break;  // an unclosed quote ends the list
      a.value = s.substr(i + 1, close - i - 1);
      a.quoted = true;
      i = close + 1;
      while (i < s.size() && s[i] != ',') ++i;
    } else {
      const std::size_t start = i;
      while (i < s.size() && s[i] != ',') ++i;
      a.value = trim(s.substr(start, i - start));
    }
    if (!a.name.empty()) list.push_back(a);
  }
  return list;
}

// The pointer is into `list` and lasts no longer than it. Names are compared with their case, and
// the first of two equal names wins.
const Attribute* find(const std::vector<Attribute>& list, std::string_view name) {
  for (const Attribute& a : list)
    if (a.name == name) return &a;
  return nullptr;
}

// A missing attribute and an empty one look the same here; callers that must tell them apart use
// find().
std::string_view valueOf(const std::vector<Attribute>& list, std::string_view name) {
  const Attribute* a = find(list, name);
  return a != nullptr ? a->value : std::string_view();
}

// "n[@o]": the offset after `previous` (the range before it of the same resource) when
// none is written.
std::optional<ByteRange> byteRange(std::string_view s, const std::optional<ByteRange>& previous) {
  const std::size_t at = s.find('@');
  const auto length = decimal(s.substr(0, at));
  if (!length) return std::nullopt;
  // After a range of 1000 bytes at 2000, "500" starts at 3000. Without a previous range it starts
  // at 0.
  ByteRange range{*length, previous ? previous->offset + previous->length : 0};
  if (at != std::string_view::npos) {
    const auto offset = decimal(s.substr(at + 1));
    if (!offset) return std::nullopt;
    range.offset = *offset;
  }
  return range;
}

// ---- URIs (RFC 3986 section 5)

struct UriParts {
  std::string_view scheme, authority, path, query;
  // The flags tell an absent part from an empty one: "a?" has a query, though an empty one, and so
  // replaces the base's query in resolveUri().
  bool hasScheme = false, hasAuthority = false, hasQuery = false;
};

UriParts split(std::string_view s) {
  UriParts p;
  // The fragment is dropped first, so a colon, slash or question mark inside it cannot be taken
  // for a delimiter.
  s = s.substr(0, s.find('#'));
  const std::size_t colon = s.find(':');
  const std::size_t stop = s.find_first_of("/?");
  // A colon counts as the end of a scheme only before the first slash or question mark: "a/b:c" is
  // all path.
  if (colon != std::string_view::npos && colon > 0 && (stop == std::string_view::npos || colon < stop)) {
    bool letters = true;
    for (std::size_t i = 0; i < colon; ++i) {
      const char c = s[i];
      const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      // A scheme starts with a letter; digits, plus, minus and dot are allowed only after it.
      if (!alpha && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) letters = false;
    }
    if (letters) {
      p.scheme = s.substr(0, colon);
      p.hasScheme = true;
      s.remove_prefix(colon + 1);
    }
  }
  if (startsWith(s, "//")) {
    s.remove_prefix(2);
    const std::size_t end = s.find_first_of("/?");
    p.authority = s.substr(0, end);
    p.hasAuthority = true;
    s = end == std::string_view::npos ? std::string_view() : s.substr(end);
  }
  const std::size_t question = s.find('?');
  p.path = s.substr(0, question);
  if (question != std::string_view::npos) {
    p.query = s.substr(question + 1);
    p.hasQuery = true;
  }
  return p;
}

// RFC 3986 5.2.4.
std::string removeDotSegments(std::string_view in) {
  // Segments move from `in` to `out` one at a time. For "/a/b/../c", `out` grows to "/a/b", the
  // "/../" cuts it back to "/a", and "/c" is then added to give "/a/c".
  std::string out;
  while (!in.empty()) {
    if (startsWith(in, "../")) {
      in.remove_prefix(3);
    } else if (startsWith(in, "./")) {
      in.remove_prefix(2);
    } else if (startsWith(in, "/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (startsWith(in, "/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      // The last segment goes together with its slash. At the root `out` is already empty and
      // stays so, which means extra ".." segments cannot climb above it.
      const std::size_t slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // The search starts at 1 so that the leading slash travels with its segment.
      const std::size_t next = in.find('/', 1);
      out += in.substr(0, next);
      in = next == std::string_view::npos ? std::string_view() : in.substr(next);
    }
  }
  return out;
}

std::string merge(const UriParts& base, std::string_view path) {
  if (base.hasAuthority && base.path.empty()) return "/" + std::string(path);
  // Everything after the base's last slash is replaced: "/live/index.m3u8" with "1.ts" gives
  // "/live/1.ts".
  const std::size_t slash = base.path.rfind('/');
  return std::string(slash == std::string_view::npos ? std::string_view() : base.path.substr(0, slash + 1)) +
         std::string(path);
}

// ---- titles

// `key="value"` pairs separated by commas or blanks, the values with backslash escapes.
// None when `s` is not wholly such pairs (blanks aside).
std::optional<std::vector<std::pair<std::string, std::string>>> keyValues(std::string_view s) {
  // Blank input gives an empty list, not none. titleOfPairs() then finds no title in it, so
  // extinfTitle() goes on to its next source.
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t i = 0;
  while (true) {
    while (i < s.size() && (isSpace(s[i]) || s[i] == ',')) ++i;
    if (i >= s.size()) break;
    const std::size_t start = i;
    while (i < s.size() && s[i] != '=' && !isSpace(s[i]) && s[i] != ',' && s[i] != '"') ++i;
    // A key must be followed directly by an equals sign and a quote. An ordinary title such as
    // `Song, part 2` fails here and is left to be used as plain text.
    if (i == start || i >= s.size() || s[i] != '=' || i + 1 >= s.size() || s[i + 1] != '"') return std::nullopt;
    std::string key(s.substr(start, i - start));
    i += 2;
    std::string value;
    bool closed = false;
    while (i < s.size()) {
      const char c = s[i++];
      if (c == '\\' && i < s.size()) {
        // The escaped character is taken as it stands: \" gives a quote that does not close the
        // value, and \n gives the letter n.
        value += s[i++];
      } else if (c == '"') {
        closed = true;
        break;
      } else {
        value += c;
      }
    }
    if (!closed) return std::nullopt;
    pairs.emplace_back(std::move(key), std::move(value));
  }
  return pairs;
}

// The title of key/value pairs with a title or an artist key (any case); none without.
std::optional<std::string> titleOfPairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  // Optionals, because a key that is present with an empty value still counts: title="" yields an
  // empty title, and extinfTitle() then does not fall back to showing the raw pairs.
  std::optional<std::string> title, artist;
  for (const auto& [key, value] : pairs) {
    if (!title && equalsIgnoreCase(key, "title")) title = value;
    if (!artist && equalsIgnoreCase(key, "artist")) artist = value;
  }
  if (!title && !artist) return std::nullopt;
  return joinTitle(artist.value_or(""), title.value_or(""));
}

// ---- dates

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so January and February belong to the year before and a leap
  // day falls at the year's end, where it shifts no other month.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // The days before a month counted from March: April is month 1, and (153 + 2) / 5 = 31, the
  // length of March.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years, or 146097 days. For 2000-03-01 the era is 5 and `doe` is 0, so the result
  // is 730485 - 719468 = 11017.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool digits(std::string_view s, std::size_t at, std::size_t n, int& value) {
  // The length is checked before any character is read, so callers may pass positions past the
  // end.
  if (at + n > s.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::string joinTitle(std::string_view artist, std::string_view title) {
  artist = trim(artist);
  title = trim(title);
  // The separator appears only between two non-blank parts, so a missing artist or title leaves no
  // stray dash.
  if (artist.empty()) return std::string(title);
  if (title.empty()) return std::string(artist);
  return std::string(artist) + " - " + std::string(title);
}

bool isHlsContentType(std::string_view contentType) {
  // Parameters such as "; charset=utf-8" are cut off before the comparison.
  const std::string_view type = trim(contentType.substr(0, contentType.find(';')));
  for (const char* hls : {"application/vnd.apple.mpegurl", "application/x-mpegurl", "audio/mpegurl", "audio/x-mpegurl"})
    if (equalsIgnoreCase(type, hls)) return true;
  return false;
}

bool looksLikeHls(std::string_view body) {
  body = withoutBom(body);
  // This line alone is not enough, since plain M3U lists of files or stations start with it too;
  // an #EXT-X- tag must follow.
  if (trim(nextLine(body)) != "#EXTM3U") return false;
  while (!body.empty())
    if (startsWith(trim(nextLine(body)), "#EXT-X-")) return true;
  return false;
}

bool isHlsAnswer(std::string_view contentType, std::string_view head) {
  (void)contentType;  // the body tells, whatever the type says
  return looksLikeHls(head);
}

// Follows the reference resolution of RFC 3986, then narrows the result to an http or https URL
// with a host. None means the reference cannot be fetched.
std::optional<std::string> resolveUri(std::string_view base, std::string_view reference) {
  reference = trim(reference);
  const UriParts b = split(base);
  const UriParts r = split(reference);
  std::string scheme, authority, path, query;
  bool hasQuery = false;
  if (r.hasScheme) {
    scheme = r.scheme;
    authority = r.authority;
    path = removeDotSegments(r.path);
    query = r.query;
    hasQuery = r.hasQuery;
  } else {
    // A relative reference needs an absolute base.
    if (!b.hasScheme) return std::nullopt;
    scheme = b.scheme;
    if (r.hasAuthority) {
      authority = r.authority;
      path = removeDotSegments(r.path);
      query = r.query;
      hasQuery = r.hasQuery;
    } else {
      authority = b.authority;
      if (r.path.empty()) {
        path = b.path;
        // A reference without a path stays on the base's document: "?t=2" against "/a?t=1" gives
        // "/a?t=2", and an empty one keeps "?t=1".
        query = r.hasQuery ? r.query : b.query;
        hasQuery = r.hasQuery || b.hasQuery;
      } else {
        path = removeDotSegments(r.path.front() == '/' ? std::string(r.path) : merge(b, r.path));
        // Once the reference has a path, the base's query is not carried over, so a token in the
        // playlist's URL does not reach its segments.
        query = r.query;
        hasQuery = r.hasQuery;
      }
    }
  }
  if (!equalsIgnoreCase(scheme, "http") && !equalsIgnoreCase(scheme, "https")) return std::nullopt;
  // Also refuses a form such as "http:1.ts", which has a scheme but no host.
  if (authority.empty()) return std::nullopt;
  // This has to come before the escaping below, which would otherwise turn such bytes in a host
  // name into percent escapes.
  for (const char c : authority) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) return std::nullopt;  // no host is named so
  }
  std::string url = equalsIgnoreCase(scheme, "https") ? "https://" : "http://";
  url += authority;
  if (path.empty() || path.front() != '/') path.insert(0, "/");
  url += path;
  if (hasQuery) url += "?" + query;
  // Spaces and bytes outside ASCII are escaped; a control character refuses the URI.
  std::string out;
  static const char kHex[] = "0123456789ABCDEF";
  for (const char c : url) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return std::nullopt;
    // A percent sign passes unchanged, so a URI that is already escaped is not escaped twice. A
    // space becomes %20 from the halves 2 and 0 of its code.
    if (u == ' ' || u >= 0x80) {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  // The host as a stream URL takes it (an IPv6 address closed by its bracket, a port).
  const auto parsed = parseURL(out);
  // The parse only decides whether the URL is accepted; the text returned is `out`.
  if (!parsed || parsed->host.empty()) return std::nullopt;
  return out;
}

std::string extinfTitle(std::string_view afterColon) {
  // The first comma outside quotes ends the duration and its attributes.
  std::size_t comma = std::string_view::npos;
  // Quotes are followed so that in `10 title="A, B" artist="C",` the comma inside the title is
  // passed over and the last one ends the head.
  bool quoted = false;
  for (std::size_t i = 0; i < afterColon.size(); ++i) {
    const char c = afterColon[i];
    if (c == '\\' && quoted) {
      // Skips the escaped character, so that \" does not close the quotes.
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      comma = i;
      break;
    }
  }
  const std::string_view head = afterColon.substr(0, comma);
  const std::string_view tail = comma == std::string_view::npos ? std::string_view() : afterColon.substr(comma + 1);
  // Sources are tried in order: pairs after the comma, pairs before it, then the text after the
  // comma as it stands.
  if (const auto pairs = keyValues(tail)) {
    if (const auto title = titleOfPairs(*pairs)) return *title;
  }
  // Attributes before the comma, after the duration: `10 title="x" artist="y",`.
  const std::size_t blank = head.find_first_of(" \t");
  if (blank != std::string_view::npos) {
    if (const auto pairs = keyValues(head.substr(blank + 1))) {
      if (const auto title = titleOfPairs(*pairs)) return *title;
    }
  }
  return std::string(trim(tail));
}

std::string dateRangeTitle(std::string_view attributeList) {
  std::string title, artist;
  const auto endsWith = [](std::string_view name, std::string_view word) {
    // The word must be the whole name or follow a dash: X-SONG-TITLE matches, SUBTITLE does not.
    return name == word || (name.size() > word.size() + 1 && name.substr(name.size() - word.size() - 1) == "-" + std::string(word));
  };
  for (const Attribute& a : attributes(attributeList)) {
    std::string value(a.value);
    if (!a.quoted) {
      if (auto bytes = hexBytes(a.value)) value = std::move(*bytes);
    }
    // The first non-empty value wins, so an empty TITLE does not hide a later X-TITLE.
    if (title.empty() && endsWith(a.name, "TITLE")) title = value;
    if (artist.empty() && endsWith(a.name, "ARTIST")) artist = value;
  }
  // An artist alone gives no title here, unlike in titleOfPairs().
  if (title.empty()) return {};
  return joinTitle(artist, title);
}

std::optional<std::int64_t> parseDateTime(std::string_view s) {
  s = trim(s);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The size test comes before the first direct index, which keeps s[4] to s[16] inside the text.
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, hour) ||
      s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second))
    return std::nullopt;
  // Second 60 is let through for leap seconds; in the sum below it equals second 0 of the next
  // minute.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::size_t i = 19;
  std::int64_t ms = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int scale = 100;
    const std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // The scale runs 100, 10, 1 and then 0, so ".5" adds 500 ms and ".1239" adds 123: digits
      // past the third are read but cut off, not rounded.
      ms += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  std::int64_t offsetMinutes = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    const int sign = s[i] == '-' ? -1 : 1;
    int oh = 0, om = 0;
    if (!digits(s, i + 1, 2, oh)) return std::nullopt;
    std::size_t j = i + 3;
    // Both "+01:00" and "+0100" are read.
    if (j < s.size() && s[j] == ':') ++j;
    if (!digits(s, j, 2, om)) return std::nullopt;
    offsetMinutes = sign * (oh * 60 + om);
    i = j + 2;
  } else {
    return std::nullopt;  // a time without its zone says no instant
  }
  if (i != s.size()) return std::nullopt;
  const std::int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // The offset is subtracted to reach UTC: 12:00 at +02:00 is 10:00Z.
  const std::int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second - offsetMinutes * 60;
  return seconds * 1000 + ms;
}

std::optional<Playlist> parsePlaylist(std::string_view body, std::string_view finalUrl, std::string& error) {
  // Refused before any line is read, which bounds the work and memory a playlist can take.
  if (body.size() > kMaxPlaylistBytes) {
    error = "playlist larger than 1 MiB";
    return std::nullopt;
  }
  body = withoutBom(body);
  if (trim(nextLine(body)) != "#EXTM3U") {
    error = "not a playlist: no #EXTM3U on its first line";
    return std::nullopt;
  }
  Playlist playlist;
  MediaPlaylist& media = playlist.media;
  MasterPlaylist& master = playlist.masterPlaylist;
  bool masterTags = false, mediaTags = false, targetSeen = false;
  // Starts at 1 for the #EXTM3U line already taken. Blank lines and comments count towards the
  // limit as well.
  std::size_t lines = 1;
  // What the tags before the next URI line say about it.
  std::optional<Variant> pendingVariant;
  // Collects the tags that describe one segment, in whatever order they come, until its URI line.
  Segment pending;
  bool inSegment = false;
  std::optional<ByteRange> lastRange;  // of the segment before: a range without offset follows it
  // The key and the map apply to every segment after them until replaced, so they are kept apart
  // from `pending`, which starts afresh after each segment.
  Key key;
  std::string mapUri;
  std::optional<ByteRange> mapRange;
  std::uint64_t discontinuities = 0;
  while (!body.empty()) {
    if (++lines > kMaxPlaylistLines) {
      error = "playlist longer than 100000 lines";
      return std::nullopt;
    }
    const std::string_view line = trim(nextLine(body));
    if (line.empty()) continue;
    if (line.front() != '#') {
      if (pendingVariant) {
        // A variant whose URI does not resolve is dropped, and the reset below keeps its
        // attributes from passing to the next URI line.
        if (auto uri = resolveUri(finalUrl, line)) {
          pendingVariant->uri = std::move(*uri);
          master.variants.push_back(std::move(*pendingVariant));
        }
        pendingVariant.reset();
      } else if (inSegment || mediaTags) {
        // A segment whose URI does not resolve is kept with an empty one. Numbers are given by
        // position at the end, so leaving it out would shift each later segment by one.
        pending.uri = resolveUri(finalUrl, line).value_or("");
        pending.key = key;
        pending.mapUri = mapUri;
        pending.mapRange = mapRange;
        // Copied before `pending` is moved from. A segment without a range clears it, and a later
        // range without an offset then starts at 0.
        lastRange = pending.range;
        pending.discontinuitySequence = discontinuities;
        media.segments.push_back(std::move(pending));
        pending = Segment();
        inSegment = false;
      }
      continue;
    }
    const std::size_t colon = line.find(':');
    const std::string_view tag = line.substr(0, colon);
    const std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    if (tag == "#EXT-X-STREAM-INF") {
      masterTags = true;
      const auto list = attributes(value);
      Variant v;
      v.bandwidth = decimal(valueOf(list, "BANDWIDTH")).value_or(0);
      v.averageBandwidth = decimal(valueOf(list, "AVERAGE-BANDWIDTH")).value_or(0);
      std::string_view codecs = valueOf(list, "CODECS");
      // The list is one quoted value, so it is split again here: "mp4a.40.2,avc1.4d401e" gives two
      // entries, and empty ones are skipped.
      while (!codecs.empty()) {
        const std::size_t c = codecs.find(',');
        const std::string_view one = trim(codecs.substr(0, c));
        if (!one.empty()) v.codecs.emplace_back(one);
        codecs = c == std::string_view::npos ? std::string_view() : codecs.substr(c + 1);
      }
      v.audioGroup = valueOf(list, "AUDIO");
      pendingVariant = std::move(v);
    } else if (tag == "#EXT-X-MEDIA") {
      masterTags = true;
      const auto list = attributes(value);
      if (valueOf(list, "TYPE") != "AUDIO") continue;
      Rendition r;
      r.groupId = valueOf(list, "GROUP-ID");
      r.name = valueOf(list, "NAME");
      r.language = valueOf(list, "LANGUAGE");
      r.isDefault = valueOf(list, "DEFAULT") == "YES";
      r.autoselect = valueOf(list, "AUTOSELECT") == "YES";
      // A rendition without a URI attribute is kept; only one whose URI fails to resolve is left
      // out.
      if (const Attribute* uri = find(list, "URI")) {
        auto resolved = resolveUri(finalUrl, uri->value);
        if (!resolved) continue;  // a rendition we could not reach
        r.uri = std::move(*resolved);
      }
      master.audio.push_back(std::move(r));
    } else if (tag == "#EXT-X-I-FRAME-STREAM-INF" || tag == "#EXT-X-SESSION-DATA" || tag == "#EXT-X-SESSION-KEY") {
      masterTags = true;
    } else if (tag == "#EXTINF") {
      mediaTags = true;
      inSegment = true;
      const std::size_t end = value.find_first_of(", \t");
      // An unreadable duration counts as 0, and so does a negative one such as -1.
      pending.duration = std::max(0.0, decimalFloat(value.substr(0, end)).value_or(0));
      pending.title = extinfTitle(value);
    } else if (tag == "#EXT-X-TARGETDURATION") {
      mediaTags = true;
      if (const auto d = decimal(value)) {
        // Raised to at least 1. A value that does not read leaves `targetSeen` false, and a media
        // playlist is then refused at the end.
        media.targetDuration = std::max<std::uint64_t>(*d, 1);
        targetSeen = true;
      }
    } else if (tag == "#EXT-X-MEDIA-SEQUENCE") {
      mediaTags = true;
      media.mediaSequence = decimal(value).value_or(0);
    } else if (tag == "#EXT-X-DISCONTINUITY-SEQUENCE") {
      mediaTags = true;
      media.discontinuitySequence = decimal(value).value_or(0);
    } else if (tag == "#EXT-X-DISCONTINUITY") {
      mediaTags = true;
      pending.discontinuity = true;
      // Counted as the tag is met, so the segment after it is the first to carry the higher
      // number.
      ++discontinuities;
    } else if (tag == "#EXT-X-ENDLIST") {
      mediaTags = true;
      media.endList = true;
    } else if (tag == "#EXT-X-PLAYLIST-TYPE") {
      mediaTags = true;
      media.playlistType = trim(value);
    } else if (tag == "#EXT-X-BYTERANGE") {
      mediaTags = true;
      pending.range = byteRange(value, lastRange);
    } else if (tag == "#EXT-X-PROGRAM-DATE-TIME") {
      mediaTags = true;
      pending.programDateTime = trim(value);
    } else if (tag == "#EXT-X-KEY") {
      mediaTags = true;
      const auto list = attributes(value);
      Key k;
      // The written name is kept beside the enum because refusedKey() quotes it in its messages.
      k.methodName = valueOf(list, "METHOD");
      if (k.methodName == "NONE") {
        k.method = KeyMethod::None;
      } else if (k.methodName == "AES-128") {
        k.method = KeyMethod::Aes128;
      } else if (k.methodName == "SAMPLE-AES" || k.methodName == "SAMPLE-AES-CTR") {
        k.method = KeyMethod::SampleAes;
      } else {
        k.method = KeyMethod::Other;
      }
      if (const Attribute* uri = find(list, "URI")) k.uri = resolveUri(finalUrl, uri->value).value_or("");
      // Sixteen bytes are 32 hex digits after the 0x; an IV of another length is not stored.
      if (const auto iv = hexBytes(valueOf(list, "IV")); iv && iv->size() == 16) {
        std::array<unsigned char, 16> bytes{};
        for (std::size_t i = 0; i < 16; ++i) bytes[i] = static_cast<unsigned char>((*iv)[i]);
        k.iv = bytes;
      }
      if (const Attribute* format = find(list, "KEYFORMAT")) k.keyFormat = format->value;
      // The whole key is replaced, so an IV or format from the previous tag does not linger, and
      // METHOD=NONE ends the encryption for the segments that follow.
      key = std::move(k);
    } else if (tag == "#EXT-X-MAP") {
      mediaTags = true;
      const auto list = attributes(value);
      mapUri = resolveUri(finalUrl, valueOf(list, "URI")).value_or("");
      // Cleared so that a new map without BYTERANGE does not inherit the old map's range.
      mapRange.reset();
      if (const Attribute* range = find(list, "BYTERANGE")) mapRange = byteRange(range->value, std::nullopt);
    } else if (tag == "#EXT-X-DATERANGE") {
      mediaTags = true;
      const auto list = attributes(value);
      DateRange d;
      d.id = valueOf(list, "ID");
      d.startDate = valueOf(list, "START-DATE");
      d.startMs = parseDateTime(d.startDate);
      d.title = dateRangeTitle(value);
      // The count so far is the index of the segment that follows the tag. With two segments read
      // and a media sequence of 100, it ends up as 102.
      d.nextSequence = media.segments.size();  // made a sequence number below
      media.dateRanges.push_back(std::move(d));
    }
  }
  if (masterTags && mediaTags) {
    error = "playlist is both a master and a media playlist";
    return std::nullopt;
  }
  // A playlist with no known tags counts as a media playlist and then fails for want of a target
  // duration.
  playlist.master = masterTags;
  if (!masterTags) {
    if (!targetSeen) {
      error = "media playlist without EXT-X-TARGETDURATION";
      return std::nullopt;
    }
    for (std::size_t i = 0; i < media.segments.size(); ++i) {
      Segment& s = media.segments[i];
      // In a playlist starting at 100, the third segment gets 100 + 2 = 102.
      s.sequence = media.mediaSequence + i;
      // Until here the number counted only this playlist's own tags: one discontinuity before the
      // segment and a start of 5 give 6.
      s.discontinuitySequence += media.discontinuitySequence;
    }
    for (DateRange& d : media.dateRanges) d.nextSequence += media.mediaSequence;
  }
  return playlist;
}

// Returns the reason for the first segment that cannot be decrypted. None means that each segment
// is either clear or uses AES-128 with an identity key and a URI.
std::optional<std::string> refusedKey(const MediaPlaylist& media) {
  for (const Segment& s : media.segments) {
    const Key& k = s.key;
    if (k.method == KeyMethod::None) continue;
    if (k.method == KeyMethod::SampleAes)
      return k.methodName + " encryption is not supported (only whole segments encrypted with AES-128)";
    if (k.method == KeyMethod::Other) return "encryption method " + k.methodName + " is not supported";
    if (k.keyFormat != "identity") return "key format " + k.keyFormat + " is not supported (only identity keys)";
    if (k.uri.empty()) return "an AES-128 key without a URI that can be fetched";
  }
  return std::nullopt;
}

std::array<unsigned char, 16> segmentIv(const Segment& segment) {
  if (segment.key.iv) return *segment.key.iv;
  std::array<unsigned char, 16> iv{};
  // Without a written IV, the sequence number fills the last eight bytes, most significant first,
  // and the rest stay 0. Number 258 (0x0102) puts 2 in iv[15] and 1 in iv[14].
  for (int i = 0; i < 8; ++i) iv[static_cast<std::size_t>(15 - i)] = static_cast<unsigned char>(segment.sequence >> (8 * i));
  return iv;
}

std::optional<std::array<unsigned char, 16>> keyBytes(std::string_view body) {
  // The key is 16 raw bytes. A key written as 32 hex digits, or one with a line break after it, is
  // refused.
  if (body.size() != 16) return std::nullopt;
  std::array<unsigned char, 16> key{};
  for (std::size_t i = 0; i < 16; ++i) key[i] = static_cast<unsigned char>(body[i]);
  return key;
}

}  // namespace hls
