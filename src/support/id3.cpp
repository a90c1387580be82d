#include "support/id3.h"

#include <cstdint>
#include <cstring>
#include <string_view>

#include "support/utf8.h"
#include "support/version.h"

namespace {
constexpr std::size_t kFieldWidth = 30;
constexpr unsigned char kNoGenre = 255;

std::string_view untilNul(const std::string& text) {
  const std::string_view s = text;
  return s.substr(0, s.find('\0'));
}

// True for the characters ISO-8859-1 has: those below U+0100 but the controls, for
// which it has none (C0, DEL and C1).
bool isLatin1Character(char32_t code) {
  return code < 0x100 && code >= 0x20 && (code < 0x7F || code > 0x9F);
}

// The bytes of one ID3v1 text field (at most 30): the text's first 30 characters in
// ISO-8859-1, the only charset ID3v1 has, each character it lacks as '?'. A text that is
// not UTF-8 is read as Windows-1252.
std::string id3v1Field(std::string_view s) {
  const std::string text = isValidUtf8(s) ? std::string(s) : windows1252ToUtf8(s);
  std::string latin1;
  for (std::size_t i = 0; i < text.size() && latin1.size() < kFieldWidth;) {
    const Utf8Char c = *utf8Decode(text, i);
    latin1.push_back(isLatin1Character(c.code) ? static_cast<char>(c.code) : '?');
    i += c.length;
  }
  return latin1;
}

void putField(std::array<unsigned char, 128>& tag, std::size_t offset,
              const std::optional<std::string>& text) {
  if (!text) return;
  const std::string field = id3v1Field(untilNul(*text));
  std::memcpy(tag.data() + offset, field.data(), field.size());
}

void putSyncsafe(std::vector<unsigned char>& out, std::size_t n) {
  for (int shift = 21; shift >= 0; shift -= 7)
    out.push_back(static_cast<unsigned char>((n >> shift) & 0x7F));
}

// One frame; `content` starts with its encoding byte.
void putFrame(std::vector<unsigned char>& out, const char (&id)[5], const std::string& content) {
  out.insert(out.end(), id, id + 4);
  putSyncsafe(out, content.size());
  out.push_back(0);  // no frame flags
  out.push_back(0);
  out.insert(out.end(), content.begin(), content.end());
}

// The UTF-8 form of a frame text, or none when it gives no frame.
std::optional<std::string> frameText(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view s = untilNul(*text);
  if (s.empty()) return std::nullopt;
  return isValidUtf8(s) ? std::string(s) : windows1252ToUtf8(s);
}
}  // namespace

std::array<unsigned char, 128> GetId3v1(const std::optional<std::string>& title,
                                        const std::optional<std::string>& artist,
                                        const std::optional<std::string>& album, bool trackless) {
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
  // ID3v1.1 readers take byte 125 for a track number when byte 124 is zero, and some
  // (mutagen) whenever it is not zero.
  if (trackless) tag[125] = tag[126] = 0;
  tag[127] = kNoGenre;
  return tag;
}

std::vector<unsigned char> GetId3v2(const Id3v2Texts& texts) {
  constexpr char kUtf8 = 3;
  std::vector<unsigned char> frames;
  const auto textFrame = [&](const char (&id)[5], const std::optional<std::string>& text) {
    if (const std::optional<std::string> s = frameText(text)) putFrame(frames, id, kUtf8 + *s);
  };
  textFrame("TIT2", texts.title);
  textFrame("TPE1", texts.artist);
  textFrame("TALB", texts.album);
  textFrame("TRCK", texts.track);
  if (const std::optional<std::string> s = frameText(texts.streamTitle))
    putFrame(frames, "TXXX", kUtf8 + std::string("StreamTitle") + '\0' + *s);
  if (frames.empty()) return {};  // a tag must hold at least one frame

  std::vector<unsigned char> tag = {'I', 'D', '3', 4, 0, 0};  // version 2.4.0, no flags
  putSyncsafe(tag, frames.size());
  tag.insert(tag.end(), frames.begin(), frames.end());
  return tag;
}
