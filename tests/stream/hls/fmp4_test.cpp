/*
 * Checks the three layers that turn fMP4 into ADTS audio, on boxes built in memory. BoxReader
 * walks a run of boxes, readInitSegment takes the track, timescale and AAC configuration from an
 * init segment, and Fmp4Reader is built from that result and fed media segments in pieces of any
 * size. The reader hands each sample to the visitor as an ADTS frame with a 90 kHz time, and
 * finish() closes a segment before the next is fed. Error texts are compared word for word.
 */
#include "stream/hls/fmp4.h"

#include <gtest/gtest.h>

#include "tests/support/hls_fixtures.h"

namespace {

using namespace hls;
using testsupport::box;
using testsupport::bytesOf;
using testsupport::CollectingVisitor;

// AAC LC, 44100 Hz, stereo; and explicit HE-AAC (SBR) over the same core, mono.
const std::string kLc("\x12\x10", 2);
// The explicit length keeps the closing zero byte, which a plain C string would lose.
const std::string kHe("\x2B\x92\x08\x00", 4);

TEST(HlsBoxes, SizesPastTheEndAndSixtyFourBitSizes) {
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> types;  // the boxes read
    const char* error;               // nullptr: none
  };
  // A header takes 8 bytes, or 16 when the 32-bit size is 1 and a 64-bit size follows the type.
  // Sizes 7 and 15 are thus the largest that are too small.
  const Case cases[] = {
      {"two boxes", box("free", "ab") + box("skip", ""), {"free", "skip"}, nullptr},
      {"a 64-bit size", box("mdat", "xyz", true) + box("free", ""), {"mdat", "free"}, nullptr},
      {"size 0: to the end", testsupport::be32(0) + "mdat" + "rest", {"mdat"}, nullptr},
      {"past the end", box("free", "") + testsupport::be32(100) + "moof", {"free"}, "box moof runs past the end"},
      {"below its header", testsupport::be32(7) + "moof", {}, "box moof smaller than its header"},
      {"64-bit size past the end", testsupport::be32(1) + "mdat" + testsupport::be64(1ull << 62), {},
       "box mdat runs past the end"},
      {"64-bit size below its header", testsupport::be32(1) + "mdat" + testsupport::be64(15), {},
       "box mdat smaller than its header"},
      {"a header cut short", box("free", "") + std::string(2, '\0'), {"free"}, "box header cut short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BoxReader reader(bytesOf(c.bytes));
    // The type stands 4 bytes into a box in both header forms, since a 64-bit size comes after it.
    // Boxes read before a broken one still count.
    std::vector<std::string> types;
    while (const auto b = reader.next()) types.emplace_back(reinterpret_cast<const char*>(c.bytes.data()) + b->offset + 4, 4);
    EXPECT_EQ(c.types, types);
    // next() gives nothing both at a proper end and at a broken box; only failed() tells the two
    // apart.
    EXPECT_EQ(c.error != nullptr, reader.failed());
    if (c.error) {
      EXPECT_EQ(c.error, reader.error());
    }
  }
}

TEST(HlsFmp4, InitSegment) {
  std::string error;
  auto init = readInitSegment(bytesOf(testsupport::initSegment(7, 44100, kLc)), error);
  ASSERT_TRUE(init) << error;
  EXPECT_EQ(7u, init->trackId);
  EXPECT_EQ(44100u, init->timescale);
  EXPECT_EQ(2u, init->config.objectType);
  EXPECT_EQ(4u, init->config.samplingIndex);
  EXPECT_EQ(2u, init->config.channels);
  init = readInitSegment(bytesOf(testsupport::initSegment(1, 22050, kHe)), error);
  ASSERT_TRUE(init) << error;
  EXPECT_EQ(2u, init->config.objectType);  // the core of HE-AAC
  // Index 7 is 22050 Hz, the core's own rate, not the doubled rate that SBR puts out.
  EXPECT_EQ(7u, init->config.samplingIndex);
  struct Case {
    std::string bytes;
    const char* error;
  };
  // An ADTS header has room only for a sampling index and a small channel configuration, so a
  // configuration that needs more must be refused here, before any sample is read.
  const Case cases[] = {
      {testsupport::initSegment(1, 44100, kLc, "enca"), "SAMPLE-AES or CENC encryption is not supported"},
      {testsupport::initSegment(1, 44100, kLc, "Opus"), "audio codec Opus is not supported in fMP4 segments (only AAC)"},
      {testsupport::initSegment(1, 44100, std::string("\x12\x00", 2)),
       "AAC configuration with channel configuration 0, which ADTS cannot carry without a program config element"},
      {testsupport::initSegment(1, 44100, std::string("\x17\x88", 2)),
       "AAC configuration with an explicit sample rate, which ADTS cannot carry"},
      {box("ftyp", "iso5"), "init segment without a moov box"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_FALSE(readInitSegment(bytesOf(c.bytes), error));
    EXPECT_EQ(c.error, error);
  }
}

TEST(HlsFmp4, SamplesBecomeAdtsFramesWithTheirTimes) {
  std::string error;
  const auto init = readInitSegment(bytesOf(testsupport::initSegment(1, 44100, kLc)), error);
  ASSERT_TRUE(init) << error;
  const std::vector<std::string> samples{"\x21\x10 first", "second sample", std::string(300, 'x')};
  // The second fragment starts where the first ends: three samples of 1024 ticks after 441000.
  const std::string segment = box("styp", "msdh") + testsupport::fragment(1, 441000, samples) +
                              testsupport::fragment(1, 441000 + 3 * 1024, {"fourth"});
  std::string expected;
  for (const std::string& s : samples) expected += testsupport::adtsFrame(0, 0).substr(0, 7) + s;
  // Single bytes split every box header and every sample across calls, yet the frames and times
  // must not change.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{50}, segment.size()}) {
    SCOPED_TRACE(piece);
    Fmp4Reader reader(*init);
    CollectingVisitor v;
    for (std::size_t at = 0; at < segment.size(); at += piece)
      ASSERT_TRUE(reader.feed(bytesOf(std::string_view(segment).substr(at, piece)), v)) << reader.error();
    reader.finish();
    ASSERT_EQ(4u, v.frames.size());
    for (std::size_t i = 0; i < 3; ++i) {
      const std::string& f = v.frames[i];
      EXPECT_EQ(samples[i], f.substr(7));
      // The ADTS header carries the frame's length, so the expected one is built anew for each
      // sample's size.
      const std::string header = testsupport::adtsFrame(samples[i].size(), 0).substr(0, 7);
      EXPECT_EQ(header, f.substr(0, 7));
    }
    EXPECT_EQ(900000u, v.times[0]);  // 10 s
    // 1024 ticks are 1024 * 90000 / 44100 = 2089.79, rounded down.
    EXPECT_EQ(900000u + 2089, v.times[1]);
    // 3072 ticks give 6269, where three rounded steps of 2089 would give 6267: times must come
    // from the tick count, not from adding up rounded durations.
    EXPECT_EQ(900000u + 3 * 1024 * 90000 / 44100, v.times[3]);
  }
}

TEST(HlsFmp4, MalformedFragments) {
  std::string error;
  const auto init = readInitSegment(bytesOf(testsupport::initSegment(1, 44100, kLc)), error);
  ASSERT_TRUE(init);
  std::string liar = testsupport::fragment(1, 0, {"abc"});
  // The trun says 1000 samples where it holds one.
  const std::size_t count = liar.find("trun") + 8;
  // The count follows the type and 4 bytes of version and flags, hence the 8 above. Four bytes
  // replace four, so the box sizes stay true and only the count is wrong.
  liar.replace(count, 4, testsupport::be32(1000));
  Fmp4Reader reader(*init);
  CollectingVisitor v;
  EXPECT_FALSE(reader.feed(bytesOf(liar), v));
  EXPECT_EQ("trun holds fewer samples than it says", reader.error());
  // finish() also ends the failed segment: the same reader then takes new bytes and reports their
  // own error, not the old one.
  reader.finish();
  // Only the header is fed, so the size must be refused as soon as it is read, without waiting for
  // the payload.
  EXPECT_FALSE(reader.feed(bytesOf(testsupport::be32(0x7FFFFFFF) + "mdat"), v));
  EXPECT_EQ("box mdat larger than 16 MiB", reader.error());
}

}  // namespace
