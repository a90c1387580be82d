// The Windows layer's character sets: the names of charsets taken to the system's code
// pages, and titles converted to UTF-8 as iconv converts them on POSIX (a byte that is
// no character left out, a character cut off at the end left out).
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(WindowsCharsets, NamesAsUsersWriteThem) {
  for (const char* name :
       {"CP1250", "cp1251", "Windows-1252", "WINDOWS_1258", "ISO-8859-1", "iso8859-5", "ISO_8859-15", "KOI8-R",
        "koi8u", "CP437", "IBM850", "cp866", "Shift_JIS", "SJIS", "CP932", "GB2312", "GBK", "CP936", "BIG5",
        "cp950", "EUC-KR", "CP949", "UTF-8", "utf8"})
    EXPECT_TRUE(platform::CharsetConverter::open(name).has_value()) << name;
  for (const char* name : {"", "auto", "KOI9-R", "CP1259", "CP1251X", "ISO-8859-12", "WINDOWS-437", "UTF-16", "1251"})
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
    {"CP1252",      "caf\xE9 \x80",                             "café €"},
    {"KOI8-R",      "\xF2\xC1\xC4\xC9\xCF",                     "Радио"},
    {"ISO-8859-5",  "\xBA\xD8\xDD\xDE",                         "Кино"},
    {"CP866",       "\x8A\xA8\xAD\xAE",                         "Кино"},
    {"SHIFT_JIS",   "\x93\xFA\x96\x7B",                         "日本"},
    {"SHIFT_JIS",   "ab\x93",                                   "ab"},          // cut off at the end
    {"GBK",         "\xD6\xD0\xCE\xC4",                         "中文"},
    {"BIG5",        "\xA4\xA4\xA4\xE5",                         "中文"},
    {"EUC-KR",      "\xC7\xD1\xB1\xB9",                         "한국"},
    {"UTF-8",       "Caf\xC3\xA9 \xE9 \xF0\x9F\x8E\xB5",         "Café  🎵"},    // a stray byte left out
    {"CP1251",      "",                                         ""},
};

TEST(WindowsCharsets, ConvertsToUtf8) {
  for (const auto& c : kConvertCases) {
    SCOPED_TRACE(std::string(c.charset) + " " + c.bytes);
    const std::optional<platform::CharsetConverter> converter = platform::CharsetConverter::open(c.charset);
    ASSERT_TRUE(converter.has_value());
    EXPECT_EQ(c.utf8, converter->toUtf8(c.bytes));
  }
}

}  // namespace
