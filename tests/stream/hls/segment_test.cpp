/*
 * SegmentReader finds out the container from the first bytes of a segment and passes the data on
 * to the visitor as frames. Feeding and finishing repeat for each segment on the same reader.
 */
#include "stream/hls/segment.h"

#include <gtest/gtest.h>

#include "tests/support/hls_fixtures.h"

namespace {

using namespace hls;
using testsupport::bytesOf;
using testsupport::CollectingVisitor;

TEST(HlsSegment, EachKindToldByItsFirstBytes) {
  const std::string frame = testsupport::adtsFrame(100, 1) + testsupport::adtsFrame(100, 2);
  testsupport::TsSegment ts;
  ts.tables().pes(testsupport::TsSegment::kAudioPid, frame, 0);
  std::string error;
  // Fragments of fMP4 need the tables of an init segment, so the reader gets it when it is made.
  const auto init = readInitSegment(bytesOf(testsupport::initSegment(1, 44100, std::string("\x12\x10", 2))), error);
  ASSERT_TRUE(init) << error;
  struct Case {
    const char* what;
    std::string bytes;
    SegmentFormat format;
    std::size_t frames;
  };
  const Case cases[] = {
      {"TS", ts.bytes(), SegmentFormat::Ts, 2},
      {"packed with its tag", testsupport::id3Tag({testsupport::transportTimestamp(1)}) + frame, SegmentFormat::Packed, 2},
      {"packed without a tag", frame, SegmentFormat::Packed, 2},
      {"fMP4", testsupport::fragment(1, 0, {"a", "b", "c"}), SegmentFormat::Fmp4, 3},
  };
  SegmentReader reader(init);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CollectingVisitor v;
    // Five bytes at a time are too few for a TS packet, so the reader must hold back data until it
    // can tell the kind.
    for (std::size_t at = 0; at < c.bytes.size(); at += 5)
      ASSERT_TRUE(reader.feed(bytesOf(std::string_view(c.bytes).substr(at, 5)), v)) << reader.error();
    EXPECT_TRUE(reader.finish(v)) << reader.error();
    EXPECT_EQ(c.format, reader.format());
    EXPECT_EQ(c.frames, v.frames.size());
  }
  CollectingVisitor v;
  EXPECT_FALSE(reader.feed(bytesOf(std::string(400, 'x')), v));
  EXPECT_EQ("segment of an unknown kind (neither MPEG-TS, packed audio nor fMP4)", reader.error());
  EXPECT_FALSE(reader.finish(v));
  // The first finish ends the refused segment. The second finds nothing fed since then, hence the
  // other error.
  EXPECT_FALSE(reader.finish(v));
  EXPECT_EQ("empty segment", reader.error());
}

}  // namespace
