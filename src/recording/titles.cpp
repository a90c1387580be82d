#include "recording/titles.h"

#include <array>
#include <cstdint>

#include "support/debug.h"
#include "support/tool.h"
#include "support/utf8.h"

namespace {
constexpr std::size_t kSongFieldCharacters = 30;

bool isAsciiAlnum(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Code point ranges beyond ASCII that hold no letters or digits (or hardly any): the
// leading-character skip passes over them.
struct Range {
  char32_t first, last;
};
constexpr std::array<Range, 24> kNotLetters = {{
    {0x0080, 0x00A9},    // C1 controls, no-break space, Latin-1 punctuation and signs
    {0x00AB, 0x00B4},    //   (ª, µ and º are letters)
    {0x00B6, 0x00B9},
    {0x00BB, 0x00BF},
    {0x00D7, 0x00D7},    // ×
    {0x00F7, 0x00F7},    // ÷
    {0x0300, 0x036F},    // combining diacritical marks
    {0x2000, 0x2BFF},    // punctuation, super- and subscripts, currency, letterlike and
                         // number forms, arrows, mathematical and technical signs,
                         // boxes, shapes, dingbats
    {0x2E00, 0x2E7F},    // supplemental punctuation
    {0x3000, 0x3004},    // CJK symbols and punctuation (々 and 〇 are letters)
    {0x3008, 0x303F},
    {0xD800, 0xF8FF},    // surrogates and private use
    {0xFE00, 0xFE0F},    // variation selectors
    {0xFE10, 0xFE1F},    // vertical forms
    {0xFE20, 0xFE6F},    // combining half marks, compatibility and small forms
    {0xFEFF, 0xFEFF},    // byte order mark
    {0xFF00, 0xFF0F},    // fullwidth punctuation (the fullwidth digits and letters count)
    {0xFF1A, 0xFF20},
    {0xFF3B, 0xFF40},
    {0xFF5B, 0xFF65},
    {0xFFF0, 0xFFFF},    // specials
    {0x1F000, 0x1FAFF},  // playing cards, enclosed signs, emoji, pictographs
    {0xE0000, 0xE007F},  // tags
    {0xF0000, 0x10FFFF}, // private use planes
}};

// One part of a CurrentSong being filled: characters are kept whole, and once one does
// not fit the part is full, so that a cut part is always a prefix of the source.
struct SongPart {
  explicit SongPart(std::size_t max) : maxCharacters(max) {}
  std::size_t maxCharacters;
  std::string text;
  std::size_t characters = 0;

  void add(std::string_view character) {
    if (characters >= maxCharacters) return;
    text.append(character);
    ++characters;
  }
};

// The named references that a title may carry, and the characters they stand for.
struct NamedReference {
  std::string_view name;
  char character;
};
constexpr std::array<NamedReference, 5> kNamedReferences = {{
    {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}}};

int digitValue(char c, bool hex) {
  if (c >= '0' && c <= '9') return c - '0';
  if (!hex) return -1;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The numeric reference at the start of `s` («&#...;»): its code point and its length,
// or none when it is malformed or out of range.
std::optional<Utf8Char> numericReference(std::string_view s) {
  if (s.size() < 4 || s[0] != '&' || s[1] != '#') return std::nullopt;
  std::size_t i = 2;
  const bool hex = s[i] == 'x' || s[i] == 'X';
  if (hex) ++i;
  const std::uint32_t base = hex ? 16 : 10;
  std::uint32_t code = 0;
  bool tooLarge = false;
  const std::size_t firstDigit = i;
  for (int d; i < s.size() && (d = digitValue(s[i], hex)) >= 0; ++i) {
    if (!tooLarge) code = code * base + static_cast<std::uint32_t>(d);
    if (code > 0x10FFFF) tooLarge = true;  // stop before the number can wrap
  }
  if (i == firstDigit || i >= s.size() || s[i] != ';') return std::nullopt;
  if (tooLarge || code == 0 || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
  return Utf8Char{code, i + 1};
}
}  // namespace

void appendMetaRead(std::string& text, std::string_view piece) {
  text.append(piece.substr(0, piece.find('\0')));
}

std::optional<std::string_view> streamTitleValue(std::string_view block) {
  block = block.substr(0, block.find('\0'));
  std::size_t pos = 0;
  while (pos < block.size()) {
    const std::size_t eq = block.find('=', pos);
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view key = trimmed(block.substr(pos, eq - pos));
    std::size_t valueStart = eq + 1;
    std::size_t valueEnd;
    if (valueStart < block.size() && block[valueStart] == '\'') {
      ++valueStart;
      valueEnd = block.find("';", valueStart);
      pos = valueEnd == std::string_view::npos ? block.size() : valueEnd + 2;
    } else {
      valueEnd = block.find(';', valueStart);
      pos = valueEnd == std::string_view::npos ? block.size() : valueEnd + 1;
    }
    if (valueEnd == std::string_view::npos) valueEnd = block.size();
    if (key == "StreamTitle") return block.substr(valueStart, valueEnd - valueStart);
    // Separators between pairs are ';' already consumed; spaces before a key are trimmed.
  }
  return std::nullopt;
}

std::string titleToUtf8(std::string_view bytes) {
  const std::size_t valid = utf8ValidPrefix(bytes);
  if (valid == bytes.size()) return std::string(bytes);
  const std::string_view head = bytes.substr(0, valid);
  const std::string_view tail = bytes.substr(valid);
  if (isCutUtf8Sequence(tail)) {
    // A lone lead byte at the end is also a Latin-1 letter (é is E9): it is taken for a
    // cut sequence only when the title shows UTF-8 elsewhere.
    bool multiByte = false;
    for (const char c : head) multiByte = multiByte || static_cast<unsigned char>(c) >= 0x80;
    if (tail.size() > 1 || multiByte) return std::string(head);
  }
  return windows1252ToUtf8(bytes);
}

std::string decodeCharacterReferences(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '&') {
      out.push_back(text[i++]);
      continue;
    }
    const std::string_view rest = text.substr(i);
    bool named = false;
    for (const auto& ref : kNamedReferences) {
      if (rest.starts_with(ref.name)) {
        out.push_back(ref.character);
        i += ref.name.size();
        named = true;
        break;
      }
    }
    if (named) continue;
    if (const std::optional<Utf8Char> ref = numericReference(rest)) {
      appendUtf8(out, ref->code);
      i += ref->length;
      continue;
    }
    out.push_back(text[i++]);
  }
  return out;
}

bool isLetterOrDigit(char32_t code) {
  if (code < 0x80) return isAsciiAlnum(code);
  for (const Range& r : kNotLetters)
    if (code >= r.first && code <= r.last) return false;
  return true;
}

std::string_view skipToLetterOrDigit(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::optional<Utf8Char> c = utf8Decode(text, i);
    if (c && isLetterOrDigit(c->code)) break;
    i += c ? c->length : 1;
  }
  return text.substr(i);
}

std::string titleBytesToUtf8(std::string_view bytes, const platform::CharsetConverter* charset) {
  return charset != nullptr ? charset->toUtf8(bytes) : titleToUtf8(bytes);
}

namespace {
// The title as sent of a block cut at its first NUL, without the notice.
std::optional<std::string> titleAsSentOfBlock(std::string_view b, const platform::CharsetConverter* charset) {
  if (b.empty()) return std::nullopt;
  const std::optional<std::string_view> value = streamTitleValue(b);
  if (!value) return std::nullopt;
  const std::string text = decodeCharacterReferences(titleBytesToUtf8(*value, charset));
  return stripControls(skipToLetterOrDigit(text));
}
}  // namespace

std::optional<std::string> getTitleAsSent(std::optional<std::string_view> block,
                                          const platform::CharsetConverter* charset) {
  if (!block) return std::nullopt;
  const std::string_view b = block->substr(0, block->find('\0'));
  if (!b.empty() && b.find("StreamTitle") == std::string_view::npos) {
    _DEBUG(__LINE__, "tunro", 1,
           "Received a stream with metadata enabled, but at metaint interval, we only "
           "received binary crap. Please fix your stream.\n");
    return std::nullopt;
  }
  return titleAsSentOfBlock(b, charset);
}

std::optional<std::string> titleAsSentAhead(std::optional<std::string_view> block,
                                            const platform::CharsetConverter* charset) {
  if (!block) return std::nullopt;
  return titleAsSentOfBlock(block->substr(0, block->find('\0')), charset);
}

std::optional<std::string> titleOfBlock(std::optional<std::string_view> block,
                                        const platform::CharsetConverter* charset) {
  std::optional<std::string> title = titleAsSentAhead(block, charset);
  if (title) *title = stripBadChar(*title);
  return title;
}

std::optional<std::string> getTitle(std::optional<std::string_view> block,
                                    const platform::CharsetConverter* charset) {
  std::optional<std::string> title = getTitleAsSent(block, charset);
  if (title) *title = stripBadChar(*title);
  return title;
}

std::string stationNameAsSent(std::string_view name, const platform::CharsetConverter* charset) {
  // A header is more often UTF-8 than the titles are (Icecast passes on what the source
  // client sent): a named charset reads only a name that is not.
  const bool utf8 = charset == nullptr || isValidUtf8(name);
  return stripControls(utf8 ? titleToUtf8(name) : charset->toUtf8(name));
}

std::string cleanStationName(std::string_view name, const platform::CharsetConverter* charset) {
  return stripBadChar(stationNameAsSent(name, charset));
}

std::optional<std::string> oggStreamTitle(const std::optional<OggComments>& comments) {
  if (!comments) return std::nullopt;
  const auto part = [](const std::optional<std::string>& field) {
    return field ? stripBadChar(skipToLetterOrDigit(titleToUtf8(*field))) : std::string();
  };
  const std::string artist = part(comments->artist), title = part(comments->title);
  if (artist.empty() && title.empty()) return std::nullopt;
  if (artist.empty() || title.empty()) return artist + title;
  return artist + " - " + title;
}

std::optional<CurrentSong> splitStreamTitle(const std::optional<std::string>& title,
                                            std::size_t maxCharacters) {
  if (!title) return std::nullopt;
  const std::string_view s = *title;
  SongPart artist(maxCharacters);
  SongPart song(maxCharacters);
  bool fillingArtist = true;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t seq = utf8SequenceLength(s, i);
    const std::string_view character = s.substr(i, seq == 0 ? 1 : seq);
    i += character.size();
    if (fillingArtist) {
      if (character == "-" && artist.characters >= 2) {
        if (!artist.text.empty() && artist.text.back() == ' ') artist.text.pop_back();
        fillingArtist = false;
      } else {
        artist.add(character);
      }
    } else if (!(character == " " && song.text.empty())) {
      song.add(character);
    }
  }
  CurrentSong result;
  if (!artist.text.empty()) result.artist = std::move(artist.text);
  if (!song.text.empty()) result.title = std::move(song.text);
  return result;
}

std::optional<CurrentSong> getCurrentSong(const std::optional<std::string>& title) {
  return splitStreamTitle(title, kSongFieldCharacters);
}
