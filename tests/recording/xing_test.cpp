// The frames of MPEG audio and the Info or Xing frame built from them.
#include "recording/xing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recording/frames.h"
#include "tools/station_audio.h"

namespace {

std::vector<unsigned char> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

std::uint32_t big32(const std::vector<unsigned char>& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) << 24 | static_cast<std::uint32_t>(b[at + 1]) << 16 |
         static_cast<std::uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

// A frame of MPEG-1 Layer III at 48 kHz, mono, of bitrate index `index`, its bytes after
// the header `fill`.
std::vector<unsigned char> frame(int index, unsigned char fill = 0x11) {
  const std::vector<unsigned char> header = {0xFF, 0xFB, static_cast<unsigned char>(index << 4 | 0x04), 0xC4};
  std::vector<unsigned char> f = header;
  f.resize(frameLength(FrameKind::Mpeg, header), fill);
  return f;
}

MpegFrameIndex scanned(const std::vector<unsigned char>& audio, std::size_t piece) {
  MpegFrameScanner scanner;
  for (std::size_t at = 0; at < audio.size(); at += piece)
    scanner.feed(std::span<const unsigned char>(audio).subspan(at, std::min(piece, audio.size() - at)));
  scanner.finish();
  return scanner.frames();
}

struct ScanCase {
  const char* what;
  std::uint64_t begin, end;  // station audio offsets
  std::uint64_t frames;      // whole frames in it
  std::uint64_t last;        // where the last whole one ends, from `begin`
};
const ScanCase kScanCases[] = {
    {"whole frames", 0, 384 * 10, 10, 384 * 10},
    {"cut in a frame at both ends", 100, 384 * 10 + 50, 9, 384 * 10 - 100},
    {"one frame, which no header confirms", 384, 768, 0, 0},
    {"a frame and a part", 0, 500, 1, 384},
    {"nothing whole", 10, 300, 0, 0},
};

// The test station's frames, however the audio is cut and however it comes in pieces.
TEST(MpegFrameScanner, CountsWholeFramesOfTheStationAudio) {
  for (const ScanCase& c : kScanCases) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
      SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(piece));
      const MpegFrameIndex index = scanned(bytesOf(stationAudio(c.begin, c.end - c.begin)), piece);
      EXPECT_EQ(c.frames, index.count());
      EXPECT_EQ(c.last, index.end());
      EXPECT_TRUE(index.sameBitrate());
    }
  }
}

// A gap in the middle (a frame cut short by a reconnection) is passed over, as a decoder
// resyncs: the frames after it count, their offsets as they lie.
TEST(MpegFrameScanner, ResyncsAfterAFrameCutShort) {
  std::vector<unsigned char> audio = bytesOf(stationAudio(0, 384 * 3 + 200));
  const std::string after = stationAudio(384 * 100, 384 * 4);
  audio.insert(audio.end(), after.begin(), after.end());
  const MpegFrameIndex index = scanned(audio, 1000);
  EXPECT_EQ(7u, index.count());
  EXPECT_EQ(audio.size(), index.end());
  EXPECT_EQ(384u * 3 + 200, index.offsetNear(3));
}

// Constant bitrate: an Info frame of the stream's own bitrate, with the frame count and
// the bytes of the whole; no seek table.
TEST(XingFrame, InfoFrameForOneBitrate) {
  const MpegFrameIndex index = scanned(bytesOf(stationAudio(100, 384 * 50)), 4096);
  const std::vector<unsigned char> info = xingFrame(index);
  ASSERT_EQ(384u, info.size());
  EXPECT_EQ((std::vector<unsigned char>{0xFF, 0xFB, 0x94, 0xC4}), std::vector<unsigned char>(info.begin(), info.begin() + 4));
  const std::size_t at = 4 + 17;  // mono MPEG-1: 17 bytes of side information
  EXPECT_EQ("Info", std::string(info.begin() + at, info.begin() + at + 4));
  EXPECT_EQ(3u, big32(info, at + 4));
  EXPECT_EQ(49u, big32(info, at + 8));
  EXPECT_EQ(384u + index.end(), big32(info, at + 12));
  EXPECT_EQ(frameLength(FrameKind::Mpeg, info), info.size());
}

// Variable bitrate: a Xing frame of the smallest bitrate that holds its fields, and the
// seek table from the frames' offsets in 256ths of the whole.
TEST(XingFrame, XingFrameWithSeekTableForManyBitrates) {
  std::vector<unsigned char> audio;
  MpegFrameIndex index;
  for (int i = 0; i < 100; ++i) {
    const std::vector<unsigned char> f = frame(i < 50 ? 1 : 14);  // 96 bytes, then 960
    index.add(audio.size(), f.size(), f);
    audio.insert(audio.end(), f.begin(), f.end());
  }
  EXPECT_FALSE(index.sameBitrate());
  EXPECT_EQ(100u, scanned(audio, 333).count());
  const std::vector<unsigned char> xing = xingFrame(index);
  ASSERT_EQ(144u, xing.size());  // 48 kbit/s: the first that holds 4 + 17 + 16 + 100 bytes
  EXPECT_EQ(0x30, xing[2] & 0xF0);
  const std::size_t at = 4 + 17;
  EXPECT_EQ("Xing", std::string(xing.begin() + at, xing.begin() + at + 4));
  EXPECT_EQ(7u, big32(xing, at + 4));
  EXPECT_EQ(100u, big32(xing, at + 8));
  const std::uint64_t total = 144 + audio.size();
  EXPECT_EQ(total, big32(xing, at + 12));
  const std::size_t toc = at + 16;
  EXPECT_EQ(144 * 256 / total, xing[toc]);
  EXPECT_EQ((144 + 50 * 96) * 256 / total, xing[toc + 50]);
  EXPECT_EQ((144 + 50 * 96 + 49 * 960) * 256 / total, xing[toc + 99]);
  for (int i = 1; i < 100; ++i) EXPECT_LE(xing[toc + i - 1], xing[toc + i]);
}

// The sample of offsets stays small however many frames, the nearest one before a frame
// answering for it.
TEST(MpegFrameIndex, KeepsASampleOfOffsets) {
  MpegFrameIndex index;
  const std::vector<unsigned char> f = frame(9);
  for (std::uint64_t i = 0; i < 100000; ++i) index.add(i * 384, 384, f);
  EXPECT_EQ(100000u, index.count());
  EXPECT_EQ(0u, index.offsetNear(0));
  const std::uint64_t near = index.offsetNear(54321);
  EXPECT_LE(near, 54321u * 384);
  EXPECT_GT(near, 54300u * 384);
}

TEST(XingFrame, NoneWithoutLayerThreeFrames) {
  EXPECT_TRUE(xingFrame(MpegFrameIndex{}).empty());
  MpegFrameIndex layer2;
  const std::vector<unsigned char> header = {0xFF, 0xFD, 0x94, 0xC4};
  layer2.add(0, frameLength(FrameKind::Mpeg, header), header);
  EXPECT_TRUE(xingFrame(layer2).empty());
}

TEST(Id3v2Length, Table) {
  const std::vector<unsigned char> tag = {'I', 'D', '3', 4, 0, 0, 0, 0, 1, 0x7F};
  EXPECT_EQ(10u + 255, id3v2Length(tag));
  std::vector<unsigned char> footer = tag;
  footer[5] = 0x10;
  EXPECT_EQ(10u + 255 + 10, id3v2Length(footer));
  std::vector<unsigned char> bad = tag;
  bad[8] = 0x80;
  EXPECT_EQ(0u, id3v2Length(bad));
  EXPECT_EQ(0u, id3v2Length(std::vector<unsigned char>{0xFF, 0xFB, 0x94, 0xC4}));
  EXPECT_EQ(0u, id3v2Length(std::vector<unsigned char>{'I', 'D', '3'}));
}

}  // namespace
