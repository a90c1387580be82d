#include "support/id3.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The tag's bytes from `offset`, `width` long, as a string (zeros included).
std::string field(const std::array<unsigned char, 128>& tag, std::size_t offset,
                  std::size_t width) {
  // Nothing checks the range, so offset + width must not exceed 128.
  return std::string(reinterpret_cast<const char*>(tag.data()) + offset, width);
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// `text` padded with zeros to 30 bytes.
std::string padded(const std::string& text) { return text + std::string(30 - text.size(), '\0'); }

TEST(GetId3v1, NullTextsGiveTheFixedParts) {
  const auto tag = GetId3v1(std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ("TAG", field(tag, 0, 3));
  EXPECT_EQ(std::string(94, '\0'), field(tag, 3, 94));  // three fields and the year
  EXPECT_EQ("by Tunro https://tunro.example", field(tag, 97, 30));
  EXPECT_EQ(255, tag[127]);  // no genre
}

// With id3v2 the comment leaves its last two bytes zero: no reader finds a track number.
TEST(GetId3v1, TracklessCommentEndsWithTwoZeros) {
  const auto tag = GetId3v1(std::string("One"), std::string("Alpha"), std::string("Radio"), true);
  EXPECT_EQ(std::string("by Tunro https://tunro.examp") + '\0' + '\0', field(tag, 97, 30));
  EXPECT_EQ(field(GetId3v1(std::string("One"), std::string("Alpha"), std::string("Radio")), 0, 97), field(tag, 0, 97));
  EXPECT_EQ(255, tag[127]);
}

struct FieldCase {
  const char* name;
  std::string text;
  std::string stored;  // the 30 bytes of the field
};

TEST(GetId3v1, TextFieldsStayInTheirPlace) {
  const std::string s30(30, 't');
  const std::string s45 = std::string(30, 'u') + std::string(15, 'v');
  const std::string e = "\xC3\xA9";     // é
  const std::string cyr = "\xD0\x96";   // Ж
  const FieldCase cases[] = {
      {"empty", "", padded("")},
      {"one byte", "x", padded("x")},
      {"30 bytes", s30, s30},
      {"45 bytes", s45, s45.substr(0, 30)},
      {"text that is not UTF-8 is read as Windows-1252", "Caf\xE9 \x80", padded("Caf\xE9 ?")},
      {"UTF-8 that fits ISO-8859-1 is written in it", "Bj\xC3\xB6rk \xC2\xBD", padded("Bj\xF6rk \xBD")},
      {"30 such characters fill the field", repeat(e, 31), std::string(30, '\xE9')},
      {"a character beyond 30 does not count", repeat(e, 30) + cyr, std::string(30, '\xE9')},
      {"a character ISO-8859-1 lacks is a question mark", "Caf" + e + " " + cyr, padded("Caf\xE9 ?")},
      {"euro sign is not ISO-8859-1", "5 \xE2\x82\xAC", padded("5 ?")},
      {"one mark per character, whatever its UTF-8 length", "\xF0\x9F\x8E\xB5" + repeat(cyr, 3), padded("????")},
      {"30 characters of them fill the field", repeat(cyr, 31), std::string(30, '?')},
      {"a character at the edge", std::string(29, 'a') + cyr + "b", std::string(29, 'a') + "?"},
      {"C1 controls are no characters of it", "a\xC2\x85" "b", padded("a?b")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int which = 0; which < 3; ++which) {
      SCOPED_TRACE(which);
      std::optional<std::string> texts[3] = {"T", "A", "L"};
      texts[which] = c.text;
      const auto tag = GetId3v1(texts[0], texts[1], texts[2]);
      for (int f = 0; f < 3; ++f) {
        const std::string expected = f == which ? c.stored : padded(*texts[f]);
        EXPECT_EQ(expected, field(tag, 3 + 30 * f, 30));
      }
      // Nothing runs on into the year, the comment or the genre.
      EXPECT_EQ(std::string(4, '\0'), field(tag, 93, 4));
      EXPECT_EQ("by Tunro https://tunro.example", field(tag, 97, 30));
      EXPECT_EQ(255, tag[127]);
    }
  }
}

std::string bytes(const std::vector<unsigned char>& v) { return std::string(v.begin(), v.end()); }

TEST(GetId3v2, FramesInUtf8WithSyncsafeSizes) {
  using namespace std::string_literals;
  Id3v2Texts texts;
  texts.title = "T";
  texts.streamTitle = "A - T";
  // The tag size 0x28 is 40: 12 bytes for TIT2 (10 of header, the encoding byte, one letter) and
  // 28 for TXXX (10 + 1 + 11 + 1 + 5). The s suffix keeps the NULs inside the literals.
  EXPECT_EQ("ID3\x04\0\0" "\0\0\0\x28"s
            "TIT2\0\0\0\x02\0\0\x03T"s
            "TXXX\0\0\0\x12\0\0\x03StreamTitle\0A - T"s,
            bytes(GetId3v2(texts)));

  // All five frames in order; a size above 127 is written in 7-bit groups; a text that
  // is not UTF-8 is read as Windows-1252, and a text ends at its first NUL.
  const std::string longTitle(200, 'x');
  texts = {longTitle, "Bj\xF6rk", "Radio\0junk"s, "7", longTitle};
  const std::string tag = bytes(GetId3v2(texts));
  // 211 + 17 + 16 + 12 + 223 = 479, which the tag header holds as 0x03 0x5F (3 * 128 + 95). The
  // frames therefore start at 10, 221, 238, 254 and 266.
  const std::size_t frames = (10 + 201) + (10 + 7) + (10 + 6) + (10 + 2) + (10 + 13 + 200);
  EXPECT_EQ("ID3\x04\0\0"s + char(0) + char(frames >> 14) + char((frames >> 7) & 0x7F) +
                char(frames & 0x7F),
            tag.substr(0, 10));
  EXPECT_EQ(10 + frames, tag.size());
  EXPECT_EQ("TIT2\0\0\x01\x49\0\0\x03"s + longTitle, tag.substr(10, 211));
  // The literal is split because the B after \x03 would be read as another hex digit.
  EXPECT_EQ("TPE1\0\0\0\x07\0\0\x03" "Bj\xC3\xB6rk"s, tag.substr(221, 17));
  EXPECT_EQ("TALB\0\0\0\x06\0\0\x03Radio"s, tag.substr(238, 16));
  EXPECT_EQ("TRCK\0\0\0\x02\0\0\x03" "7"s, tag.substr(254, 12));
  EXPECT_EQ("TXXX\0\0\x01\x55\0\0\x03StreamTitle\0"s + longTitle, tag.substr(266));

  // No text, no tag.
  EXPECT_TRUE(GetId3v2({std::nullopt, "", std::nullopt, std::nullopt, std::nullopt}).empty());
}

}  // namespace
