/*
 * Tags are built byte by byte with the fixture helpers, then read by readId3 and turned into one
 * display title by id3Title. The cases cover text encodings, which frame wins, the two forms of
 * unsynchronisation and the size limits. A tag that cannot be read gives no value and an error
 * text, while a tag with a bad frame inside is still read, without that frame's title.
 */
#include "stream/hls/id3reader.h"

#include <gtest/gtest.h>

#include "tests/support/hls_fixtures.h"

namespace {

using namespace hls;
using testsupport::bytesOf;
using testsupport::id3Frame;
using testsupport::id3Priv;
using testsupport::id3Tag;
using testsupport::id3Text;

// A failed read is reported with its error text and gives an empty title, so the remaining cases
// in the table still run.
std::string titleOf(const std::string& tag) {
  std::string error;
  const auto read = readId3(bytesOf(tag), error);
  EXPECT_TRUE(read) << error;
  return read ? id3Title(*read) : "";
}

TEST(HlsId3, TitlesInEveryEncodingAndTheirOrderOfPreference) {
  struct Case {
    const char* what;
    std::string tag;
    const char* title;
  };
  // Strings with a NUL inside are given with their length, or the literal would end at the NUL.
  // TXXX descriptions match in either case ("artist", "TITLE"), and TIT2 wins even when it stands
  // after a TXXX title.
  const Case cases[] = {
      {"UTF-8 title and artist",
       id3Tag({id3Frame("TIT2", id3Text(3, "Caf\xC3\xA9")), id3Frame("TPE1", id3Text(3, "Singer"))}),
       "Singer - Caf\xC3\xA9"},
      {"ISO-8859-1", id3Tag({id3Frame("TIT2", id3Text(0, "Caf\xE9"))}), "Caf\xC3\xA9"},
      {"UTF-16 with BOM", id3Tag({id3Frame("TIT2", id3Text(1, testsupport::utf16le(u"Gr\u00FC\u00DF")))}),
       "Gr\xC3\xBC\xC3\x9F"},
      {"UTF-16BE", id3Tag({id3Frame("TPE1", id3Text(2, std::string("\0A\0B", 4)))}), "AB"},
      {"a NUL ends the text", id3Tag({id3Frame("TIT2", id3Text(3, std::string("One\0Two", 7)))}), "One"},
      {"TXXX when there is no TIT2",
       id3Tag({id3Frame("TXXX", id3Text(3, std::string("StreamTitle\0Artist - Song", 25)))}), "Artist - Song"},
      {"TXXX title and artist",
       id3Tag({id3Frame("TXXX", id3Text(0, std::string("artist\0A", 8))),
               id3Frame("TXXX", id3Text(0, std::string("TITLE\0S", 7)))}),
       "A - S"},
      {"PRIV titles last", id3Tag({id3Frame("PRIV", id3Priv("www.example.com/nowplaying/title", "Priv Song"))}),
       "Priv Song"},
      {"TIT2 before TXXX",
       id3Tag({id3Frame("TXXX", id3Text(3, std::string("title\0No", 8))), id3Frame("TIT2", id3Text(3, "Yes"))}),
       "Yes"},
      {"v2.3 sizes", id3Tag({id3Frame("TIT2", id3Text(3, "Three"))}, 3), "Three"},
      {"no title", id3Tag({id3Frame("COMM", "xxx")}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.title, titleOf(c.tag));
  }
}

TEST(HlsId3, TransportTimestampAndUnsynchronisation) {
  std::string error;
  // 0x1FFFFFFFF is 2^33 - 1, the largest timestamp 33 bits can hold.
  auto tag = readId3(bytesOf(id3Tag({testsupport::transportTimestamp(0x1FFFFFFFFull)})), error);
  ASSERT_TRUE(tag) << error;
  EXPECT_EQ(0x1FFFFFFFFull, tag->transportTimestamp);
  // A whole tag unsynchronised (v2.3): FF 00 in the body stands for FF.
  std::string frame = id3Frame("TIT2", id3Text(0, "a\xFF"));
  // The frame is built before the stuffing, so its size field counts the bytes without the added
  // zeros.
  std::string unsynced;
  for (const char c : frame) {
    unsynced += c;
    if (c == '\xFF') unsynced += '\0';
  }
  std::string whole = id3Tag({unsynced}, 3);
  // Byte 5 is the flags byte of the tag header, and 0x80 marks the whole tag as unsynchronised.
  whole[5] = '\x80';
  tag = readId3(bytesOf(whole), error);
  ASSERT_TRUE(tag) << error;
  EXPECT_EQ("a\xC3\xBF", tag->title);
  // A frame unsynchronised (v2.4 format flag 0x02).
  std::string v4 = id3Tag({"TIT2" + std::string("\0\0\0\x04\0\x02", 6) + std::string("\0b\xFF\0", 4)});
  // The frame size of 4 counts the stuffed zero too, so the zero is taken out after the frame has
  // been cut by its size.
  tag = readId3(bytesOf(v4), error);
  ASSERT_TRUE(tag) << error;
  EXPECT_EQ("b\xC3\xBF", tag->title);
}

TEST(HlsId3, Bounds) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* error;  // nullptr: read, what can be
  };
  const std::string good = id3Tag({id3Frame("TIT2", id3Text(3, "x"))});
  std::string huge = good;
  // Byte 6 is the top one of four 7-bit size bytes, so a 1 there adds 1 << 21. The case appends as
  // many bytes, so that the size bound refuses the tag and not missing data.
  huge[6] = '\x01';  // 2 MiB
  const Case cases[] = {
      {"not a tag", "ID4xxxxxxxxxx", "no ID3v2 tag"},
      {"cut short", good.substr(0, good.size() - 1), "ID3 tag longer than its bytes"},
      {"larger than the bound", huge + std::string(1 << 21, '\0'), "ID3 tag larger than 1 MiB"},
      {"a frame past the tag", id3Tag({"TIT2" + std::string("\0\0\x7F\x7F\0\0", 6) + "\x03x"}), nullptr},
      {"a syncsafe byte with its high bit", std::string("ID3\x04\0\0\x80\0\0\x01", 10) + "x", "no ID3v2 tag"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    const auto tag = readId3(bytesOf(c.bytes), error);
    if (c.error) {
      EXPECT_FALSE(tag);
      EXPECT_EQ(c.error, error);
    } else {
      ASSERT_TRUE(tag) << error;
      // The frame claims 0x7F 0x7F, which is 127 * 128 + 127 = 16383 bytes, but two follow. It is
      // passed over and the tag still counts as read.
      EXPECT_FALSE(tag->title);
    }
  }
}

}  // namespace
