// File names that every disk takes.
#include "support/filename.h"

#include <array>

#include "support/tool.h"
#include "support/utf8.h"

namespace {

constexpr std::array<std::string_view, 4> kDevices = {"CON", "PRN", "AUX", "NUL"};
constexpr std::array<std::string_view, 2> kNumberedDevices = {"COM", "LPT"};
// Windows takes the superscript digits ¹, ² and ³ for 1, 2 and 3 in device names.
constexpr std::array<std::string_view, 3> kSuperscriptDigits = {"\xC2\xB9", "\xC2\xB2", "\xC2\xB3"};

std::string_view trimTrailing(std::string_view s, std::string_view characters) {
  while (!s.empty() && characters.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// The format characters that show nothing and only hide what a name holds: ZERO WIDTH
// SPACE, LEFT-TO-RIGHT MARK, RIGHT-TO-LEFT MARK, ARABIC LETTER MARK and the BYTE ORDER MARK
// (ZERO WIDTH NO-BREAK SPACE). The joiners U+200C and U+200D stay: some scripts and emoji
// need them.
bool isInvisibleFormat(char32_t code) {
  return code == 0x200B || code == 0x200E || code == 0x200F || code == 0x061C || code == 0xFEFF;
}

// True when `stem` is a device name, whole.
bool isDevice(std::string_view stem) {
  for (const std::string_view device : kDevices)
    if (equalsIgnoreCase(stem, device)) return true;
  if (stem.size() < 4) return false;
  for (const std::string_view device : kNumberedDevices) {
    if (!startsWithIgnoreCase(stem, device)) continue;
    const std::string_view digit = stem.substr(device.size());
    if (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') return true;
    for (const std::string_view superscript : kSuperscriptDigits)
      if (digit == superscript) return true;
  }
  return false;
}

}  // namespace

std::string fileNameCharacters(std::string_view text) {
  const std::string clean = stripBadChar(text);
  std::string out;
  out.reserve(clean.size());
  for (std::size_t i = 0; i < clean.size();) {
    const char c = clean[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      // stripBadChar left whole characters only.
      const std::optional<Utf8Char> ch = utf8Decode(clean, i);
      const std::size_t length = ch ? ch->length : 1;
      if (!ch || !isInvisibleFormat(ch->code)) out.append(clean, i, length);
      i += length;
      continue;
    }
    ++i;
    switch (c) {
      case '"': out.push_back('\''); break;
      case ':': out.push_back('-'); break;
      case '*': case '?': case '<': case '>': break;
      default: out.push_back(c);
    }
  }
  return out;
}

bool isReservedDeviceName(std::string_view stem) {
  return isDevice(trimTrailing(stem.substr(0, stem.find('.')), " "));
}

std::string diskSafeName(std::string_view prefix, std::string_view text, std::string_view extension) {
  const std::string characters = fileNameCharacters(text);
  // Windows drops trailing dots and spaces from a name, so that "Song." and "Song" would
  // be one file there; a folder name would not be found again.
  const std::string_view whole = trimTrailing(characters, ". ");
  const std::size_t fixed = prefix.size() + (extension.empty() ? 0 : 1 + extension.size());
  // A device name's '_' takes one byte of the room ("CON.Long title..."): then the name
  // is made again with a byte less.
  for (std::size_t limit = kMaxFileNameBytes;; --limit) {
    const std::size_t room = limit > fixed ? limit - fixed : 0;
    std::string_view part = whole;
    if (part.size() > room) part = trimTrailing(part.substr(0, utf8CutLength(part, room)), ". ");
    std::string name(prefix);
    name += part;
    if (name.empty()) name = "_";
    const std::size_t stemEnd = name.find('.');
    const std::string_view stem = trimTrailing(std::string_view(name).substr(0, stemEnd), " ");
    if (isDevice(stem)) name.insert(stem.size(), "_");
    if (!extension.empty()) {
      name += '.';
      name += extension;
    }
    if (name.size() <= kMaxFileNameBytes || part.empty() || limit < kMaxFileNameBytes) return name;
  }
}
