#include "recording/splitcut.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/station_levels.h"
#include "tools/station_audio.h"

namespace {

// The station's frames are 384 bytes of 24 ms: 16000 bytes a second, 16 a millisecond.
constexpr double kStationRate = 16000;

std::vector<unsigned char> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }
std::vector<unsigned char> station(std::uint64_t from, std::size_t n) { return bytesOf(stationAudio(from, n)); }

std::vector<std::size_t> startsOf(const std::vector<HeldFrame>& frames) {
  std::vector<std::size_t> at;
  for (const HeldFrame& f : frames) at.push_back(f.at);
  return at;
}

// From the first confirmed header on, frame after frame; a frame that no header follows
// ends its run, and the next confirmed header starts another.
TEST(HeldFrames, FollowsTheFramesAndStartsAgainAfterABreak) {
  const std::vector<HeldFrame> plain = heldFrames(FrameKind::Mpeg, station(100, 2000));
  EXPECT_EQ((std::vector<std::size_t>{284, 668, 1052, 1436}), startsOf(plain));
  for (const HeldFrame& f : plain) {
    EXPECT_EQ(kStationFrameSize, f.length);
    EXPECT_DOUBLE_EQ(0.024, f.seconds);
    EXPECT_EQ(f.at != 284, f.joined);
  }
  EXPECT_DOUBLE_EQ(kStationRate, *framesByteRate(plain));

  // 1000 bytes from 0, five bytes of damage, then the stream again from offset 5000,
  // whose first header is 376 bytes in.
  std::vector<unsigned char> broken = station(0, 1000);
  for (unsigned char c : {1, 2, 3, 4, 5}) broken.push_back(c);
  const std::vector<unsigned char> rest = station(5000, 2000);
  broken.insert(broken.end(), rest.begin(), rest.end());
  const std::vector<HeldFrame> frames = heldFrames(FrameKind::Mpeg, broken);
  EXPECT_EQ((std::vector<std::size_t>{0, 384, 768, 1381, 1765, 2149, 2533}), startsOf(frames));
  EXPECT_FALSE(frames.at(3).joined);
  EXPECT_TRUE(frames.at(4).joined);

  EXPECT_TRUE(heldFrames(FrameKind::Adts, station(0, 4000)).empty());
  EXPECT_FALSE(framesByteRate({}).has_value());
}

TEST(SplitBytes, TimesAtARate) {
  EXPECT_EQ(7680, splitBytes(480, kStationRate));
  EXPECT_EQ(-7680, splitBytes(-480, kStationRate));
  EXPECT_EQ(0, splitBytes(0, kStationRate));
  EXPECT_EQ(5, splitBytes(1, 5400));  // 5.4 rounds to 5
  EXPECT_EQ(-6, splitBytes(-1, 5600));
  EXPECT_EQ(160000, splitBytes(10000, kStationRate));

  struct HoldCase {
    SplitTuning tuning;
    bool search;
    std::size_t bytes;
  };
  const HoldCase holds[] = {
      // tuning (offset, silence)   search  held back
      {{0, 2000},                   true,   32000},  // the window before the cut
      {{0, 2000},                   false,  0},      // no search, no window
      {{-500, 0},                   false,  8000},   // an earlier cut
      {{-500, 2000},                true,   40000},
      {{500, 2000},                 true,   24000},  // a later cut needs less of the window
      {{3000, 2000},                true,   0},
  };
  for (const HoldCase& c : holds) {
    SCOPED_TRACE(std::to_string(c.tuning.offsetMs) + " " + std::to_string(c.tuning.silenceMs));
    EXPECT_EQ(c.bytes, splitHoldBack(c.tuning, kStationRate, c.search));
  }
  EXPECT_EQ(0u, splitHoldBack({-500, 0}, 0, false));  // no rate, nothing to hold
}

// Ten frames of 100 bytes.
std::vector<HeldFrame> tenFrames() {
  std::vector<HeldFrame> frames;
  for (std::size_t i = 0; i < 10; ++i) frames.push_back({100 * i, 100, 0.01, i != 0});
  return frames;
}

TEST(QuietestBoundary, Table) {
  struct Case {
    const char* what;
    std::vector<double> levels;
    std::size_t from, to, target, stretch;
    std::optional<std::size_t> at;
  };
  const std::vector<double> one5 = {1, 1, 1, 1, 1, 0, 1, 1, 1, 1};
  const Case cases[] = {
      {"the quiet frame alone", one5, 0, 1000, 0, 0, 500},
      // A stretch of 200 bytes around a boundary touches the frames on both sides: the
      // two boundaries of frame 5 are as quiet, and the one nearer the target wins.
      {"tie: the boundary nearer the target", one5, 0, 1000, 0, 200, 500},
      {"tie, the other side", one5, 0, 1000, 1000, 200, 600},
      {"both sides quiet", {1, 1, 1, 1, 0, 0, 1, 1, 1, 1}, 0, 1000, 1000, 200, 500},
      {"all quiet: nearest the target", std::vector<double>(10, 0), 0, 1000, 730, 200, 700},
      {"all quiet, halfway: the earlier", std::vector<double>(10, 0), 0, 1000, 750, 200, 700},
      {"unknown levels count as loud", {-1, -1, 0.5, -1, -1, -1, -1, -1, -1, -1}, 0, 1000, 900, 0, 200},
      {"only within the range", {1, 1, 1, 1, 1, 1, 1, 1, 0, 1}, 100, 600, 350, 0, 300},
      {"missing levels count as loud", {1, 1, 1}, 0, 1000, 900, 0, 200},
      {"no frame in the range", one5, 950, 990, 960, 0, std::nullopt},
  };
  const std::vector<HeldFrame> frames = tenFrames();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.at, quietestBoundary(frames, c.levels, c.from, c.to, c.target, c.stretch));
  }
}

// Offsets without the search, in the station's audio held from its offset 0, the cut
// point at 8192.
TEST(DecideSplit, OffsetsAndFrames) {
  struct Case {
    const char* what;
    int offsetMs;
    std::optional<FrameKind> frames;
    std::size_t held;       // bytes of audio held
    std::size_t unwritten;  // where the held audio begins
    double rate;
    bool final;
    std::optional<std::size_t> at;  // none: more audio needed
  };
  constexpr auto kMpeg = FrameKind::Mpeg;
  const Case cases[] = {
      {"later: waits for the moved point", 480, std::nullopt, 15871, 0, kStationRate, false, std::nullopt},
      {"later: 7680 bytes on", 480, std::nullopt, 15872, 0, kStationRate, false, 15872},
      {"later, on frames: waits for the header's confirmation", 480, kMpeg, 16500, 0, kStationRate, false, std::nullopt},
      {"later, on frames: the next header", 480, kMpeg, 17000, 0, kStationRate, false, 16128},
      {"later, but the audio ends", 480, std::nullopt, 10000, 0, kStationRate, true, 10000},
      {"earlier: decided at once", -480, std::nullopt, 8192, 0, kStationRate, false, 512},
      {"earlier, on frames", -480, kMpeg, 8192, 0, kStationRate, false, 768},
      {"never before what is written", -480, std::nullopt, 8192, 4000, kStationRate, false, 4000},
      {"no rate: at the cut point", 480, std::nullopt, 8192, 0, 0, false, 8192},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<unsigned char> audio = station(0, c.held);
    SplitRequest r;
    r.audio = audio;
    r.unwritten = c.unwritten;
    r.cutPoint = 8192;
    r.tuning = {c.offsetMs, 0};
    r.bytesPerSecond = c.rate;
    r.frames = c.frames;
    r.frameBound = 8192;
    r.final = c.final;
    const SplitDecision d = decideSplit(r, nullptr);
    EXPECT_EQ(c.at.has_value(), d.decided);
    if (c.at && d.decided) {
      EXPECT_EQ(*c.at, d.at);
    }
  }
}

// The search, with the station's frames measured by their numbers. A boundary's stretch
// of 100 ms (1600 bytes) touches the three frames before it and the three from it, so a
// quiet run of the six frames 120 to 125 is cut at the start of frame 123, 47232.
TEST(DecideSplit, SearchesTheWindowForTheQuietestStretch) {
  struct Case {
    const char* what;
    SplitTuning tuning;
    std::size_t cutPoint, held;
    std::uint64_t quietFirst, quietLast;  // station frame numbers
    bool final;
    bool measures;                        // false: the decoder measures nothing
    std::optional<std::size_t> at;
  };
  const Case cases[] = {
      // The window of 1 s around frame 100's start needs 58081 bytes held.
      {"waits for the window", {0, 1000}, 38400, 58000, 120, 125, false, true, std::nullopt},
      {"quiet after the cut point", {0, 1000}, 38400, 60000, 120, 125, false, true, 47232},
      {"quiet before the cut point", {0, 1000}, 38400, 60000, 70, 75, false, true, 73 * 384},
      {"no quiet frame: nearest the cut point", {0, 1000}, 38400, 60000, 200, 205, false, true, 38400},
      {"the window around the moved cut", {500, 200}, 38400, 60000, 120, 125, false, true, 47232},
      // The first frames that a decoder is given are not trusted, however quiet.
      {"not in the decoder's warm-up", {0, 1000}, 3840, 30000, 0, 5, false, true, 3840},
      {"nothing measured: on the next frame", {0, 1000}, 38500, 60000, 120, 125, false, false, 38784},
      {"the audio ends: what is held", {0, 1000}, 38400, 50000, 120, 125, true, true, 47232},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<unsigned char> audio = station(0, c.held);
    SplitRequest r;
    r.audio = audio;
    r.cutPoint = c.cutPoint;
    r.tuning = c.tuning;
    r.bytesPerSecond = kStationRate;
    r.frames = FrameKind::Mpeg;
    r.frameBound = 8192;
    r.search = true;
    r.final = c.final;
    const FrameLevels none = [](std::span<const unsigned char>, std::size_t) {
      return std::optional<std::vector<double>>();
    };
    const SplitDecision d =
        decideSplit(r, c.measures ? testsupport::quietStationFrames(c.quietFirst, c.quietLast) : none);
    EXPECT_EQ(c.at.has_value(), d.decided);
    if (c.at && d.decided) {
      EXPECT_EQ(*c.at, d.at);
    }
  }
}

}  // namespace
