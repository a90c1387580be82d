#include "support/namepattern.h"

#include <gtest/gtest.h>

#include <string>

#include "support/filename.h"

namespace {

// A refused pattern records a test failure with its reason and goes on with an empty NamePattern,
// so that the caller never reads a missing value.
NamePattern parsed(const std::string& pattern) {
  std::string error;
  const std::optional<NamePattern> p = parseNamePattern(pattern, error);
  EXPECT_TRUE(p.has_value()) << pattern << ": " << error;
  return p.value_or(NamePattern{});
}

struct RefusedCase {
  const char* pattern;
  const char* error;
};
const RefusedCase kRefusedCases[] = {
    // pattern            reason
    {"%x",                "unknown token %x"},
    {"%A - %\xC3\xA9",     "unknown token %\xC3\xA9"},
    {"%t%",               "a '%' at its end names no token"},
    {"%S/%A - %H%M",      "it holds none of %t, %T, %N and %D, so every song would get the same name"},
    {"",                  "it holds none of %t, %T, %N and %D, so every song would get the same name"},
    {"/%t",               "a folder or file name in it is empty or only dots and spaces"},
    {"%t/",               "a folder or file name in it is empty or only dots and spaces"},
    {"a//%t",             "a folder or file name in it is empty or only dots and spaces"},
    {"../%t",             "a folder or file name in it is empty or only dots and spaces"},
    {". ./%t",            "a folder or file name in it is empty or only dots and spaces"},
    {"C:/%t",             "`C:' holds a character that some disk refuses in a name"},
    {"..\\%t",            "`..\\' holds a character that some disk refuses in a name"},
    {"%t?",               "`?' holds a character that some disk refuses in a name"},
    {"a\tb/%t",           "`a\tb' holds a character that some disk refuses in a name"},
    {"\xFF%t",            "`\xFF' holds a character that some disk refuses in a name"},
};

TEST(NamePattern, RefusedPatternsSayWhy) {
  for (const auto& c : kRefusedCases) {
    SCOPED_TRACE(c.pattern);
    std::string error;
    EXPECT_FALSE(parseNamePattern(c.pattern, error).has_value());
    EXPECT_EQ(c.error, error);
  }
}

NameValues song() {
  // The texts hold characters that cleaning must handle: the colon becomes a dash, while the slash
  // and the question mark disappear.
  NameValues v;
  v.station = "Radio: One";
  v.artist = "AC/DC";
  v.title = "Back?";
  v.wholeTitle = "AC/DC - Back?";
  v.number = 7;
  v.year = 2024, v.month = 3, v.day = 5, v.hour = 9, v.minute = 7;
  return v;
}

struct ExpandCase {
  const char* what;
  const char* pattern;
  NameValues values;
  int version;
  std::string path;
};

// Takes a plain function pointer, so the lambdas passed in cannot capture. Each call starts from a
// fresh song().
NameValues with(void (*change)(NameValues&)) {
  NameValues v = song();
  change(v);
  return v;
}

TEST(NamePattern, ExpandsTokensIntoCleanedFoldersAndNames) {
  const ExpandCase cases[] = {
      {"whole title", "%t", song(), 1, "ACDC - Back.mp3"},
      {"numbered", "%N_%t", song(), 1, "0007_ACDC - Back.mp3"},
      {"folder per artist", "%A/%T", song(), 1, "ACDC/Back.mp3"},
      {"station, date and time", "%S/%D/%H-%M %t", song(), 1, "Radio- One/2024-03-05/09-07 ACDC - Back.mp3"},
      {"a percent sign", "100%% %t", song(), 1, "100% ACDC - Back.mp3"},
      {"more digits when needed", "%N %T", with([](NameValues& v) { v.number = 123456; }), 1, "123456 Back.mp3"},
      {"no artist: a folder", "%A/%T", with([](NameValues& v) { v.artist = ""; }), 1, "Unknown artist/Back.mp3"},
      {"no artist: a name", "%A - %T", with([](NameValues& v) { v.artist = ""; }), 1, "Unknown artist - Back.mp3"},
      {"no title", "%A - %T", with([](NameValues& v) { v.title = ""; }), 1, "ACDC - Unknown title.mp3"},
      {"an artist that cleaning empties", "%A/%T", with([](NameValues& v) { v.artist = ". ?"; }), 1,
       "Unknown artist/Back.mp3"},
      {"no climbing out", "%A/%T", with([](NameValues& v) { v.artist = ".."; v.title = "../../etc/passwd"; }), 1,
       "Unknown artist/etcpasswd.mp3"},
      // No name begins with a dot, which would hide it: a folder's or a file's leading
      // dots go, the inner ones stay.
      {"a title that begins with dots", "%A/%T", with([](NameValues& v) { v.title = "..Secret"; }), 1,
       "ACDC/Secret.mp3"},
      {"a station that begins with dots", "%S/%t", with([](NameValues& v) { v.station = "..Radio"; }), 1,
       "Radio/ACDC - Back.mp3"},
      {"inner dots stay", "%A - %T", with([](NameValues& v) { v.title = "..Secret"; }), 1, "ACDC - ..Secret.mp3"},
      {"a version of a name that began with dots", "%T", with([](NameValues& v) { v.title = "...x"; }), 2,
       "x (2).mp3"},
      {"nothing left but the number", "%T%N", with([](NameValues& v) { v.title = "..."; }), 1,
       "Unknown title0007.mp3"},
      {"the pattern's own dot stays", ".%T", song(), 1, ".Back.mp3"},
      {"a device name as a folder", "%A/%T", with([](NameValues& v) { v.artist = "con"; }), 1, "con_/Back.mp3"},
      {"a folder ends without dots", "%A./%T", song(), 1, "ACDC/Back.mp3"},
      {"a whole title that cleaning empties", "%N_%t", with([](NameValues& v) { v.wholeTitle = "???"; }), 1,
       "0007_.mp3"},
      {"a second version", "%t", song(), 2, "ACDC - Back (2).mp3"},
      {"versions go on the file only", "%A/%T", song(), 12, "ACDC/Back (12).mp3"},
      {"an empty name's version", "%t", with([](NameValues& v) { v.wholeTitle = "?"; }), 3, "_ (3).mp3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.path, expandNamePattern(parsed(c.pattern), c.values, "mp3", c.version));
  }
}

// Without a songname the names are those of diskSafeName with the number as its prefix.
TEST(NamePattern, DefaultGivesTheNamesOfTheNumberAndTitle) {
  // 5 + 150 * 2 = 305 bytes, so this title must be cut, and its characters take two bytes each.
  std::string longTitle = "Long ";
  for (int i = 0; i < 150; ++i) longTitle += "\xC3\xA9";
  // Besides the long titles, the list holds device names, a title that cleaning empties, and ends
  // in dots or spaces. In the 310-byte "Trailing" title the cut falls among the dots, which then
  // have to go as well.
  const std::string titles[] = {"Artist - Song", longTitle, "CON", "nul.txt", "???", "Song...",
                                "Trailing " + std::string(300, '.') + "x", std::string(300, 'x') + " . y"};
  for (const bool numbers : {false, true}) {
    for (const std::string& title : titles) {
      SCOPED_TRACE(title);
      NameValues v = song();
      v.wholeTitle = title;
      v.number = 42;
      // The prefix is the number 42 padded to four digits, written by hand because diskSafeName
      // gets it as finished text.
      const std::string expected = diskSafeName(numbers ? "0042_" : "", title, "mp3");
      EXPECT_EQ(expected, expandNamePattern(parsed(defaultSongName(numbers)), v, "mp3"));
    }
  }
}

// A part too long for a name is cut in its texts, the longest first, on whole
// characters; numbers, dates, the pattern's text, the version and the extension stay.
TEST(NamePattern, LongPartsAreCutInTheirTexts) {
  std::string cyrillic;
  for (int i = 0; i < 200; ++i) cyrillic += "\xD0\x9A";  // К, 2 bytes
  struct Case {
    const char* what;
    const char* pattern;
    std::string artist, title;
    int version;
    std::string path;
  };
  // The limit counts bytes and includes the extension and the version. Two long texts split the
  // 248 bytes into 124 each. In the Cyrillic case 255 - 4 leaves 251: the x and 125 letters of two
  // bytes. With the date, 11 bytes of prefix, 5 of version and 4 of extension leave 235. A folder
  // carries neither extension nor version and may use the full 255. In the last case the cut at
  // 251 leaves one trailing space, which is dropped, so 250 remain.
  const Case cases[] = {
      // 255 - ".mp3" - " - " = 248 bytes for both texts: the short one stays whole.
      {"one long text", "%A - %T", std::string(300, 'a'), "Song", 1, std::string(244, 'a') + " - Song.mp3"},
      {"two long texts share the room", "%A - %T", std::string(300, 'a'), std::string(300, 't'), 1,
       std::string(124, 'a') + " - " + std::string(124, 't') + ".mp3"},
      {"whole characters", "%T", "", "x" + cyrillic, 1, "x" + cyrillic.substr(0, 250) + ".mp3"},
      {"the version kept", "%D %T", "", std::string(300, 't'), 12,
       "2024-03-05 " + std::string(255 - 11 - 5 - 4, 't') + " (12).mp3"},
      {"a folder", "%A/%T", std::string(300, 'a'), "Song", 1, std::string(255, 'a') + "/Song.mp3"},
      {"the cut loses trailing dots and spaces", "%T", "", std::string(250, 't') + " . . x", 1,
       std::string(250, 't') + ".mp3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NameValues v = song();
    v.artist = c.artist;
    v.title = c.title;
    EXPECT_EQ(c.path, expandNamePattern(parsed(c.pattern), v, "mp3", c.version));
  }
}

// A device name's '_' never takes a name past 255 bytes.
TEST(NamePattern, ADeviceNameKeepsTheLimit) {
  NameValues v = song();
  v.wholeTitle = "CON." + std::string(300, 'x');
  const std::string name = expandNamePattern(parsed("%t"), v, "mp3");
  EXPECT_EQ(kMaxFileNameBytes, name.size());
  // The underscore goes before the dot, right after the device name, and its byte comes out of the
  // x run: 5 + 246 + 4 = 255.
  EXPECT_EQ("CON_.xxx", name.substr(0, 8));
  EXPECT_EQ(name, diskSafeName("", v.wholeTitle, "mp3"));
}

// The names a part can make are known again on the disk, with the number they hold:
// versions and extensions after the file's name, any text for the texts, and nothing
// that the part could not have made.
TEST(NamePattern, NamesAreMatchedWithTheirNumbers) {
  struct Case {
    const char* pattern;
    std::size_t part;
    const char* name;
    bool matches;
    std::optional<int> number;
  };
  const Case cases[] = {
      // pattern            part  name                               matches  number
      {"%N_%t",             0,    "0007_Alpha - One.mp3",            true,    7},
      {"%N_%t",             0,    "0012_Alpha - One (2).mp3",        true,    12},
      {"%N_%t",             0,    "0003_Alpha - One.mp3.part",       true,    3},
      {"%N_%t",             0,    "123456_Long.aac",                 true,    123456},
      {"%N_%t",             0,    "0004_.mp3",                       true,    4},
      {"%N_%t",             0,    "007_Short.mp3",                   false,   std::nullopt},  // three digits
      {"%N_%t",             0,    "0007 Alpha.mp3",                  false,   std::nullopt},
      {"%N_%t",             0,    "0007_Alpha",                      false,   std::nullopt},  // no extension
      {"%N_%t",             0,    "Alpha - One.mp3",                 false,   std::nullopt},
      {"%N_%t",             0,    "99999999999_Huge.mp3",            true,    std::nullopt},  // not a song's
      {"%t",                0,    "0007_Alpha - One.mp3",            true,    std::nullopt},
      {"%S/%N - %t",        0,    "Radio One",                       true,    std::nullopt},
      {"%S/%N - %t",        1,    "0042 - Alpha - One.mp3",          true,    42},
      {"%S/%N - %t",        1,    "0042_Alpha - One.mp3",            false,   std::nullopt},
      {"%t - %N",           0,    "A 0001 - 0002.mp3",               true,    2},
      {"%N%t",              0,    "12345Song.mp3",                   true,    12345},
      {"%D/%N %H-%M %t",    0,    "2024-03-05",                      true,    std::nullopt},
      {"%D/%N %H-%M %t",    0,    "2024-3-05",                       false,   std::nullopt},
      {"%D/%N %H-%M %t",    1,    "0009 09-07 Alpha - One (3).mp3",  true,    9},
      {"%D/%N %H-%M %t",    1,    "0009 9-07 Alpha - One.mp3",       false,   std::nullopt},
      {"%N/%t",             0,    "0010",                            true,    10},
      {"%N/%t",             0,    "0010.mp3",                        false,   std::nullopt},  // a folder is whole
      {"%N/%t",             1,    "Alpha.mp3",                       true,    std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " " + c.name);
    const NamePartMatch match = matchNamePart(parsed(c.pattern), c.part, c.name);
    EXPECT_EQ(c.matches, match.matches);
    EXPECT_EQ(c.number, match.number);
  }
  // Every name a pattern makes is known again, with its number.
  NameValues v = song();
  v.number = 31;
  for (const char* pattern : {"%N_%t", "%S/%N - %t", "%D/%H-%M %N %A - %T", "%A/%T [%N]"}) {
    SCOPED_TRACE(pattern);
    const NamePattern p = parsed(pattern);
    for (const int version : {1, 2}) {
      const std::string path = expandNamePattern(p, v, "mp3", version);
      std::size_t at = 0;
      for (std::size_t part = 0; part < p.parts.size(); ++part) {
        const std::size_t slash = std::min(path.find('/', at), path.size());
        const NamePartMatch match = matchNamePart(p, part, std::string_view(path).substr(at, slash - at));
        EXPECT_TRUE(match.matches) << path;
        if (part + 1 == p.parts.size()) {
          EXPECT_EQ(31, match.number) << path;
        }
        at = slash + 1;
      }
    }
  }
}

}  // namespace
