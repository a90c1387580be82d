/*
 * Transport stream segments are built packet by packet with TsSegment and run through TsDemuxer,
 * which hands audio frames, ID3 tags and their times to a visitor. The demuxer learns from the PAT
 * and PMT which packets carry audio, so without valid tables nothing comes out. Input may arrive
 * in pieces of any size, and finish ends a segment while the demuxer stays usable for the next.
 * Damaged input costs the frames it touches, not the rest.
 */
#include "stream/hls/mpegts.h"

#include <gtest/gtest.h>

#include "stream/hls/id3reader.h"
#include "tests/support/hls_fixtures.h"

namespace {

using namespace hls;
using testsupport::adtsFrame;
using testsupport::bytesOf;
using testsupport::CollectingVisitor;
using testsupport::TsSegment;

// Feeds `bytes` in pieces of `piece` (0: at once) and ends the segment.
CollectingVisitor demux(const std::string& bytes, std::size_t piece = 0, TsDemuxer* reuse = nullptr) {
  TsDemuxer own;
  // A caller passes its own demuxer to carry state from one segment to the next, or to read the
  // counters afterwards.
  TsDemuxer& d = reuse ? *reuse : own;
  CollectingVisitor v;
  if (piece == 0) piece = bytes.size();
  for (std::size_t at = 0; at < bytes.size(); at += piece) d.feed(bytesOf(std::string_view(bytes).substr(at, piece)), v);
  // A PES without a length ends at the next PES or at the end of the segment, so the last one
  // needs this call to come out.
  d.finish(v);
  return v;
}

// Three PES of two ADTS frames each, at 0, 4096 and 8192 samples (44.1 kHz); an ID3 PES.
struct Stream {
  std::string audio;
  TsSegment ts;
};
Stream stream(const std::string& title = "Singer - Song") {
  Stream s;
  s.ts.tables();
  const std::string tag = testsupport::id3Tag({testsupport::id3Frame("TIT2", testsupport::id3Text(3, title))});
  s.ts.pes(TsSegment::kId3Pid, tag, 95000);
  for (int p = 0; p < 3; ++p) {
    std::string payload;
    // The second argument runs from 0 to 5, a different one for each of the six frames.
    for (int f = 0; f < 2; ++f) payload += adtsFrame(300 + 10 * f, static_cast<unsigned char>(p * 2 + f));
    s.audio += payload;
    // Two frames are 2048 samples, and 2048 * 90000 / 44100 is 4179.6, rounded to 4180 ticks.
    s.ts.pes(TsSegment::kAudioPid, payload, 90000 + 4180 * p);
  }
  return s;
}

TEST(HlsTs, AudioFramesAndTheirTimestampsWhateverThePieces) {
  const Stream s = stream();
  // A packet has 188 bytes, so pieces of 187 and 189 move the cut through each place in a packet
  // in turn.
  for (const std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{187}, std::size_t{189}, std::size_t{1000}}) {
    SCOPED_TRACE(piece);
    const CollectingVisitor v = demux(s.ts.bytes(), piece);
    EXPECT_EQ(s.audio, v.audio);
    ASSERT_EQ(6u, v.times.size());
    // Each PES's PTS, and the frame after it 1024 samples later.
    EXPECT_EQ(90000u, v.times[0]);
    // 1024 * 90000 / 44100 is 2089.8, and the fraction is cut off.
    EXPECT_EQ(90000u + 2089, v.times[1]);
    EXPECT_EQ(94180u, v.times[2]);
    EXPECT_EQ(98360u + 2089, v.times[5]);
    ASSERT_EQ(1u, v.tags.size());
    EXPECT_EQ(95000u, v.tagTimes[0]);
    std::string error;
    const auto tag = readId3(bytesOf(v.tags[0]), error);
    ASSERT_TRUE(tag) << error;
    EXPECT_EQ("Singer - Song", id3Title(*tag));
  }
}

TEST(HlsTs, Faults) {
  const std::string frame = adtsFrame(200, 1), next = adtsFrame(200, 2), third = adtsFrame(200, 3);
  struct Case {
    const char* what;
    TsSegment ts;
    std::string audio;  // what must come out
  };
  std::vector<Case> cases;
  // The garbage holds 0x47, the sync byte, so one such byte alone must not be taken for the start
  // of a packet.
  cases.push_back({"garbage before and between packets",
                   TsSegment().raw("\x47junk\x47\x47").tables().raw(std::string(50, 'g')).pes(TsSegment::kAudioPid, frame + next, 0),
                   frame + next});
  cases.push_back({"a PES length too long: it ends at the next PES, the frame it cut dropped",
                   TsSegment().tables().pes(TsSegment::kAudioPid, frame + next.substr(0, 100), 0, 500)
                       .pes(TsSegment::kAudioPid, third + frame, 9000),
                   frame + third + frame});
  // The length is 100 bytes short, which cuts the end off the second frame. It is dropped, and
  // reading goes on with the next PES.
  cases.push_back({"a PES length too short: cut there",
                   TsSegment().tables().pes(TsSegment::kAudioPid, frame + next, 0, -100).pes(TsSegment::kAudioPid, third, 9000),
                   frame + third});
  cases.push_back({"unbounded PES (length 0)",
                   TsSegment().tables().pes(TsSegment::kAudioPid, frame, 0, 0, true).pes(TsSegment::kAudioPid, next, 0, 0, true),
                   frame + next});
  // The counter jumps between two PES whose frames are all whole, so all three come out.
  cases.push_back({"a packet lost: the frame it broke is dropped",
                   TsSegment().tables().pes(TsSegment::kAudioPid, frame, 0).skipCounter(TsSegment::kAudioPid)
                       .pes(TsSegment::kAudioPid, next + third, 4000),
                   frame + next + third});
  cases.push_back({"no PMT: nothing is audio", TsSegment().pes(TsSegment::kAudioPid, frame, 0), ""});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.audio, demux(c.ts.bytes()).audio);
    // Small pieces must give the same result, faults included.
    EXPECT_EQ(c.audio, demux(c.ts.bytes(), 7).audio);
  }
}

TEST(HlsTs, ABadSectionIsIgnoredAndAnotherCodecNamed) {
  TsSegment good;
  good.tables(0x81, false).pes(TsSegment::kAudioPid, "x", 0);  // AC-3
  TsDemuxer d;
  CollectingVisitor v;
  d.feed(bytesOf(good.bytes()), v);
  EXPECT_EQ(0x81u, d.unsupportedStreamType());
  EXPECT_FALSE(d.audioCodec());
  std::string broken = stream().ts.bytes();
  // The PMT is in the second packet, so this offset falls 10 bytes before that packet's end. With
  // the section ignored no audio stream is known, and the audio stays empty.
  broken[2 * 188 - 10] ^= 1;  // inside the PMT, at its packet's end: its CRC no longer holds
  TsDemuxer e;
  CollectingVisitor w;
  e.feed(bytesOf(broken), w);
  EXPECT_EQ(1u, e.counts().badSections);
  EXPECT_TRUE(w.audio.empty());
}

TEST(HlsTs, SegmentAfterSegmentOnOneDemuxer) {
  TsDemuxer d;
  const Stream a = stream("A"), b = stream("B");
  EXPECT_EQ(a.audio, demux(a.ts.bytes(), 0, &d).audio);
  EXPECT_EQ(b.audio, demux(b.ts.bytes(), 100, &d).audio);
  // Each segment comes from a new TsSegment, so its packet counters start afresh. That must not be
  // counted as lost packets.
  EXPECT_EQ(0u, d.counts().continuity);
}

TEST(HlsTs, MpegCrc) {
  // A PAT with its CRC checks to 0.
  const std::string pat = TsSegment().tables().bytes().substr(188 - 16, 16);  // the end of its packet
  EXPECT_EQ(0u, mpegCrc(bytesOf(pat)));
  // Without input the start value comes back, which shows that the result is not inverted at the
  // end.
  EXPECT_EQ(0xFFFFFFFFu, mpegCrc({}));
}

}  // namespace
