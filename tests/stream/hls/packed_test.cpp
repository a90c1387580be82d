/*
 * PackedAudioReader is fed raw audio frames with ID3 tags before and between them. The transport
 * timestamp in the first tag sets the time of the first frame, and later times follow from the
 * number of samples. Frames, tags and times reach the visitor in stream order.
 */
#include "stream/hls/packed.h"

#include <gtest/gtest.h>

#include "stream/hls/id3reader.h"
#include "tests/support/hls_fixtures.h"

namespace {

using namespace hls;
using testsupport::bytesOf;
using testsupport::CollectingVisitor;

TEST(HlsPacked, TheTransportTimestampTimesTheFramesAndTheTitle) {
  // This start is 592 ticks below 2^33, so the times wrap inside the segment: two frames later it
  // is 4178 - 592 = 3586.
  const std::string tag = testsupport::id3Tag({testsupport::transportTimestamp(8589934000ull),
                                              testsupport::id3Frame("TIT2", testsupport::id3Text(3, "First"))});
  const std::string later = testsupport::id3Tag({testsupport::id3Frame("TIT2", testsupport::id3Text(3, "Second"))});
  std::string audio;
  for (int i = 0; i < 4; ++i) audio += testsupport::adtsFrame(250, static_cast<unsigned char>(i));
  // A frame is 257 bytes long, 7 of ADTS header and 250 of payload, so the second tag sits exactly
  // between two frames.
  const std::string segment = tag + audio.substr(0, 2 * 257) + later + audio.substr(2 * 257);
  for (const std::size_t piece : {std::size_t{1}, std::size_t{13}, segment.size()}) {
    SCOPED_TRACE(piece);
    PackedAudioReader reader;
    CollectingVisitor v;
    for (std::size_t at = 0; at < segment.size(); at += piece)
      reader.feed(bytesOf(std::string_view(segment).substr(at, piece)), v);
    reader.finish(v);
    EXPECT_EQ(audio, v.audio);
    ASSERT_EQ(4u, v.times.size());
    EXPECT_EQ(8589934000ull, v.times[0]);
    EXPECT_EQ((8589934000ull + 2 * 2089) % kTimestampModulo, v.times[2]);  // across the wrap
    ASSERT_EQ(2u, v.tags.size());
    EXPECT_EQ(tag, v.tags[0]);
    EXPECT_EQ(8589934000ull, v.tagTimes[0]);
    EXPECT_EQ(v.times[2], v.tagTimes[1]);  // at the frame after it
    EXPECT_EQ(AudioCodec::Aac, reader.codec());
  }
}

TEST(HlsPacked, MpegAudioWithGarbage) {
  const std::string tag = testsupport::id3Tag({testsupport::transportTimestamp(900)});
  const std::string audio = testsupport::mpegFrame(1) + testsupport::mpegFrame(2) + testsupport::mpegFrame(3);
  PackedAudioReader reader;
  CollectingVisitor v;
  // The four stray bytes begin like an MPEG audio header, so a sync pattern alone must not be
  // accepted as a frame.
  reader.feed(bytesOf(tag + "\xFF\xFBno" + audio), v);
  reader.finish(v);
  EXPECT_EQ(audio, v.audio);
  EXPECT_EQ(AudioCodec::Mpeg, reader.codec());
  EXPECT_EQ(900u, v.times[0]);
  EXPECT_EQ(900u + 2351, v.times[1]);  // 1152 samples at 44.1 kHz
  EXPECT_EQ(4u, reader.dropped());
}

}  // namespace
