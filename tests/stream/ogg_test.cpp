#include "stream/ogg.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/ogg_pages.h"

namespace {

using testsupport::lacing;
using testsupport::oggPage;

std::span<const unsigned char> bytesOf(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// What the reader hands over, as text, and the bytes it hands over in order.
class Recording : public OggVisitor {
 public:
  std::string events, bytes;
  bool wantAll = true;

  void onOggOther(std::span<const unsigned char> b) override {
    // Other bytes may come in several calls: adjacent ones are counted together.
    if (otherRun_ == 0) otherAt_ = bytes.size();
    otherRun_ += b.size();
    bytes.append(reinterpret_cast<const char*>(b.data()), b.size());
  }
  void onOggPage(const OggPage& p) override {
    flushOther();
    if (p.offset != bytes.size()) events += "WRONG OFFSET ";
    events += "page@" + std::to_string(p.offset) + " s" + std::to_string(p.serial) + " #" +
              std::to_string(p.sequence) + (p.beginning ? " bos" : "") + (p.end ? " eos" : "") +
              (p.continued ? " cont" : "") + (p.header ? " header" : "") + (p.groupStart ? " group" : "") +
              (p.granule == kOggNoGranule ? " g-" : " g" + std::to_string(p.granule)) + "\n";
    bytes.append(reinterpret_cast<const char*>(p.bytes.data()), p.bytes.size());
  }
  bool onOggHeaderPacket(const OggPage& p, std::size_t index, std::span<const unsigned char> packet,
                         bool whole) override {
    events += "  packet s" + std::to_string(p.serial) + " " + std::to_string(index) + ": " +
              std::string(reinterpret_cast<const char*>(packet.data()), std::min<std::size_t>(packet.size(), 12)) +
              " (" + std::to_string(packet.size()) + (whole ? "" : " cut") + ")\n";
    return wantAll;
  }
  void flushOther() {
    if (otherRun_ == 0) return;
    events += "other@" + std::to_string(otherAt_) + " " + std::to_string(otherRun_) + "\n";
    otherRun_ = 0;
  }

 private:
  std::size_t otherAt_ = 0, otherRun_ = 0;
};

std::string readAll(const std::string& stream, std::size_t first, std::size_t piece) {
  OggPageReader reader;
  Recording r;
  std::size_t at = 0;
  const auto take = [&](std::size_t n) {
    reader.feed(bytesOf(stream.substr(at, n)), r);
    at += n;
    if (reader.fed() != at) r.events += "WRONG COUNT ";
  };
  take(std::min(first, stream.size()));
  while (at < stream.size()) take(std::min(piece, stream.size() - at));
  reader.finish(r);
  r.flushOther();
  if (r.bytes != stream) r.events += "BYTES LOST OR CHANGED";
  return r.events;
}

// A chained stream: bytes before it, a Vorbis-like logical stream (identification on its
// beginning page, a comment packet that spans two pages, a third header packet), its
// audio, a page that fails its check, a page from which "OggS" was lost, the last page,
// then a second logical stream with its headers and audio, and a page cut short.
struct Fixture {
  std::string stream;
  std::string expected;
};
Fixture chainedStream() {
  const std::string comment = "\x03vorbis" + std::string(300, 'c');
  std::vector<unsigned char> commentLacing = lacing(comment.size());  // 255, 52
  Fixture f;
  std::string& s = f.stream;
  s += "junk before";                                                          // 0..11
  s += oggPage(2, 0, 7, 0, lacing(7), "\x01vorbis");                           // 11
  // The comment packet's first 255 bytes end the page (no packet ends: no granule).
  s += oggPage(0, kOggNoGranule, 7, 1, {255}, comment.substr(0, 255));
  s += oggPage(1, 0, 7, 2, {static_cast<unsigned char>(comment.size() - 255), 5},
               comment.substr(255) + "\x05setu");
  s += oggPage(0, 4096, 7, 3, {100, 100}, std::string(200, 'a'));
  std::string broken = oggPage(0, 8192, 7, 4, {100}, std::string(100, 'b'));
  broken[60] ^= 1;
  s += broken;
  std::string noCapture = oggPage(0, 8192, 7, 5, {10}, std::string(10, 'x'));
  noCapture[0] = 'o';
  s += noCapture;
  s += oggPage(4, 9000, 7, 6, {10}, std::string(10, 'z'));
  s += oggPage(2, 0, 9, 0, lacing(8), "OpusHead");
  s += oggPage(0, 0, 9, 1, lacing(12), std::string("OpusTags\0\0\0\0", 12));
  s += oggPage(0, 960, 9, 2, {50}, std::string(50, 'o'));
  s += oggPage(0, 1920, 9, 3, {50}, std::string(50, 'p')).substr(0, 40);
  return f;
}

const char kChainedEvents[] =
    "other@0 11\n"
    "page@11 s7 #0 bos header group g0\n"
    "  packet s7 0: \x01vorbis (7)\n"
    "page@46 s7 #1 header g-\n"
    "page@329 s7 #2 cont header g0\n"
    "  packet s7 1: \x03vorbisccccc (307)\n"
    "  packet s7 2: \x05setu (5)\n"
    "page@415 s7 #3 g4096\n"
    "other@644 166\n"
    "page@810 s7 #6 eos g9000\n"
    "page@848 s9 #0 bos header group g0\n"
    "  packet s9 0: OpusHead (8)\n"
    "page@884 s9 #1 header g0\n"
    "  packet s9 1: OpusTags\0\0\0\0 (12)\n"
    "page@924 s9 #2 g960\n"
    "other@1002 40\n";

// Whatever the pieces the stream comes in, the reader gives the same pages, packets and
// other bytes, and hands over every byte once, in order.
TEST(OggPageReader, SameEventsWhereverTheStreamIsCut) {
  const Fixture f = chainedStream();
  const std::string expected(kChainedEvents, sizeof kChainedEvents - 1);
  EXPECT_EQ(expected, readAll(f.stream, f.stream.size(), 1));
  for (std::size_t cut = 0; cut <= f.stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    ASSERT_EQ(expected, readAll(f.stream, cut, f.stream.size()));
  }
  for (std::size_t piece : {1u, 2u, 3u, 5u, 27u, 100u}) {
    SCOPED_TRACE(piece);
    EXPECT_EQ(expected, readAll(f.stream, piece, piece));
  }
}

// Packets stop when the visitor wants no more, and at a missing page of the stream.
TEST(OggPageReader, HeaderPacketsStopWhenNotWantedOrAPageIsMissing) {
  {
    OggPageReader reader;
    Recording r;
    r.wantAll = false;
    const std::string s = oggPage(2, 0, 1, 0, {1, 1}, "ab") + oggPage(0, 0, 1, 1, {1}, "c");
    reader.feed(bytesOf(s), r);
    EXPECT_EQ("page@0 s1 #0 bos header group g0\n  packet s1 0: a (1)\npage@31 s1 #1 header g0\n", r.events);
  }
  {
    OggPageReader reader;
    Recording r;
    const std::string s = oggPage(2, 0, 1, 0, {1}, "a") + oggPage(0, 0, 1, 2, {1}, "c");
    reader.feed(bytesOf(s), r);
    EXPECT_EQ("page@0 s1 #0 bos header group g0\n  packet s1 0: a (1)\npage@29 s1 #2 header g0\n", r.events);
  }
}

// Two beginning pages in a row are one group (a multiplexed stream); a packet longer
// than kOggPacketMost is given cut; pages of a stream that began before the reader
// started are no header pages.
TEST(OggPageReader, GroupsLongPacketsAndStreamsJoinedLate) {
  OggPageReader reader;
  Recording r;
  std::string big(kOggPacketMost + 10, 'x');
  big.replace(0, 8, "OpusTags");
  std::string s = oggPage(0, 500, 3, 40, {1}, "m");
  s += oggPage(2, 0, 1, 0, {1}, "a") + oggPage(2, 0, 2, 0, {1}, "b");
  std::size_t at = 0;
  for (std::uint32_t seq = 1; at < big.size(); ++seq) {
    const std::size_t n = std::min<std::size_t>(255 * 255, big.size() - at);
    std::vector<unsigned char> lace(n / 255, 255);
    if (n % 255 != 0 || n < 255 * 255) lace.push_back(static_cast<unsigned char>(n % 255));
    s += oggPage(at == 0 ? 0 : 1, at + n == big.size() ? 0 : kOggNoGranule, 1, seq, lace, big.substr(at, n));
    at += n;
  }
  reader.feed(bytesOf(s), r);
  EXPECT_EQ(
      "page@0 s3 #40 g500\n"
      "page@29 s1 #0 bos header group g0\n  packet s1 0: a (1)\n"
      "page@58 s2 #0 bos header g0\n  packet s2 0: b (1)\n"
      "page@87 s1 #1 header g-\n"
      "page@65394 s1 #2 cont header g0\n"
      "  packet s1 1: OpusTagsxxxx (65536 cut)\n",
      r.events);
}

TEST(OggCrc, KnownValues) {
  EXPECT_EQ(0x89A1897Fu, oggCrc(bytesOf("123456789")));
  EXPECT_EQ(0u, oggCrc({}));
  // A page made by an encoder: its CRC field holds the CRC of the page with the field zeroed.
  const std::string page = oggPage(2, 0, 0x1234, 0, lacing(8), "OpusHead");
  std::string zeroed = page;
  for (int i = 22; i < 26; ++i) zeroed[static_cast<std::size_t>(i)] = 0;
  const std::uint32_t crc = oggCrc(bytesOf(zeroed));
  EXPECT_EQ(std::string({static_cast<char>(crc), static_cast<char>(crc >> 8), static_cast<char>(crc >> 16),
                         static_cast<char>(crc >> 24)}),
            page.substr(22, 4));
}

struct CommentCase {
  const char* what;
  std::string packet;
  bool comment;
  const char* artist;  // nullptr: none
  const char* title;
};

TEST(ReadOggComments, Table) {
  using testsupport::vorbisComment;
  const std::string opus = "OpusTags" + vorbisComment("libopus", {"TITLE=Deux", "ARTIST=Duo"}).substr(0);
  std::string cutOff = vorbisComment("v", {"ARTIST=Alpha", "TITLE=One"});
  cutOff.resize(cutOff.size() - 2);
  const CommentCase cases[] = {
      // what                            packet                                                     comment artist    title
      {"vorbis", "\x03vorbis" + vorbisComment("Xiph", {"ARTIST=Alpha", "TITLE=One"}) + "\x01", true, "Alpha", "One"},
      {"opus", opus, true, "Duo", "Deux"},
      {"any case, first field wins", "\x03vorbis" + vorbisComment("", {"Artist=A", "artist=B", "tItLe=T"}), true, "A", "T"},
      {"title alone, UTF-8 kept", "\x03vorbis" + vorbisComment("", {"TITLE=Été", "GENRE=x"}), true, nullptr, "Été"},
      {"no such fields", "\x03vorbis" + vorbisComment("", {"ARTISTS=x", "NOEQUALS", "=v"}), true, nullptr, nullptr},
      {"a field cut off", "\x03vorbis" + cutOff, true, "Alpha", nullptr},
      {"count beyond the packet", "\x03vorbis" + vorbisComment("", {}).substr(0, 8) + "\xff\xff\xff\x7f", true, nullptr, nullptr},
      {"vendor beyond the packet", std::string("OpusTags\xff\0\0\0", 12), true, nullptr, nullptr},
      {"identification header", "\x01vorbis" + std::string(23, '\0'), false, nullptr, nullptr},
      {"setup header", "\x05vorbis", false, nullptr, nullptr},
      {"too short", "OpusTag", false, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<OggComments> got = readOggComments(bytesOf(c.packet));
    ASSERT_EQ(c.comment, got.has_value());
    if (!got) continue;
    EXPECT_EQ(c.artist != nullptr, got->artist.has_value());
    if (c.artist && got->artist) {
      EXPECT_EQ(c.artist, *got->artist);
    }
    EXPECT_EQ(c.title != nullptr, got->title.has_value());
    if (c.title && got->title) {
      EXPECT_EQ(c.title, *got->title);
    }
  }
}

}  // namespace
