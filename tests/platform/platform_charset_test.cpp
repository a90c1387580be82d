// The character sets of the platform layer: the converter of titles to UTF-8, and the
// weekday names of a locale whose names pass 20 bytes or whose charset is not UTF-8.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/subprocess.h"
#include "tests/support/time_helpers.h"

namespace {

TEST(CharsetConverter, KnowsWhatThePlatformKnows) {
  for (const char* name : {"CP1251", "windows-1251", "KOI8-R", "ISO-8859-5", "UTF-8", "SHIFT_JIS", "UTF-7"})
    EXPECT_TRUE(platform::CharsetConverter::open(name).has_value()) << name;
  for (const char* name : {"", "KOI9-R", "auto", "CP1251X"})
    EXPECT_FALSE(platform::CharsetConverter::open(name).has_value()) << name;
}

struct ConvertCase {
  const char* charset;
  std::string bytes;
  std::string utf8;
};
const ConvertCase kConvertCases[] = {
    // charset      bytes                                        UTF-8
    {"CP1251",      "\xD0\xE0\xE4\xE8\xEE \xB9" "1",            "Радио №1"},
    {"CP1251",      "a\x98" "b",                                "ab"},          // 0x98 is no character of it
    {"KOI8-R",      "\xF2\xC1\xC4\xC9\xCF",                     "Радио"},
    {"ISO-8859-5",  "\xBA\xD8\xDD\xDE",                         "Кино"},
    {"SHIFT_JIS",   "\x93\xFA\x96\x7B",                         "日本"},
    {"SHIFT_JIS",   "ab\x93",                                   "ab"},          // cut off at the end
    {"UTF-8",       "Caf\xC3\xA9 \xE9 \xF0\x9F\x8E\xB5",         "Café  🎵"},    // a stray byte left out
    {"UTF-7",       "+BBoEOAQ9BD4-",                            "Кино"},
    {"CP1251",      "",                                         ""},
};

TEST(CharsetConverter, ConvertsToUtf8) {
  for (const auto& c : kConvertCases) {
    SCOPED_TRACE(std::string(c.charset) + " " + c.bytes);
    const std::optional<platform::CharsetConverter> converter = platform::CharsetConverter::open(c.charset);
    ASSERT_TRUE(converter.has_value());
    EXPECT_EQ(c.utf8, converter->toUtf8(c.bytes));
  }
  // Long texts go through in more than one piece of the converter's buffer.
  const std::optional<platform::CharsetConverter> cp1251 = platform::CharsetConverter::open("CP1251");
  std::string bytes, utf8;
  for (int i = 0; i < 3000; ++i) bytes += "\xC0", utf8 += "А";
  EXPECT_EQ(utf8, cp1251->toUtf8(bytes));
}

// A charset with shift states starts every text in its initial one: a text that ends
// shifted does not change how the next one reads.
TEST(CharsetConverter, EveryTextStartsAfresh) {
  const std::optional<platform::CharsetConverter> jis = platform::CharsetConverter::open("ISO-2022-JP");
  ASSERT_TRUE(jis.has_value());
  EXPECT_EQ("日本", jis->toUtf8("\x1B$BF|K\\"));  // ends without the shift back
  EXPECT_EQ("F|K\\", jis->toUtf8("F|K\\"));
}

// A name longer than 20 bytes in UTF-8 comes whole: Russian's Monday and Sunday take 22.
TEST(WeekdayName, RussianNamesComeWhole) {
  if (!testsupport::haveLocale("ru_RU.UTF-8")) GTEST_SKIP() << "locale ru_RU.UTF-8 is not installed";
  const char* old = std::getenv("LC_ALL");
  const std::string saved = old != nullptr ? old : "";
  setenv("LC_ALL", "ru_RU.UTF-8", 1);
  const std::optional<std::string> monday = platform::weekdayName(1704067200);  // 2024-01-01
  const std::optional<std::string> sunday = platform::weekdayName(1704067200 - 86400);
  const std::optional<std::string> friday = platform::weekdayName(1704067200 + 4 * 86400);
  if (old != nullptr)
    setenv("LC_ALL", saved.c_str(), 1);
  else
    unsetenv("LC_ALL");
  EXPECT_EQ("Понедельник", monday.value_or("(none)"));
  EXPECT_EQ("Воскресенье", sunday.value_or("(none)"));
  EXPECT_EQ("Пятница", friday.value_or("(none)"));
}

// The weekday names of a locale in KOI8-R come in UTF-8, as every name Tunro makes. The
// locale is read in a child of its own: the environment stays the test's, and glibc's
// cache of the locale path (which it never frees) goes with the child.
TEST(WeekdayNameDeathTest, ComesInUtf8FromALocaleOfAnotherCharset) {
  testsupport::ScratchDir dir("locale");
  const auto made = testsupport::runProcess("/usr/bin/localedef", {"-i", "ru_RU", "-f", "KOI8-R", dir.file("ru_RU.KOI8-R")});
  if (!testsupport::fileExists(dir.file("ru_RU.KOI8-R")))
    GTEST_SKIP() << "localedef cannot make ru_RU.KOI8-R: " << made.err;
  const auto monday = [&dir] {
    setenv("LOCPATH", dir.path().c_str(), 1);
    setenv("LC_ALL", "ru_RU.KOI8-R", 1);
    const std::optional<std::string> name = platform::weekdayName(1704067200);  // 2024-01-01
    std::fprintf(stderr, "%s", name.value_or("(none)").c_str());
    std::_Exit(name == "Понедельник" ? 0 : 1);
  };
  EXPECT_EXIT(monday(), testing::ExitedWithCode(0), "^Понедельник$");
}

}  // namespace
