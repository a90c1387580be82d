#include "recording/titles.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <string>

#include "recording/capture.h"
#include "support/utf8.h"
#include "tests/support/log_capture.h"

namespace {

using namespace std::string_literals;

// `n` times é in UTF-8.
std::string repeatE(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "\xC3\xA9";
  return out;
}

struct TitleCase {
  std::string block;
  const char* title;  // null: no title
};
const TitleCase kTitleCases[] = {
    // metadata block                                      expected title
    {"StreamTitle='Artist - Song';",                       "Artist - Song"},
    {"StreamTitle='Don't Stop';",                          "Don't Stop"},
    // The value is found by its key, wherever it stands.
    {"StreamUrl='x';StreamTitle='Song';",                  "Song"},
    {"StreamUrl='http://a/?StreamTitle=b';StreamTitle='Song';", "Song"},
    {"StreamUrl='x';",                                     nullptr},
    {"StreamTitleX='a';",                                  nullptr},
    {"StreamTitle='A - B';StreamUrl='http://x';",          "A - B"},
    // It ends at the first "';" and keeps everything inside, ';' included.
    {"StreamTitle='Rock;Roll';",                           "Rock;Roll"},
    {"StreamTitle='It's;over';StreamUrl='';",              "It's;over"},
    {"StreamTitle='Foo'",                                  "Foo'"},
    {"StreamTitle='';",                                    ""},
    {"StreamTitle=Bare;",                                  "Bare"},
    // Leading characters that are neither letters nor digits are skipped, of any script.
    {"StreamTitle='  - Intro';",                           "Intro"},
    {"StreamTitle='\xC3\x89t\xC3\xA9';",                   "\xC3\x89t\xC3\xA9"},                // Été
    {"StreamTitle='- \xE6\x97\xA5\xE6\x9C\xAC';",          "\xE6\x97\xA5\xE6\x9C\xAC"},         // 日本
    {"StreamTitle='\xF0\x9F\x8E\xB5 Tune \xF0\x9F\x8E\xB5';", "Tune \xF0\x9F\x8E\xB5"},         // emoji
    {"StreamTitle='\xC2\xAB" "1999\xC2\xBB';",             "1999\xC2\xBB"},                     // «1999»
    // Cleaning for file names and the console.
    {"StreamTitle='Rock/Pop - Back | Forth`s';",           "RockPop - Back l Forth's"},
    {"StreamTitle='A\\B';StreamUrl='u';",                  "AB"},
    {"StreamTitle='Clear\x1b[2J - Screen\x07';",           "Clear[2J - Screen"},
    {"StreamTitle='song\xE2\x80\xAE" "3pm.exe';",          "song3pm.exe"},                      // U+202E
    {"StreamTitle='a\xE2\x81\xA6" "b\xE2\x81\xA9" "c';",   "abc"},                              // U+2066, U+2069
    {"StreamTitle='CSI\xC2\x9B" "31m';",                   "CSI31m"},                           // U+009B
    // Charset: UTF-8 is kept; a title that is not UTF-8 is Windows-1252.
    {"StreamTitle='Caf\xC3\xA9 Noir';",                    "Caf\xC3\xA9 Noir"},
    {"StreamTitle='\xD0\x9A\xD0\xB8\xD0\xBD\xD0\xBE';",    "\xD0\x9A\xD0\xB8\xD0\xBD\xD0\xBE"}, // Кино
    {"StreamTitle='Bj\xF6rk - J\xF3ga';",                  "Bj\xC3\xB6rk - J\xC3\xB3ga"},
    {"StreamTitle='Beyonc\xE9';",                          "Beyonc\xC3\xA9"},                   // é at the end
    {"StreamTitle='\x93Quoted\x94 \x96 It\x92s';",         "Quoted\xE2\x80\x9D \xE2\x80\x93 It\xE2\x80\x99s"},
    {"StreamTitle='Caf\xE9 and Caf\xC3\xA9';",             "Caf\xC3\xA9 and Caf\xC3\x83\xC2\xA9"},  // one decision per title
    {"StreamTitle='\xC3\xA9t\xC3\xA9 \xD0\x9A\xD0';",      "\xC3\xA9t\xC3\xA9 \xD0\x9A"},         // cut at its very end
    {"StreamTitle='Zo\x81\x8D';",                          "Zo"},                               // unassigned in 1252
    // Character references, after the charset decision.
    {"StreamTitle='&#1050;&#1080;&#1085;&#1086; - &#x413;&#X440;';", "\xD0\x9A\xD0\xB8\xD0\xBD\xD0\xBE - \xD0\x93\xD1\x80"},
    {"StreamTitle='Tom &amp; Jerry &lt;3 &quot;x&quot; &apos;y&gt;';", "Tom & Jerry <3 \"x\" 'y>"},
    {"StreamTitle='&#1050;ino';",                          "\xD0\x9Aino"},                      // leading reference
    {"StreamTitle='AC&#47;DC &#27;[2J';",                  "ACDC [2J"},                         // then cleaned
    {"StreamTitle='X &amp;#65; &#0; &#xD800; &#1114112; &#65 &#; &nbsp;';", "X &#65; &#0; &#xD800; &#1114112; &#65 &#; &nbsp;"},
    {"StreamTitle='B&#246;rk';",                           "B\xC3\xB6rk"},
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

// The title as the station sent it, which the tags hold, beside the form that song
// changes and the console use: only controls and hidden characters go from the first.
TEST(GetTitleAsSent, KeepsWhatATagMayHold) {
  struct Case {
    std::string block;
    const char* asSent;
    const char* shown;
  };
  const Case cases[] = {
      // block                                         as sent                    getTitle
      {"StreamTitle='AC/DC - Back In Black';",         "AC/DC - Back In Black",   "ACDC - Back In Black"},
      {"StreamTitle='Back | Forth`s \\o/';",           "Back | Forth`s \\o/",     "Back l Forth's o"},
      {"StreamTitle='Why? <Live: \"1979\">*';",        "Why? <Live: \"1979\">*",  "Why? <Live: \"1979\">*"},
      {"StreamTitle='  - Clear\x1b[2J \xE2\x80\xAEx\x07';", "Clear[2J x",          "Clear[2J x"},
      {"StreamTitle='AC&#47;DC &#1;';",                "AC/DC ",                  "ACDC "},
      {"StreamUrl='x';",                               nullptr,                   nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block);
    const std::optional<std::string> asSent = getTitleAsSent(c.block);
    const std::optional<std::string> shown = getTitle(c.block);
    ASSERT_EQ(c.asSent != nullptr, asSent.has_value());
    ASSERT_EQ(c.shown != nullptr, shown.has_value());
    if (c.asSent == nullptr) continue;
    EXPECT_EQ(c.asSent, *asSent);
    EXPECT_EQ(c.shown, *shown);
  }
  const std::optional<CurrentSong> song = getCurrentSong(getTitleAsSent("StreamTitle='AC/DC - Back In Black';"));
  ASSERT_TRUE(song.has_value());
  EXPECT_EQ("AC/DC", song->artist);
  EXPECT_EQ("Back In Black", song->title);
}

// A charset named by the settings reads every title, before the references and the
// cleaning; the station name only when it is not UTF-8 already.
TEST(GetTitle, InTheCharsetOfTheSetting) {
  const std::optional<platform::CharsetConverter> cp1251 = platform::CharsetConverter::open("CP1251");
  const std::optional<platform::CharsetConverter> koi8 = platform::CharsetConverter::open("KOI8-R");
  ASSERT_TRUE(cp1251 && koi8);
  const std::string block =
      "StreamTitle='\xC0\xF0\xE8\xFF - \xC1\xE5\xF1\xEF\xE5\xF7\xED\xFB\xE9 \xE0\xED\xE3\xE5\xEB &#9835;\x01/';";
  EXPECT_EQ("Ария - Беспечный ангел ♫/", getTitleAsSent(block, &*cp1251));
  EXPECT_EQ("Ария - Беспечный ангел ♫", getTitle(block, &*cp1251));
  EXPECT_EQ("Àðèÿ - Áåñïå÷íûé àíãåë ♫", getTitle(block));  // the automatic rule: Windows-1252
  EXPECT_EQ("Радио", getTitle("StreamTitle='\xF2\xC1\xC4\xC9\xCF';", &*koi8));
  // The setting decides, even for bytes that would be valid UTF-8.
  EXPECT_EQ("CafГ©", getTitle("StreamTitle='Caf\xC3\xA9';", &*cp1251));
  EXPECT_EQ("Радио FM", stationNameAsSent("\xD0\xE0\xE4\xE8\xEE FM", &*cp1251));
  EXPECT_EQ("Радио/FM", stationNameAsSent("Радио/FM", &*cp1251));
  EXPECT_EQ("РадиоFM", cleanStationName("Радио/FM\x1b", &*cp1251));
}

// The charset decision on its own: where a cut UTF-8 tail ends and Latin-1 begins.
TEST(TitleToUtf8, CutTailOrWindows1252) {
  const std::pair<std::string, std::string> cases[] = {
      // bytes                          UTF-8
      {"plain",                         "plain"},
      {"\xD0\x9A\xD0",                  "\xD0\x9A"},             // UTF-8 elsewhere: lone lead dropped
      {"Long title \xE6\x97",           "Long title "},          // lead and a continuation byte
      {"Caf\xE9",                       "Caf\xC3\xA9"},          // a lone lead alone is Latin-1
      {"\xE6\x97\xA5 \xE6\x97 x",       "\xC3\xA6\xE2\x80\x94\xC2\xA5 \xC3\xA6\xE2\x80\x94 x"},  // cut inside: 1252
      {"\x80",                          "\xE2\x82\xAC"},         // €
      {"\xFF",                          "\xC3\xBF"},
  };
  for (const auto& [bytes, utf8] : cases) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(utf8, titleToUtf8(bytes));
  }
}

// The one file of a stream without titles is named after the station like a title is.
TEST(StationRecordingTitle, StationNameReadLikeATitle) {
  std::tm start{};
  start.tm_year = 126;
  start.tm_mon = 11;
  start.tm_mday = 22;
  start.tm_hour = 9;
  start.tm_min = 5;
  start.tm_sec = 7;
  EXPECT_EQ("Radio Europ\xC3\xA9" "enne 2026-12-22 09-05-07", stationRecordingTitle("Radio Europ\xE9" "enne", start));
  EXPECT_EQ("AC DC\xC3\xA9 2026-12-22 09-05-07", stationRecordingTitle("AC/\x1b DC\xC3\xA9", start));
  // Made for a file name; a long name is cut so that the time stays.
  EXPECT_EQ("Radio- 'Libre' 2026-12-22 09-05-07", stationRecordingTitle("Radio: \"Libre\"?*<>", start));
  const std::string title = stationRecordingTitle(std::string(98, 'a') + std::string(60, '\xE9'), start);
  EXPECT_EQ(std::string(98, 'a') + repeatE(51) + " 2026-12-22 09-05-07", title);
}

TEST(GetTitle, GarbageStaysInBounds) {
  // Full-size blocks (4080 bytes) of every kind of byte, with and without the key: the
  // sanitizer build catches any read past the end, and every title is valid UTF-8.
  std::string noPair = "StreamTitle" + std::string(4069, 'x');
  EXPECT_FALSE(getTitle(noPair).has_value());
  std::string binary = "StreamTitle='";
  for (int i = 0; i < 4067; ++i) binary.push_back(static_cast<char>((i * 37 + 11) % 256));
  const std::optional<std::string> title = getTitle(binary);
  ASSERT_TRUE(title.has_value());
  EXPECT_TRUE(isValidUtf8(*title));
  std::string refs = "StreamTitle='";
  while (refs.size() < 4070) refs += "&#x10FFFF;&#99999999999999999999;&";
  EXPECT_TRUE(isValidUtf8(getTitle(refs).value()));
  std::string quotes(4080, '\'');
  quotes.replace(0, 12, "StreamTitle=");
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
    // Parts count characters, not bytes.
    {repeat(kE, 35) + " - x",            repeat(kE, 30),     "x"},
    {k29a + kE + "b - x",                k29a + kE,          "x"},
    {"A - " + k29a + "\xE6\x97\xA5" "b", "A",                k29a + "\xE6\x97\xA5"},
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

TEST(SplitStreamTitle, WithoutLimitKeepsWholeParts) {
  const std::string artist(45, 'a'), song(50, 'b');
  const std::optional<CurrentSong> split =
      splitStreamTitle(artist + " - " + song, std::numeric_limits<std::size_t>::max());
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(artist, split->artist);
  EXPECT_EQ(song, split->title);
}

}  // namespace
