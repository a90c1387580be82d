#include "support/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct SeqCase {
  const char* text;
  std::size_t length;
};
const SeqCase kSeqCases[] = {
    // bytes                        length of the sequence at 0
    {"A", 0},
    {"\xC3\xA9", 2},                // é
    {"\xD0\x96", 2},                // Ж
    {"\xE6\x97\xA5", 3},            // 日
    {"\xF0\x9F\x8E\xB5", 4},        // 🎵
    {"\xE9", 0},                    // a lone Latin-1 byte
    {"\xE9t\xE9", 0},               // Latin-1 é followed by ASCII
    {"\xA9", 0},                    // stray continuation byte
    {"\xC0\xAF", 0},                // overlong '/'
    {"\xE0\x80\xAF", 0},            // overlong, three bytes
    {"\xED\xA0\x80", 0},            // surrogate
    {"\xF4\x90\x80\x80", 0},        // above U+10FFFF
    {"\xE6\x97", 0},                // cut short
};

TEST(Utf8, SequenceLength) {
  for (const auto& c : kSeqCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.length, utf8SequenceLength(c.text, 0));
  }
}

TEST(Utf8, CutNeverSplitsASequence) {
  const std::string s = "ab\xE6\x97\xA5" "c";  // a b 日 c
  EXPECT_EQ(0u, utf8CutLength(s, 0));
  EXPECT_EQ(2u, utf8CutLength(s, 2));
  EXPECT_EQ(2u, utf8CutLength(s, 3));
  EXPECT_EQ(2u, utf8CutLength(s, 4));
  EXPECT_EQ(5u, utf8CutLength(s, 5));
  EXPECT_EQ(6u, utf8CutLength(s, 30));
  // Bytes of no valid sequence count one each.
  EXPECT_EQ(2u, utf8CutLength("\xE9\xE9\xE9", 2));
}

// The columns a terminal gives a text: one per character, two for the wide ones of East
// Asian scripts and emoji; the cut keeps whole characters only.
TEST(Utf8, ColumnsCut) {
  const struct {
    const char* what;
    std::string text;
    std::size_t columns;
    std::size_t bytes;  // of the prefix kept
  } cases[] = {
      {"ASCII", "abcdef", 4, 4},
      {"all of it fits", "abc", 10, 3},
      {"nothing", "abc", 0, 0},
      {"two-byte letters take one column", "\xC3\xA9\xC3\xA9\xC3\xA9", 2, 4},       // ééé
      {"Cyrillic", "\xD0\x9A\xD0\xB8\xD0\xBD\xD0\xBE", 3, 6},                   // Кино
      {"CJK takes two", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", 4, 6},          // 日本語
      {"half of a wide character is left out", "a\xE6\x97\xA5" "b", 2, 1},
      {"Hangul", "\xED\x95\x9C\xEA\xB8\x80", 3, 3},                             // 한글
      {"fullwidth forms", "\xEF\xBC\xA1\xEF\xBC\xA2", 2, 3},                     // ＡＢ
      {"emoji", "\xF0\x9F\x8E\xB5x", 2, 4},                                      // 🎵x
      {"emoji at the edge", "x\xF0\x9F\x8E\xB5", 2, 1},
      {"a note sign is narrow", "\xE2\x99\xAB" "ab", 2, 4},                         // ♫
      {"bytes of no sequence count one each", "\xE9\xE9\xE9", 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.bytes, utf8ColumnsCut(c.text, c.columns));
  }
}

}  // namespace
