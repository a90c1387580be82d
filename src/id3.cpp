#include "id3.h"

#include <cstring>
#include <string_view>

#include "utf8.h"
#include "version.h"

namespace {
constexpr std::size_t kFieldWidth = 30;

void putField(std::array<unsigned char, 128>& tag, std::size_t offset,
              const std::optional<std::string>& text) {
  if (!text) return;
  std::string_view s = *text;
  s = s.substr(0, s.find('\0'));  // a text ends at its first NUL, as in the file format
  // A player would show a split sequence as garbage, so a character that does not fit
  // whole is left out.
  const std::size_t n = utf8CutLength(s, kFieldWidth);
  std::memcpy(tag.data() + offset, s.data(), n);
}
}  // namespace

std::array<unsigned char, 128> GetId3v1(const std::optional<std::string>& title,
                                        const std::optional<std::string>& artist,
                                        const std::optional<std::string>& album) {
  std::array<unsigned char, 128> tag{};
  std::memcpy(tag.data(), "TAG", 3);
  putField(tag, 3, title);
  putField(tag, 33, artist);
  putField(tag, 63, album);
  // Year bytes 93..96 stay zero.
  // The comment fills its whole field: "by Tunro " and the 21-byte address.
  constexpr std::string_view kBy = "by Tunro ";
  constexpr std::string_view kAddress = kMakerAddress;
  static_assert(kBy.size() + kAddress.size() == kFieldWidth);
  std::memcpy(tag.data() + 97, kBy.data(), kBy.size());
  std::memcpy(tag.data() + 97 + kBy.size(), kAddress.data(), kAddress.size());
  tag[127] = 1;
  return tag;
}
