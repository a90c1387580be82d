// Feeds arbitrary patterns and song texts to the song name patterns and traps when a
// path breaks its contract: every part a name that every disk takes (valid UTF-8, none
// of the characters a disk refuses, no reserved device name, never empty, "." or "..",
// a folder without trailing dots and spaces, no invisible format character, no leading
// dot but the pattern's own), at most 255 bytes when the pattern's own text leaves room,
// and the extension and version at the end; and reads names back as those found on a
// disk (matchNamePart), the expanded ones and any text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/filename.h"
#include "support/namepattern.h"
#include "support/utf8.h"

namespace {

// The input's fields, separated by NUL bytes: pattern, station, artist, title, whole title.
std::vector<std::string> fields(std::string_view input) {
  std::vector<std::string> out;
  for (std::size_t at = 0; out.size() < 5;) {
    const std::size_t end = input.find('\0', at);
    out.emplace_back(input.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  out.resize(5);
  return out;
}

bool diskSafePart(std::string_view part, bool folder) {
  if (part.empty() || part == "." || part == ".." || !isValidUtf8(part)) return false;
  for (const char c : part)
    if (static_cast<unsigned char>(c) < 0x20 || std::string_view("\"*:<>?/\\|`").find(c) != std::string_view::npos)
      return false;
  if (folder && (part.back() == '.' || part.back() == ' ')) return false;
  for (const std::string_view invisible : {"\xE2\x80\x8B", "\xE2\x80\x8E", "\xE2\x80\x8F", "\xD8\x9C", "\xEF\xBB\xBF"})
    if (part.find(invisible) != std::string_view::npos) return false;
  std::string_view stem = part.substr(0, part.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  return !isReservedDeviceName(stem);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> f = fields(std::string_view(reinterpret_cast<const char*>(data), size));
  std::string error;
  const std::optional<NamePattern> pattern = parseNamePattern(f[0], error);
  if (pattern.has_value() == !error.empty()) __builtin_trap();
  if (!pattern) return 0;
  NameValues values;
  values.station = f[1];
  values.artist = f[2];
  values.title = f[3];
  values.wholeTitle = f[4];
  values.number = static_cast<int>(size * 7919);
  values.year = 2024, values.month = 12, values.day = 31, values.hour = 23, values.minute = 59;
  for (const int version : {1, 2, 999}) {
    const std::string path = expandNamePattern(*pattern, values, "mp3", version);
    const std::string ending = (version > 1 ? " (" + std::to_string(version) + ")" : "") + ".mp3";
    if (path.size() < ending.size() || path.compare(path.size() - ending.size(), ending.size(), ending) != 0)
      __builtin_trap();
    std::size_t parts = 0;
    for (std::size_t at = 0;;) {
      const std::size_t slash = path.find('/', at);
      const bool folder = slash != std::string::npos;
      const std::string_view part = std::string_view(path).substr(at, folder ? slash - at : std::string::npos);
      if (!diskSafePart(part, folder)) __builtin_trap();
      // A hidden name only where the pattern's own text begins with the dot.
      if (parts >= pattern->parts.size()) __builtin_trap();
      // Read back as a name found on the disk: a number only from a name that matches.
      const NamePartMatch match = matchNamePart(*pattern, parts, part);
      if (match.number && (!match.matches || *match.number > kMostSongNumber)) __builtin_trap();
      if (part.front() == '.' && pattern->parts[parts].front().kind != NamePiece::Kind::Literal) __builtin_trap();
      // A short pattern leaves room enough: its parts must fit.
      if (f[0].size() <= 24 && part.size() > kMaxFileNameBytes) __builtin_trap();
      ++parts;
      if (!folder) break;
      at = slash + 1;
    }
    if (parts != pattern->parts.size()) __builtin_trap();
  }
  // Any name at all, as the disk may hold it.
  for (std::size_t part = 0; part <= pattern->parts.size(); ++part)
    if (const NamePartMatch match = matchNamePart(*pattern, part, f[1]); match.number && !match.matches) __builtin_trap();
  return 0;
}
