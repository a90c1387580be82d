// Cue sheets: their text and quoting, the position counted from frame headers or bytes,
// and the sheet file rewritten by a rename, never through a link.
#include "recording/cuesheet.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/subprocess.h"
#include "tools/station_audio.h"

namespace {

using testsupport::readFile;

std::span<const unsigned char> bytes(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

TEST(CueSheetText, TracksQuotedAndTimed) {
  const std::vector<CueTrack> tracks = {
      cueTrack("Alpha - One", 0),
      cueTrack("Caf\xC3\xA9 \"Live\" - Cr\xC3\xA8me", 75 * 61 + 12),
      cueTrack("Station jingle", 75 * 60 * 120 + 74),
      cueTrack("Beta -", 75 * 60 * 130),
  };
  EXPECT_EQ("REM COMMENT \"Tunro/1.5\"\r\n"
            "TITLE \"Radio 'Test'\"\r\n"
            "FILE \"14-30.mp3\" MP3\r\n"
            "  TRACK 01 AUDIO\r\n    TITLE \"One\"\r\n    PERFORMER \"Alpha\"\r\n    INDEX 01 00:00:00\r\n"
            "  TRACK 02 AUDIO\r\n    TITLE \"Cr\xC3\xA8me\"\r\n    PERFORMER \"Caf\xC3\xA9 'Live'\"\r\n"
            "    INDEX 01 01:01:12\r\n"
            "  TRACK 03 AUDIO\r\n    TITLE \"Station jingle\"\r\n    INDEX 01 120:00:74\r\n"
            "  TRACK 04 AUDIO\r\n    TITLE \"Beta -\"\r\n    INDEX 01 130:00:00\r\n",
            cueSheetText("Radio \"Test\"", "14-30.mp3", "MP3", tracks));
  EXPECT_EQ("\"a'b c\"", cueQuoted("a\"b\\\r\n\x7f c"));
  EXPECT_EQ("WAVE", cueFileType("aac"));
  EXPECT_EQ("WAVE", cueFileType("ogg"));
  EXPECT_EQ("/rec/Monday/14-30.cue", cuePath("/rec/Monday/14-30.mp3"));
  EXPECT_EQ("/r.d/14.cue", cuePath("/r.d/14"));
  // No more tracks than a sheet can hold.
  const std::vector<CueTrack> many(kCueMaxTracks + 5, cueTrack("x", 0));
  const std::string text = cueSheetText("s", "f.mp3", "MP3", many);
  EXPECT_NE(std::string::npos, text.find("TRACK 99 AUDIO"));
  EXPECT_EQ(std::string::npos, text.find("TRACK 100"));
}

// The station's frames last 24 ms (1152 samples at 48 kHz), 1.8 sheet frames each. Fed
// from offset 8000 (inside frame 20), the first frame counted is frame 21; a position
// counts every frame begun before it.
std::uint64_t stationPosition(std::uint64_t from, std::uint64_t to) {
  const std::uint64_t first = (from + kStationFrameSize - 1) / kStationFrameSize;
  const std::uint64_t begun = (to + kStationFrameSize - 1) / kStationFrameSize;
  return begun > first ? (begun - first) * 18 / 10 : 0;
}

TEST(AudioClock, MpegFramesCountedHoweverTheBytesAreCut) {
  const std::uint64_t from = 8000;
  const std::vector<std::uint64_t> stops = {8100, 8500, 16000, 24000, 40001, 200000};
  for (const std::size_t piece : {1u, 3u, 383u, 384u, 385u, 4096u, 16384u}) {
    SCOPED_TRACE(piece);
    AudioClock clock(FrameKind::Mpeg, 64);  // a wrong icy-br: the frames decide
    std::uint64_t at = from;
    for (const std::uint64_t stop : stops) {
      while (at < stop) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece, stop - at));
        clock.feed(bytes(stationAudio(at, n)));
        at += n;
      }
      // The first frame counts once the header of the next one confirms it.
      const bool confirmed = stop >= 8448 + 4;
      EXPECT_EQ(confirmed ? stationPosition(from, stop) : 0u, clock.position()) << stop;
    }
  }
}

TEST(AudioClock, LostFramesAreSearchedAgain) {
  // A frame cut short (a lost connection), then the stream from elsewhere: the junk
  // lasts no time, counting goes on from the next frame.
  AudioClock clock(FrameKind::Mpeg, 128);
  clock.feed(bytes(stationAudio(0, 3840)));               // 10 frames
  clock.feed(bytes(stationAudio(3840, 100)));             // the start of frame 10
  clock.feed(bytes(stationAudio(50000, 3840)));           // from inside frame 130
  // Frames 0..10 (the cut one counted at its header; the next 284 bytes are taken as its
  // rest), then 131..140, begun before the end.
  EXPECT_EQ((11u + 10u) * 18 / 10, clock.position());
}

// ADTS frames of `blocks` raw data blocks at 44.1 kHz, `length` bytes each.
std::string adtsFrames(int count, int blocks, std::size_t length) {
  std::string frame(length, '\0');
  const unsigned char header[7] = {0xFF, 0xF1, 0x50, static_cast<unsigned char>(0x80 | (length >> 11)),
                                   static_cast<unsigned char>(length >> 3),
                                   static_cast<unsigned char>((length & 7) << 5 | 0x1F),
                                   static_cast<unsigned char>(0xFC | (blocks - 1))};
  frame.replace(0, 7, reinterpret_cast<const char*>(header), 7);
  std::string all;
  for (int i = 0; i < count; ++i) all += frame;
  return all;
}

TEST(AudioClock, AdtsFramesAndBytes) {
  // 431 frames of 1024 samples at 44100 Hz: 10.0085 s, 750 sheet frames.
  AudioClock one(FrameKind::Adts, 0);
  one.feed(bytes(adtsFrames(431, 1, 371) + adtsFrames(1, 1, 371).substr(0, 5)));
  EXPECT_EQ(750u + 0u, one.position());  // the last header is incomplete: not yet begun
  AudioClock two(FrameKind::Adts, 0);
  two.feed(bytes(adtsFrames(100, 2, 600) + adtsFrames(2, 2, 600)));
  EXPECT_EQ(102u * 2048 * 75 / 44100, two.position());
  // No frames: bytes at icy-br (16000 bytes a second at 128 kbit/s); nothing without one.
  AudioClock byRate(std::nullopt, 128);
  byRate.feed(bytes(std::string(24000, 'x')));
  EXPECT_EQ(112u, byRate.position());
  EXPECT_EQ(std::nullopt, AudioClock(std::nullopt, 0).position());
  // Said to be MPEG audio, but no frame in 32 KiB: measured by its bytes from then on.
  AudioClock noFrames(FrameKind::Mpeg, 128);
  noFrames.feed(bytes(std::string(32767, 'x')));
  EXPECT_EQ(0u, noFrames.position());  // 24 KiB given up, the rest still looked at
  noFrames.feed(bytes(std::string(4, 'x')));
  EXPECT_EQ(32771u * 600 / 128000, noFrames.position());
  noFrames.feed(bytes(stationAudio(0, 16000)));
  EXPECT_EQ(48771u * 600 / 128000, noFrames.position());
}

class CueSheetFile : public ::testing::Test {
 protected:
  testsupport::ScratchDir dir_{"cue"};
  std::string audio() const { return dir_.file("14-30.mp3"); }
  std::string sheet() const { return dir_.file("14-30.cue"); }
};

TEST_F(CueSheetFile, RewrittenAtEachNewTitle) {
  CueSheet cue;
  cue.title("Before - Start", 0);  // heard before the file: its first track
  cue.begin(audio(), false, FrameKind::Mpeg, 128, "Radio", "mp3", 1000);
  EXPECT_EQ(cueSheetText("Radio", "14-30.mp3", "MP3", {cueTrack("Before - Start", 0)}), readFile(sheet()));
  // At the same place: takes the first track's place.
  cue.title("Alpha - One", 1000);
  cue.audio(bytes(stationAudio(0, 16000)));
  cue.title("Alpha - One (radio edit)", 1001);  // the same song
  cue.title("Beta - Two", 1001);
  const std::vector<CueTrack> tracks = {cueTrack("Alpha - One", 0), cueTrack("Beta - Two", 75)};
  EXPECT_EQ(cueSheetText("Radio", "14-30.mp3", "MP3", tracks), readFile(sheet()));
  EXPECT_FALSE(testsupport::fileExists(dir_.file(".14-30.cue.tmp")));
  // No file open: nothing written until the next one.
  cue.begin(std::nullopt, false, FrameKind::Mpeg, 128, "Radio", "mp3", 1002);
  cue.title("Gamma - Three", 1002);
  EXPECT_EQ(cueSheetText("Radio", "14-30.mp3", "MP3", tracks), readFile(sheet()));
}

TEST_F(CueSheetFile, AppendedFileStartsAtItsLength) {
  testsupport::writeFile(audio(), std::string(32000, 'x'));  // 2 s at 128 kbit/s
  CueSheet cue;
  cue.title("Alpha - One", 0);
  cue.begin(audio(), true, std::nullopt, 128, "Radio", "flac", 1000);
  cue.audio(bytes(std::string(16000, 'x')));
  cue.title("Beta - Two", 1001);
  EXPECT_EQ(cueSheetText("Radio", "14-30.mp3", "WAVE", {cueTrack("Alpha - One", 150), cueTrack("Beta - Two", 225)}),
            readFile(sheet()));
}

TEST_F(CueSheetFile, LinksAreNeverWrittenThrough) {
  const std::string target = dir_.file("target");
  testsupport::writeFile(target, "kept");
  // A leftover temporary file is replaced; a link in the sheet's place is refused.
  testsupport::writeFile(dir_.file(".14-30.cue.tmp"), "old");
  ASSERT_EQ(0, ::symlink(target.c_str(), sheet().c_str()));
  CueSheet cue;
  cue.title("Alpha - One", 0);
  testing::internal::CaptureStderr();
  cue.begin(audio(), false, FrameKind::Mpeg, 128, "Radio", "mp3", 1000);
  cue.title("Beta - Two", 1000);
  EXPECT_EQ("Refusing " + sheet() + ": it is a symbolic link.\n", testing::internal::GetCapturedStderr());
  EXPECT_EQ("kept", readFile(target));
  // A link as the temporary file is refused as well, and the sheet is written once it can be.
  ASSERT_EQ(0, ::unlink(sheet().c_str()));
  ASSERT_EQ(0, ::unlink(dir_.file(".14-30.cue.tmp").c_str()));
  ASSERT_EQ(0, ::symlink(target.c_str(), dir_.file(".14-30.cue.tmp").c_str()));
  testing::internal::CaptureStderr();
  cue.begin(audio(), false, FrameKind::Mpeg, 128, "Radio", "mp3", 1000);
  EXPECT_EQ("Refusing " + dir_.file(".14-30.cue.tmp") + ": it is a symbolic link.\n",
            testing::internal::GetCapturedStderr());
  EXPECT_EQ("kept", readFile(target));
  EXPECT_FALSE(testsupport::fileExists(sheet()));
}

}  // namespace
