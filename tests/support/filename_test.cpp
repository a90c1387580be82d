#include "support/filename.h"

#include <gtest/gtest.h>

#include <string>

#include "support/utf8.h"

namespace {

struct NameCase {
  std::string prefix, text, extension;
  std::string name;
};
const NameCase kNameCases[] = {
    // prefix    text                            extension   name
    // Each character that some disk refuses, mapped or dropped.
    {"",         "A \"quoted\" one",              "mp3",      "A 'quoted' one.mp3"},
    {"",         "Live: 1979",                    "mp3",      "Live- 1979.mp3"},
    {"",         "Why?",                          "mp3",      "Why.mp3"},
    {"",         "a*b",                           "mp3",      "ab.mp3"},
    {"",         "<Intro>",                       "mp3",      "Intro.mp3"},
    {"",         "AC/DC",                         "mp3",      "ACDC.mp3"},
    {"",         "C:\\Music",                     "mp3",      "C-Music.mp3"},
    {"",         "Back | Forth",                  "mp3",      "Back l Forth.mp3"},
    {"",         "Tab\there\x01\x7F",             "mp3",      "Tabhere.mp3"},
    {"",         "song\xE2\x80\xAE" "3pm.exe",    "mp3",      "song3pm.exe.mp3"},
    // Invisible format characters: ZWSP, LRM, RLM, ALM and BOM go; ZWNJ, which Persian
    // words need, stays.
    {"",         "\xE2\x80\x8BZero\xE2\x80\x8E\xE2\x80\x8F\xD8\x9C\xEF\xBB\xBFwidth", "mp3", "Zerowidth.mp3"},
    {"",         "\xD9\x85\xDB\x8C\xE2\x80\x8C\xD8\xAE\xD9\x88\xD8\xA7\xD9\x87\xD9\x85", "mp3",
                 "\xD9\x85\xDB\x8C\xE2\x80\x8C\xD8\xAE\xD9\x88\xD8\xA7\xD9\x87\xD9\x85.mp3"},
    {"",         "Caf\xC3\xA9 \xD0\x9A\xD0\xB8\xD0\xBD\xD0\xBE", "mp3", "Caf\xC3\xA9 \xD0\x9A\xD0\xB8\xD0\xBD\xD0\xBE.mp3"},
    {"",         "It's ok & fine; [x] {y} #1 %",  "mp3",      "It's ok & fine; [x] {y} #1 %.mp3"},
    // Trailing dots and spaces go; leading ones and inner ones stay.
    {"",         "Song...",                       "mp3",      "Song.mp3"},
    {"",         "Song . . ",                     "mp3",      "Song.mp3"},
    {"",         " .Hidden",                      "mp3",      " .Hidden.mp3"},
    {"",         "Dimanche. ",                    "",         "Dimanche"},
    {"",         "Song ?",                        "mp3",      "Song.mp3"},
    // Nothing left: "_".
    {"",         "",                              "mp3",      "_.mp3"},
    {"",         "???",                           "",         "_"},
    {"",         ". .",                           "mp3",      "_.mp3"},
    {"0007_",    "???",                           "mp3",      "0007_.mp3"},
    // Reserved device names get '_' after the device name, with or without extension.
    {"",         "CON",                           "mp3",      "CON_.mp3"},
    {"",         "con",                           "",         "con_"},
    {"",         "nul.txt",                       "mp3",      "nul_.txt.mp3"},
    {"",         "Aux .tar",                      "",         "Aux_ .tar"},
    {"",         "CON...",                        "mp3",      "CON_.mp3"},
    {"",         "C:ON",                          "mp3",      "C-ON.mp3"},
    {"0001_",    "CON",                           "mp3",      "0001_CON.mp3"},
    {"",         "CONSOLE",                       "mp3",      "CONSOLE.mp3"},
    {"",         "COM0",                          "mp3",      "COM0.mp3"},
    {"",         "COM10",                         "mp3",      "COM10.mp3"},
    {"",         "LPT",                           "mp3",      "LPT.mp3"},
    {"",         "NULL",                          "mp3",      "NULL.mp3"},
    {"",         "x.CON",                         "mp3",      "x.CON.mp3"},
};

TEST(DiskSafeName, Table) {
  for (const auto& c : kNameCases) {
    SCOPED_TRACE(c.prefix + c.text + "." + c.extension);
    const std::string name = diskSafeName(c.prefix, c.text, c.extension);
    EXPECT_EQ(c.name, name);
    // Made again from its own text, a name stays what it is.
    const std::string stem = name.substr(c.prefix.size(), name.size() - c.prefix.size() -
                                                              (c.extension.empty() ? 0 : c.extension.size() + 1));
    if (stem != "_") {
      EXPECT_EQ(name, diskSafeName(c.prefix, stem, c.extension));
    }
  }
}

// Every device name that Windows reserves, in any case, with and without an extension.
TEST(DiskSafeName, EveryReservedDeviceName) {
  std::vector<std::string> devices = {"CON", "PRN", "AUX", "NUL"};
  for (const char* numbered : {"COM", "LPT"}) {
    for (char digit = '1'; digit <= '9'; ++digit) devices.push_back(std::string(numbered) + digit);
    for (const char* superscript : {"\xC2\xB9", "\xC2\xB2", "\xC2\xB3"}) devices.push_back(std::string(numbered) + superscript);
  }
  for (const std::string& device : devices) {
    std::string lower = device;
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    std::string mixed = lower;
    mixed[0] = device[0];
    for (const std::string& name : {device, lower, mixed}) {
      SCOPED_TRACE(name);
      EXPECT_TRUE(isReservedDeviceName(name));
      EXPECT_TRUE(isReservedDeviceName(name + ".txt"));
      EXPECT_TRUE(isReservedDeviceName(name + "  .tar.gz"));
      EXPECT_EQ(name + "_.mp3", diskSafeName("", name, "mp3"));
      EXPECT_EQ(name + "_.txt", diskSafeName("", name + ".txt", ""));
      EXPECT_FALSE(isReservedDeviceName(name + "x"));
      EXPECT_FALSE(isReservedDeviceName(name + "_"));
    }
  }
  for (const char* other : {"", "CO", "COM", "COM0", "LPT10", "COM\xC2\xB4", "NULL", "AUX_", "x.CON"})
    EXPECT_FALSE(isReservedDeviceName(other)) << other;
}

// A name that would pass 255 bytes loses the end of its text, on a whole character; its
// number and extension stay, and a cut that ends in dots or spaces loses those too.
TEST(DiskSafeName, LongNamesAreCutOnAWholeCharacter) {
  std::string euros;
  for (int i = 0; i < 100; ++i) euros += "\xE2\x82\xAC";  // 300 bytes of €
  struct Case {
    std::string prefix, text, extension;
    std::size_t length;
  };
  const Case cases[] = {
      {"0001_", euros, "flac", 5 + 81 * 3 + 5},  // 245 bytes of room: 81 whole characters
      {"", euros, "mp3", 83 * 3 + 4},
      {"100000_", euros, "mp3", 7 + 81 * 3 + 4},
      {"0001_", std::string(244, 'a') + ". xyz", "mp3", 5 + 244 + 4},
      {"", std::string(255, 'a'), "", 255},
      {"", std::string(300, 'a'), "", 255},
      // A device name's '_' is one byte more: the text gives way for it.
      {"", "CON." + std::string(300, 'a'), "mp3", 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix + " " + c.extension);
    const std::string name = diskSafeName(c.prefix, c.text, c.extension);
    EXPECT_LE(name.size(), kMaxFileNameBytes);
    EXPECT_EQ(c.length, name.size());
    EXPECT_TRUE(isValidUtf8(name));
    EXPECT_EQ(0u, name.rfind(c.prefix, 0));
    if (!c.extension.empty()) {
      EXPECT_EQ(name.size() - c.extension.size() - 1, name.rfind("." + c.extension));
    }
    EXPECT_NE(' ', name[name.size() - c.extension.size() - (c.extension.empty() ? 1 : 2)]);
  }
}

}  // namespace
