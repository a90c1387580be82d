#include "titles.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "log_capture.h"

namespace {

using namespace std::string_literals;

struct TitleCase {
  std::string block;
  const char* title;  // null: no title
};
const TitleCase kTitleCases[] = {
    // metadata block                                      expected title
    {"StreamTitle='Artist - Song';",                       "Artist - Song"},
    {"StreamTitle='Don't Stop';",                          "Don't Stop"},
    {"StreamUrl='x';StreamTitle='Song';",                  "x"},
    {"StreamTitle='  - Intro';",                           "Intro"},
    {"StreamTitle='Foo'",                                  "Foo'"},
    {"StreamTitle='';",                                    ""},
    {"StreamTitle='Rock;Roll';",                           "Roc;Roll"},
    {"StreamTitle='Rock/Pop - Back | Forth`s';",           "RockPop - Back l Forth's"},
    {"StreamTitle='Caf\xE9 Noir';",                        "Caf Noir"},          // Latin-1 byte
    {"StreamTitle='A\\B';StreamUrl='u';",                  "AB"},
    // UTF-8 titles stay whole, and a non-ASCII first letter is not skipped.
    {"StreamTitle='Caf\xC3\xA9 Noir';",                    "Caf\xC3\xA9 Noir"},
    {"StreamTitle='\xC3\x89t\xC3\xA9';",                   "\xC3\x89t\xC3\xA9"}, // Été
    {"StreamTitle='\xD0\x9A\xD0\xB8\xD0\xBD\xD0\xBE';",    "\xD0\x9A\xD0\xB8\xD0\xBD\xD0\xBE"},
    {"StreamTitle='- \xE6\x97\xA5\xE6\x9C\xAC';",          "\xE6\x97\xA5\xE6\x9C\xAC"},
    {"StreamTitle='\xF0\x9F\x8E\xB5 Tune';",               "\xF0\x9F\x8E\xB5 Tune"},
    // The character before ';' is dropped whole: its leftover lead byte is cleaned away.
    {"StreamTitle='Caf\xC3\xA9;x';",                       "Caf;x"},
    // Bytes that start no valid sequence are neither letters nor kept.
    {"StreamTitle='\xC3 \xA9Z';",                          "Z"},
    // Odd blocks: no quoted value, a quote at the very end, a NUL ends the block.
    {"StreamTitle=",                                       ""},
    {"StreamTitle='",                                      ""},
    {"StreamTitle='A\0B';"s,                               "A"},
    {"\0StreamTitle='A';"s,                                nullptr},
    {"",                                                   nullptr},
};

TEST(GetTitle, Table) {
  for (const auto& c : kTitleCases) {
    SCOPED_TRACE(c.block);
    const std::optional<std::string> title = getTitle(c.block);
    if (c.title == nullptr) {
      EXPECT_FALSE(title.has_value());
    } else {
      ASSERT_TRUE(title.has_value());
      EXPECT_EQ(c.title, *title);
    }
  }
  EXPECT_FALSE(getTitle(std::nullopt).has_value());
}

TEST(GetTitle, GarbageStaysInBounds) {
  // A full-size block (127 × 16 bytes and more) of every kind of byte, with and without
  // the key: the sanitizer build catches any read past the end.
  std::string noQuote = "StreamTitle" + std::string(4069, 'x');
  EXPECT_EQ(std::string(), getTitle(noQuote).value());
  std::string binary = "StreamTitle='";
  for (int i = 0; i < 4067; ++i) binary.push_back(static_cast<char>((i * 37 + 11) % 256));
  const std::optional<std::string> title = getTitle(binary);
  ASSERT_TRUE(title.has_value());
  EXPECT_LE(title->size(), binary.size());
  std::string quotes(4080, '\'');
  quotes.replace(0, 11, "StreamTitle");
  EXPECT_TRUE(getTitle(quotes).has_value());
}

TEST(GetTitle, BlockWithoutStreamTitleIsReported) {
  testsupport::LogCapture log;
  EXPECT_FALSE(getTitle("StreamUrl='http://x';").has_value());
  const std::string out = log.text();
  EXPECT_NE(out.find("[DEBUG PRIO 1][File: tunro]"), std::string::npos) << out;
  // One line per notice, so that a stream of bad blocks does not run into one huge line.
  EXPECT_NE(out.find("we only received binary crap. Please fix your stream.\n"), std::string::npos);
  EXPECT_EQ('\n', out.back());
}

TEST(AppendMetaRead, ReadsAreJoinedWithoutTheirPadding) {
  const std::string block = "StreamTitle='Artist - Song';"s + std::string(4, '\0');
  std::string whole;
  appendMetaRead(whole, block);
  std::string split;
  appendMetaRead(split, std::string_view(block).substr(0, 10));
  appendMetaRead(split, std::string_view(block).substr(10));
  EXPECT_EQ("StreamTitle='Artist - Song';", whole);
  EXPECT_EQ(whole, split);
  // A NUL inside a read drops the rest of that read only.
  std::string text;
  appendMetaRead(text, "ab\0cd"s);
  appendMetaRead(text, "ef");
  EXPECT_EQ("abef", text);
}

struct SongCase {
  std::string title;
  std::optional<std::string> artist;
  std::optional<std::string> song;
};
const std::string k40a(40, 'a');
const std::string k30a(30, 'a');
const std::string k29a(29, 'a');
const std::string kE = "\xC3\xA9";  // é, two bytes
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}
const SongCase kSongCases[] = {
    // stream title                      artist              title
    {"Artist - Title",                   "Artist",           "Title"},
    {"X-Ray - Tune",                     "X-Ray",            "Tune"},
    {"Abc-D - Song",                     "Abc",              "D - Song"},
    {"Artist  -  Title",                 "Artist ",          "Title"},
    {"Song",                             "Song",             std::nullopt},
    {"-Song",                            "-Song",            std::nullopt},
    {"Ab -",                             "Ab",               std::nullopt},
    {"",                                 std::nullopt,       std::nullopt},
    // Parts are cut to 30 bytes; a separator after a full artist still splits.
    {k40a + " - " + k40a,                k30a,               k30a},
    // A character that does not fit whole is left out, and so is everything after it.
    {repeat(kE, 20) + " - x",            repeat(kE, 15), "x"},
    {k29a + kE + "b - x",                k29a,               "x"},
    {"A - " + k29a + "\xE6\x97\xA5" "b", "A",                k29a},
    // The two characters before a separator are characters, not bytes.
    {"\xD0\x96-Ray - Tune",              "\xD0\x96-Ray",     "Tune"},
};

TEST(GetCurrentSong, Table) {
  for (const auto& c : kSongCases) {
    SCOPED_TRACE(c.title);
    const std::optional<CurrentSong> song = getCurrentSong(c.title);
    ASSERT_TRUE(song.has_value());
    EXPECT_EQ(c.artist, song->artist);
    EXPECT_EQ(c.song, song->title);
  }
  EXPECT_FALSE(getCurrentSong(std::nullopt).has_value());
}

}  // namespace
