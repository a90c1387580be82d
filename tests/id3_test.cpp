/*
 * Checks the 128-byte tag that GetId3v1 builds by cutting it into fixed slices and comparing each
 * with the expected bytes. One test passes no texts at all; the other runs a table of texts
 * through each of the three fields in turn, so padding and truncation are checked at every
 * position.
 */
#include "id3.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The tag's bytes from `offset`, `width` long, as a string (zeros included).
std::string field(const std::array<unsigned char, 128>& tag, std::size_t offset,
                  std::size_t width) {
  return std::string(reinterpret_cast<const char*>(tag.data()) + offset, width);
}

// `text` padded with zeros to 30 bytes.
std::string padded(const std::string& text) { return text + std::string(30 - text.size(), '\0'); }

TEST(GetId3v1, NullTextsGiveTheFixedParts) {
  const auto tag = GetId3v1(std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ("TAG", field(tag, 0, 3));
  // Bytes 3 to 96: 3 * 30 for the fields plus 4 for the year.
  EXPECT_EQ(std::string(94, '\0'), field(tag, 3, 94));  // three fields and the year
  EXPECT_EQ("by Tunro https://tunro.example", field(tag, 97, 30));
  EXPECT_EQ(1, tag[127]);
}

struct FieldCase {
  const char* name;
  std::string text;
  std::string stored;  // the 30 bytes of the field
};

TEST(GetId3v1, TextFieldsStayInTheirPlace) {
  const std::string s30(30, 't');
  const std::string s45 = std::string(30, 'u') + std::string(15, 'v');
  // Two bytes in UTF-8: after 29 letters it would need byte 31, so the whole character is dropped
  // and a zero fills the place; after 28 it fits exactly.
  const std::string e = "\xC3\xA9";
  const FieldCase cases[] = {
      {"empty", "", padded("")},
      {"one byte", "x", padded("x")},
      {"30 bytes", s30, s30},
      {"45 bytes", s45, s45.substr(0, 30)},
      {"Latin-1 bytes are copied as they are", "Caf\xE9", padded("Caf\xE9")},
      {"UTF-8 character at the edge", std::string(29, 'a') + e, padded(std::string(29, 'a'))},
      {"UTF-8 characters that fit", std::string(28, 'a') + e, std::string(28, 'a') + e},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int which = 0; which < 3; ++which) {
      SCOPED_TRACE(which);
      std::optional<std::string> texts[3] = {"T", "A", "L"};
      // The other two fields keep short texts, so a spill from this one would show in their
      // padding.
      texts[which] = c.text;
      const auto tag = GetId3v1(texts[0], texts[1], texts[2]);
      for (int f = 0; f < 3; ++f) {
        const std::string expected = f == which ? c.stored : padded(*texts[f]);
        EXPECT_EQ(expected, field(tag, 3 + 30 * f, 30));
      }
      // Nothing runs on into the year, the comment or the genre.
      EXPECT_EQ(std::string(4, '\0'), field(tag, 93, 4));
      EXPECT_EQ("by Tunro https://tunro.example", field(tag, 97, 30));
      EXPECT_EQ(1, tag[127]);
    }
  }
}

}  // namespace
