// Where song cuts fall, end to end: moved by splitoffset, and to the quietest stretch
// near them with splitsilence (the MP3 decoded by the program's decoder module), the
// files joined always the stream byte for byte.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "recording/splitcut.h"
#include "tests/e2e/recorder.h"
#include "tests/support/mp3_audio.h"
#include "tests/support/station_process.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using testsupport::StationProcess;

const std::string kStation = "Tunro Test Station";

// Why the Windows program does no silence search.
constexpr const char* kNoDecoder =
    "there is no MP3 decoder (no libmpg123): splitsilence is refused at start-up, as "
    "SplitSilence.RefusedWithoutADecoder checks";

std::string urlLine(const StationProcess& station) { return "url = \"" + station.url() + "\""; }

std::uint64_t frameAfter(std::uint64_t at) {
  return (at + kStationFrameSize - 1) / kStationFrameSize * kStationFrameSize;
}

bool waitForFiles(const Recorder& rec, std::size_t count, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (rec.files().size() < count) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Three songs of three blocks of 8192 bytes (the title changes at 8192, 4 x 8192 and 7 x
// 8192), then the station closes at 10 x 8192: each cut moved by the offset, 16 bytes a
// millisecond by the station's frame headers (or icy-br where there are none), on the
// next frame with cutonframes. The last song gets all its audio when the connection is
// lost, even what was held back (with cutonframes up to its last whole frame, at the stop).
TEST(SplitOffset, MovesEveryCut) {
  const std::uint64_t m = 8192;
  struct Case {
    const char* what;
    std::vector<std::string> config;
    std::vector<std::string> station;
    std::int64_t shift;  // bytes
    bool frames;
    bool tagged;
  };
  const Case cases[] = {
      {"later by 480 ms", {"splitoffset = 480"}, {}, 7680, false, true},
      {"earlier by 480 ms", {"splitoffset = -480"}, {}, -7680, false, true},
      {"later by 100 ms, on frames", {"splitoffset = 100", "cutonframes = 1"}, {}, 1600, true, true},
      {"earlier by a second, on frames", {"splitoffset = -1000", "cutonframes = 1"}, {}, -16000, true, true},
      // 64 kbit/s: 8 bytes a millisecond. An unknown type is recorded as mp3, untagged.
      {"by icy-br without frames", {"splitoffset = 480"}, {"--content-type", "audio/x-unknown", "--br", "64"},
       3840, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = threeSongScript(static_cast<int>(m));
    args.insert(args.end(), c.station.begin(), c.station.end());
    StationProcess station(args);
    std::vector<std::string> config = c.config;
    config.push_back(urlLine(station));
    Recorder rec(config);
    rec.start();
    ASSERT_TRUE(station.waitFor(120s).has_value()) << station.log();
    ASSERT_TRUE(waitForFiles(rec, 3, 30s)) << rec.log();
    ASSERT_TRUE(rec.waitForLog("Reconnecting to ", 30s)) << rec.log();
    EXPECT_TRUE(rec.stop().exitedWith(0));

    const auto cutAt = [&](std::uint64_t point) {
      const auto moved = static_cast<std::uint64_t>(static_cast<std::int64_t>(point) + c.shift);
      return c.frames ? frameAfter(moved) : moved;
    };
    const std::uint64_t cut1 = cutAt(4 * m), cut2 = cutAt(7 * m);
    const auto files = rec.files();
    ASSERT_EQ(3u, files.size()) << rec.log();
    // The first song starts at its title: nothing was held before it to move into.
    EXPECT_TRUE(sameBytes(audio(m, cut1) + (c.tagged ? id3Tag("One", "Alpha", kStation) : ""),
                          files.at("Alpha - One.mp3")));
    EXPECT_TRUE(sameBytes(audio(cut1, cut2) + (c.tagged ? id3Tag("Two", "Beta", kStation) : ""),
                          files.at("Beta - Two.mp3")));
    const std::uint64_t end = c.frames ? 10 * m / kStationFrameSize * kStationFrameSize : 10 * m;
    EXPECT_TRUE(sameBytes(audio(cut2, end), files.at("Gamma - Three.mp3")));
  }
}

// A stop while audio is held back writes it: the station sends 100000 bytes and waits,
// the song on disk stays 2 s (32000 bytes) behind, and the stop writes the rest of it.
TEST(SplitOffset, AStopWritesTheHeldAudio) {
  const std::uint64_t m = 16000, sent = 100000;
  StationProcess station({"--connections", "1", "--metaint", "16000", "--title", "4", "Alpha - One", "--title",
                          "1000", "Beta - Two", "--stall-after", std::to_string(sent), "60"});
  Recorder rec({urlLine(station), "splitoffset = -2000"});
  rec.start();
  const std::uint64_t cut = 5 * m - 32000;
  const std::string beta = rec.recDir() + "Beta - Two.mp3";
  ASSERT_TRUE(waitForSize(beta, sent - 32000 - cut, 30s)) << rec.log();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sent - 32000 - cut, fs::file_size(beta));  // held back, and no more to come
  EXPECT_TRUE(rec.stop().exitedWith(0));
  const auto files = rec.files();
  ASSERT_EQ(2u, files.size()) << rec.log();
  EXPECT_TRUE(sameBytes(audio(m, cut) + id3Tag("One", "Alpha", kStation), files.at("Alpha - One.mp3")));
  EXPECT_TRUE(sameBytes(audio(cut, sent), files.at("Beta - Two.mp3")));
}

std::span<const unsigned char> bytesOf(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// The silence search on real MP3 audio (lame's, 16000 bytes a second, frames of 1152
// samples): a tone with one gap of 0.4 s of silence, served by the station with the
// title changing at 3 s and 6 s (metaint 48000); the song cut at 6 s is looked for within
// the window. The cut falls on a frame boundary in the gap: the decoded frames around it
// are silent, the first song's file ends in silence and the second begins in it; the
// files joined are the stream.
TEST(SplitSilence, CutsInTheGap) {
  SKIP_FOR_WINDOWS(kNoDecoder);
  constexpr std::size_t kMetaint = 48000;
  struct Case {
    const char* what;
    double gapAt;  // seconds of the stream
    std::vector<std::string> config;
  };
  const Case cases[] = {
      {"a gap after the title change", 6.8, {"splitsilence = 2000"}},
      {"a gap before it", 4.8, {"splitsilence = 2000"}},
      {"a gap within the window of the moved cut", 7.8, {"splitoffset = 1500", "splitsilence = 500"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::ScratchDir dir("silence");
    const std::string mp3 = testsupport::makeMp3({{c.gapAt, 0.5}, {0.4, 0}, {10 - c.gapAt, 0.5}});
    ASSERT_GT(mp3.size(), 3 * kMetaint);
    testsupport::writeFile(dir.file("audio.mp3"), mp3);
    StationProcess station({"--audio-file", dir.file("audio.mp3"), "--connections", "1", "--metaint",
                            std::to_string(kMetaint), "--title", "1", "Alpha - One", "--title", "1", "Beta - Two",
                            "--script-end", "close"});
    std::vector<std::string> config = c.config;
    config.push_back(urlLine(station));
    Recorder rec(config);
    rec.start();
    ASSERT_TRUE(station.waitFor(120s).has_value()) << station.log();
    ASSERT_TRUE(waitForFiles(rec, 2, 30s)) << rec.log();
    ASSERT_TRUE(rec.waitForLog("Reconnecting to ", 30s)) << rec.log();
    EXPECT_TRUE(rec.stop().exitedWith(0));

    const auto files = rec.files();
    ASSERT_EQ(2u, files.size()) << rec.log();
    const std::string tag = id3Tag("One", "Alpha", kStation);
    const std::string& alpha = files.at("Alpha - One.mp3");
    ASSERT_GT(alpha.size(), tag.size());
    ASSERT_EQ(tag, alpha.substr(alpha.size() - tag.size()));
    const std::size_t cut = kMetaint + alpha.size() - tag.size();
    EXPECT_TRUE(sameBytes(mp3.substr(kMetaint, cut - kMetaint) + tag, alpha));
    EXPECT_TRUE(sameBytes(mp3.substr(cut, 3 * kMetaint - cut), files.at("Beta - Two.mp3")));

    // On a frame boundary, the frames on either side of it silent.
    const std::vector<HeldFrame> frames = heldFrames(FrameKind::Mpeg, bytesOf(mp3));
    const auto frame = std::find_if(frames.begin(), frames.end(), [&](const HeldFrame& f) { return f.at == cut; });
    ASSERT_NE(frames.end(), frame) << "cut at " << cut << ", not on a frame";
    const std::size_t k = static_cast<std::size_t>(frame - frames.begin());
    const std::vector<std::int16_t> pcm = testsupport::decodeMp3(mp3, dir.file("whole.mp3"));
    EXPECT_EQ(0.0, testsupport::meanSquare(pcm, 1152 * (k - 2), 1152 * (k + 2))) << "frame " << k;
    // The files as a listener plays them: the first ends in silence, the second begins in
    // it.
    const std::vector<std::int16_t> first = testsupport::decodeMp3(alpha, dir.file("alpha.mp3"));
    ASSERT_GT(first.size(), 2304u);
    EXPECT_EQ(0.0, testsupport::meanSquare(first, first.size() - 2304, first.size()));
    const std::vector<std::int16_t> second = testsupport::decodeMp3(files.at("Beta - Two.mp3"), dir.file("beta.mp3"));
    EXPECT_EQ(0.0, testsupport::meanSquare(second, 0, 1152));
    EXPECT_GT(testsupport::meanSquare(second, 1152 * 20, 1152 * 30), 0.05);  // the tone after the gap
  }
}

// AAC (ADTS frames) is not searched: the log says so once, and the cuts fall as with
// cutonframes (here, no ADTS frame in the station's audio: at the title changes).
TEST(SplitSilence, OtherKindsCutAsOnFrames) {
  SKIP_FOR_WINDOWS(kNoDecoder);
  const std::uint64_t m = 8192;
  std::vector<std::string> args = threeSongScript(static_cast<int>(m));
  args.insert(args.end(), {"--content-type", "audio/aacp"});
  StationProcess station(args);
  Recorder rec({urlLine(station), "splitsilence = 1000"});
  rec.start();
  ASSERT_TRUE(station.waitFor(120s).has_value()) << station.log();
  ASSERT_TRUE(waitForFiles(rec, 3, 30s)) << rec.log();
  ASSERT_TRUE(rec.waitForLog("Reconnecting to ", 30s)) << rec.log();
  EXPECT_TRUE(rec.stop().exitedWith(0));
  const auto files = rec.files();
  ASSERT_EQ(3u, files.size()) << rec.log();
  EXPECT_TRUE(sameBytes(audio(m, 4 * m), files.at("Alpha - One.aac")));
  EXPECT_TRUE(sameBytes(audio(4 * m, 7 * m), files.at("Beta - Two.aac")));
  EXPECT_TRUE(sameBytes(audio(7 * m, 10 * m), files.at("Gamma - Three.aac")));
  const std::string note = "No silence search in this stream (audio/aacp): song cuts fall as with cutonframes.\n";
  const std::string log = rec.log();
  const std::size_t first = log.find(note);
  EXPECT_NE(std::string::npos, first) << log;
  EXPECT_EQ(std::string::npos, log.find(note, first + 1)) << log;
}

std::string mapsOf(pid_t pid) { return testsupport::readFile("/proc/" + std::to_string(pid) + "/maps"); }

// Only the silence search maps the decoder: a recording with splitsilence 0 (its cuts
// moved or not) maps neither the module nor libmpg123; one that searches does.
TEST(SplitSilence, OnlyTheSearchMapsTheDecoder) {
  SKIP_FOR_WINDOWS(kNoDecoder);
  const std::pair<const char*, bool> cases[] = {{"splitoffset = 0", false}, {"splitoffset = -500", false},
                                                {"splitsilence = 1000", true}};
  for (const auto& [line, mapped] : cases) {
    SCOPED_TRACE(line);
    StationProcess station(kThreeSongs);
    Recorder rec({urlLine(station), line});
    rec.start();
    ASSERT_TRUE(station.waitFor(120s).has_value()) << station.log();
    ASSERT_TRUE(waitForFiles(rec, 3, 30s)) << rec.log();
    ASSERT_TRUE(rec.waitForLog("Reconnecting to ", 30s)) << rec.log();
    const std::string maps = mapsOf(rec.process().pid());
    ASSERT_NE(std::string::npos, maps.find("/tunro")) << "no map of a running program";
    EXPECT_EQ(mapped, maps.find("/tunro-mpg123.so\n") != std::string::npos) << maps;
    EXPECT_EQ(mapped, maps.find("/libmpg123.so") != std::string::npos) << maps;
    EXPECT_TRUE(rec.stop().exitedWith(0));
  }
}

// A program without its decoder module refuses splitsilence at start-up, and says where
// it looked; the Windows program, which has none, always refuses it.
TEST(SplitSilence, RefusedWithoutADecoder) {
  if (windowsProgram()) {
    Recorder rec({"url = \"http://127.0.0.1:9/\"", "splitsilence = 500"});
    rec.start();
    const auto status = rec.waitForExit(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exitedWith(1)) << status->describe();
    EXPECT_EQ("splitsilence needs an MP3 decoder, and there is none (Windows has no libmpg123): refused.\n",
              rec.process().stderrText());
    return;
  }
  const std::string installed = fs::path(TUNRO_TLS_MODULE_INSTALLED).parent_path().string();
  if (testsupport::fileExists(installed + "/tunro-mpg123.so"))
    GTEST_SKIP() << "a decoder module is installed in " << installed;
  testsupport::ScratchDir install("install");
  fs::create_directories(install.path() + "/bin");
  fs::copy_file(TUNRO_BIN, install.path() + "/bin/tunro");
  Recorder rec({"url = \"http://127.0.0.1:9/\"", "splitsilence = 500"});
  rec.start({}, {}, install.path() + "/bin/tunro");
  const auto status = rec.waitForExit(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exitedWith(1)) << status->describe();
  const std::string bin = fs::canonical(install.path()).string() + "/bin";
  const std::string err = rec.process().stderrText();
  EXPECT_EQ(0u, err.find("splitsilence needs an MP3 decoder, and there is none (no tunro-mpg123.so in " + bin + ", " +
                         bin + "/../"))
      << err;
  const std::string end = ", " + installed + "): refused.\n";
  EXPECT_TRUE(err.size() > end.size() && err.compare(err.size() - end.size(), end.size(), end) == 0) << err;
  EXPECT_EQ(1, std::count(err.begin(), err.end(), '\n')) << err;
}

}  // namespace
}  // namespace e2e
