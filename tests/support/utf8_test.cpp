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

}  // namespace
