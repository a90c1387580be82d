// What collectors of songs ask for, end to end: title rules that skip, keep and rewrite
// titles; a size after which the run ends; the Info or Xing frame whose frame count
// players and taggers read (ffprobe and mutagen read it here); the ID3v1 comment that
// leaves no track number with id3v2.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sstream>

#include "recording/frames.h"
#include "tests/e2e/recorder.h"
#include "tests/support/mp3_audio.h"
#include "tests/support/station_process.h"

namespace e2e {
namespace {

using testsupport::StationProcess;

const std::string kStation = "Tunro Test Station";
constexpr const char* kPython = "/usr/bin/python3";  // Debian's, which has python3-mutagen
constexpr const char* kFfprobe = "/usr/bin/ffprobe";
constexpr std::uint64_t kM = 8192;

std::string line(const std::string& key, const std::string& value) { return key + " = \"" + value + "\""; }

void finish(StationProcess& station, Recorder& rec) {
  ASSERT_TRUE(station.waitFor(120s).has_value()) << station.log();
  ASSERT_TRUE(rec.waitForLog("Reconnecting to ", 30s)) << rec.log();
  EXPECT_TRUE(rec.stop().exitedWith(0));
}

// The ID3v1 tag with the comment cut to 28 bytes (id3v2 = 1).
std::string tracklessTag(const std::string& title, const std::string& artist) {
  return id3Tag(title, artist, kStation, true);
}

// Five titles: a rewritten song, an advertisement, a song, a jingle, a last song.
const std::vector<std::string> kFiveTitles = {
    "--connections", "1", "--metaint", "8192", "--title", "3", "Alpha - One (Radio Edit)", "--title", "2",
    "Advert - Buy now", "--title", "3", "Beta - Two", "--title", "2", "Station Jingle", "--title", "3",
    "Gamma - Three", "--script-end", "close"};

struct RulesCase {
  const char* what;
  const char* rules;
  // The songs recorded whole: file, its title and artist in the tag, its blocks.
  struct Song {
    const char* file;
    const char* title;
    const char* artist;
    std::uint64_t from, to;
  };
  std::vector<Song> whole;
  const char* last;          // the song playing at the end, from block 11 (none: not recorded)
  const char* logged;        // a line the log holds
};
const RulesCase kRulesCases[] = {
    {"skip and rewrite",
     "# advertisements and jingles\nskip ^advert\nskip jingle\nrewrite ^(.*?)\\s*\\(radio edit\\)$ => \\1\n",
     {{"Alpha - One.mp3", "One", "Alpha", 1, 4}, {"Beta - Two.mp3", "Two", "Beta", 6, 9}},
     "Gamma - Three.mp3",
     "Not recording `Advert - Buy now': skip rule at line 2 of rules.txt.\n"},
    {"rewrite and jingle",
     "rewrite ^(.*?)\\s*\\(radio edit\\)$ => \\1\nskip JINGLE\n",
     {{"Alpha - One.mp3", "One", "Alpha", 1, 4}, {"Advert - Buy now.mp3", "Buy now", "Advert", 4, 6},
      {"Beta - Two.mp3", "Two", "Beta", 6, 9}},
     "Gamma - Three.mp3",
     "Title `Alpha - One (Radio Edit)' rewritten as `Alpha - One' (line 1 of rules.txt).\n"},
    {"a wish list",
     "keep ^(beta|gamma) - \n",
     {{"Beta - Two.mp3", "Two", "Beta", 6, 9}},
     "Gamma - Three.mp3",
     "Not recording `Alpha - One (Radio Edit)': no keep rule of rules.txt matches it.\n"},
    {"a skip rule wins over a keep rule",
     "keep .\nskip ^gamma\n",
     {{"Alpha - One (Radio Edit).mp3", "One (Radio Edit)", "Alpha", 1, 4},
      {"Advert - Buy now.mp3", "Buy now", "Advert", 4, 6}, {"Beta - Two.mp3", "Two", "Beta", 6, 9},
      {"Station Jingle.mp3", "", "Station Jingle", 9, 11}},
     nullptr,
     "Not recording `Gamma - Three': skip rule at line 2 of rules.txt.\n"},
};

// A title that the rules do not record closes the song before it as usual, and its audio
// goes nowhere; the others are recorded byte for byte, named and tagged after the title
// as the rewrites left it.
TEST(TitleRules, SkipKeepAndRewriteDecideTheSongs) {
  for (const RulesCase& c : kRulesCases) {
    SCOPED_TRACE(c.what);
    StationProcess station(kFiveTitles);
    Recorder rec({line("url", station.url()), line("titlerules", "rules.txt")});
    testsupport::writeFile(rec.dir() + "/rules.txt", c.rules);
    rec.start();
    ASSERT_NO_FATAL_FAILURE(finish(station, rec));
    const auto files = rec.files();
    ASSERT_EQ(c.whole.size() + (c.last ? 1 : 0), files.size()) << rec.log();
    for (const auto& song : c.whole) {
      SCOPED_TRACE(song.file);
      ASSERT_EQ(1u, files.count(song.file)) << rec.log();
      EXPECT_TRUE(sameBytes(audio(song.from * kM, song.to * kM) + id3Tag(song.title, song.artist, kStation),
                            files.at(song.file)));
    }
    if (c.last) {
      const std::string& last = files.at(c.last);
      EXPECT_TRUE(sameBytes(audio(11 * kM, 11 * kM + last.size()), last));
    }
    EXPECT_NE(std::string::npos, rec.log().find(c.logged)) << rec.log();
  }
}

// A rule that takes too long is said once and left out; the recording goes on.
TEST(TitleRules, ASlowRuleIsLeftOutAndTheRecordingGoesOn) {
  const std::string endless = std::string(64, 'a') + "!";
  StationProcess station({"--connections", "1", "--metaint", "8192", "--title", "3", endless, "--title", "3",
                          "Beta - Two", "--title", "3", "Gamma - Three", "--script-end", "close"});
  Recorder rec({line("url", station.url()), line("titlerules", "rules.txt")});
  testsupport::writeFile(rec.dir() + "/rules.txt", "skip ^(a|aa)+$\nrewrite ^beta - (.*) => Bravo - \\1\n");
  rec.start();
  ASSERT_NO_FATAL_FAILURE(finish(station, rec));
  const auto files = rec.files();
  ASSERT_EQ(3u, files.size()) << rec.log();
  // A title without an artist's '-' is all artist in the tag.
  EXPECT_TRUE(sameBytes(audio(kM, 4 * kM) + id3Tag("", endless, kStation), files.at(endless + ".mp3")));
  EXPECT_TRUE(sameBytes(audio(4 * kM, 7 * kM) + id3Tag("Two", "Bravo", kStation), files.at("Bravo - Two.mp3")));
  const std::string said = "The rule at line 1 of rules.txt took longer than 200 ms on `" + endless +
                           "': left out from now on.\n";
  const std::string log = rec.log();
  ASSERT_NE(std::string::npos, log.find(said)) << log;
  EXPECT_EQ(log.find(said), log.rfind(said));  // once
}

// A pattern that does not compile ends the start-up, naming the file, the line and why.
TEST(TitleRules, ABadPatternEndsTheStartUp) {
  Recorder rec({line("url", "http://127.0.0.1:9/stream"), line("titlerules", "rules.txt")});
  testsupport::writeFile(rec.dir() + "/rules.txt", "skip fine\n\nrewrite (unclosed => \\1\n");
  rec.start();
  const auto status = rec.waitForExit(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exitedWith(1));
  EXPECT_EQ(0u, rec.process().stderrText().find("titlerules `rules.txt', line 3: ")) << rec.process().stderrText();
  EXPECT_TRUE(rec.files().empty());
}

// maxsize ends the run once the audio written to files reaches the size: status 0, the
// song playing closed as at timetostop (untagged), every byte recorded the station's.
TEST(MaxSize, EndsTheRunWhenTheRecordingsReachTheSize) {
  StationProcess station({"--metaint", "8192", "--title", "3", "Alpha - One", "--title", "3", "Beta - Two",
                          "--script-end", "repeat", "--total", "8000000"});
  Recorder rec({line("url", station.url()), line("maxsize", "40k"), line("usenumbers", "1")});
  rec.start();
  const auto status = rec.waitForExit(60s);
  ASSERT_TRUE(status.has_value()) << rec.log();
  EXPECT_TRUE(status->exitedWith(0));
  const std::string log = rec.log();
  const std::string said = "MaxSize reached (";
  const std::size_t at = log.find(said);
  ASSERT_NE(std::string::npos, at) << log;
  const std::uint64_t recorded = std::strtoull(log.c_str() + at + said.size(), nullptr, 10);
  EXPECT_NE(std::string::npos, log.find(std::to_string(recorded) + " bytes of audio recorded). Stopping Tunro.\n"));
  EXPECT_GE(recorded, 40960u);
  // At most one read past the size: a read takes up to 1 MiB once more than 64 KiB waits.
  EXPECT_LT(recorded, 40960u + (1u << 20));
  // The files joined, their tags aside, are the audio from the first title on.
  std::string joined;
  for (const auto& [name, content] : rec.files()) {
    const bool tagged = content.size() >= 128 && content.compare(content.size() - 128, 3, "TAG") == 0;
    joined += content.substr(0, content.size() - (tagged ? 128 : 0));
  }
  EXPECT_EQ(recorded, joined.size());
  EXPECT_TRUE(sameBytes(audio(kM, kM + joined.size()), joined));
}

// What mutagen and ffprobe read of an MP3 file: its length in seconds, its bitrate mode
// and whether any of its tags holds a track number.
struct Read {
  double mutagen = -1;
  std::string mode;
  bool track = true;
  double ffprobe = -1;
};
Read readMp3(const std::string& path) {
  Read read;
  static const char* kScript =
      "import sys\n"
      "from mutagen.mp3 import MP3\n"
      "m = MP3(sys.argv[1])\n"
      "print(repr(m.info.length))\n"
      "print(str(m.info.bitrate_mode))\n"
      "print('TRCK' in (m.tags or {}))\n";
  const auto run = testsupport::runProcess(kPython, {"-c", kScript, path}, {}, 30s);
  EXPECT_TRUE(run.status.exitedWith(0)) << run.err;
  std::istringstream out(run.out);
  std::string length, mode, track;
  std::getline(out, length);
  std::getline(out, mode);
  std::getline(out, track);
  read.mutagen = std::atof(length.c_str());
  read.mode = mode;
  read.track = track == "True";
  const auto probe = testsupport::runProcess(
      kFfprobe, {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path}, {}, 30s);
  EXPECT_TRUE(probe.status.exitedWith(0)) << probe.err;
  read.ffprobe = std::atof(probe.out.c_str());
  return read;
}

// The whole frames of MPEG audio that a stretch [from, to) of `stream` (a file of frames
// served over and over) holds: each one that starts in it and is followed in it by the
// next header, as a decoder finds them; their samples and sample rate.
struct Frames {
  std::uint64_t count = 0;
  double seconds = 0;
};
Frames framesIn(const std::string& stream, std::uint64_t from, std::uint64_t to) {
  Frames f;
  std::uint64_t at = 0;
  for (;;) {
    const std::string_view rest(stream.data() + at % stream.size(), stream.size() - at % stream.size());
    const std::span<const unsigned char> here(reinterpret_cast<const unsigned char*>(rest.data()), rest.size());
    const std::size_t length = frameLength(FrameKind::Mpeg, here);
    if (length == 0) {
      ADD_FAILURE() << "no frame at " << at;
      return f;
    }
    if (at + length + 4 > to) return f;
    if (at >= from) {
      ++f.count;
      f.seconds += frameSeconds(FrameKind::Mpeg, here);
    }
    at += length;
  }
}

void expectLength(const Read& read, double seconds, const char* mode, bool track) {
  EXPECT_NEAR(seconds, read.mutagen, 1e-6);
  EXPECT_NEAR(seconds, read.ffprobe, 1e-5);  // ffprobe prints six decimals
  EXPECT_EQ(mode, read.mode);
  EXPECT_EQ(track, read.track);
}

// A constant bitrate: each whole song gets an Info frame of its own after its ID3v2 tag,
// every other byte as it was; players read the length of its frames; with id3v2 no tag
// holds a track number. The song cut short at the end gets none.
TEST(XingHeader, InfoFrameGivesTheLengthOfConstantBitrateSongs) {
  if (!testsupport::fileExists(kFfprobe)) GTEST_SKIP() << "ffprobe (ffmpeg) is not installed";
  StationProcess station(kThreeSongs);
  Recorder rec({line("url", station.url()), line("xingheader", "1"), line("id3v2", "1")});
  rec.start();
  ASSERT_NO_FATAL_FAILURE(finish(station, rec));
  const auto files = rec.files();
  ASSERT_EQ(3u, files.size()) << rec.log();
  const std::string stationMp3 = stationAudio(0, 384);  // one frame: the station's frames repeat it
  const struct {
    const char* file;
    const char* title;
    const char* artist;
    std::uint64_t from, to;
  } songs[] = {{"Alpha - One.mp3", "One", "Alpha", kM, 4 * kM}, {"Beta - Two.mp3", "Two", "Beta", 4 * kM, 7 * kM}};
  for (const auto& song : songs) {
    SCOPED_TRACE(song.file);
    const std::string& content = files.at(song.file);
    const auto* bytes = reinterpret_cast<const unsigned char*>(content.data());
    const std::size_t tag = 10 + ((bytes[6] << 21) | (bytes[7] << 14) | (bytes[8] << 7) | bytes[9]);
    ASSERT_EQ(0, content.compare(0, 3, "ID3"));
    ASSERT_GT(content.size(), tag + 384);
    EXPECT_EQ("\xFF\xFB\x94\xC4", content.substr(tag, 4));
    EXPECT_EQ("Info", content.substr(tag + 4 + 17, 4));
    EXPECT_TRUE(sameBytes(audio(song.from, song.to) + tracklessTag(song.title, song.artist), content.substr(tag + 384)));
    // The station's frames: 384 bytes of 1152 samples at 48 kHz.
    const Frames frames = framesIn(stationAudio(0, 384), song.from, song.to);
    EXPECT_EQ(frames.count, (static_cast<std::uint64_t>(content[tag + 4 + 17 + 8] & 0xFF) << 24 |
                             static_cast<std::uint64_t>(content[tag + 4 + 17 + 9] & 0xFF) << 16 |
                             static_cast<std::uint64_t>(content[tag + 4 + 17 + 10] & 0xFF) << 8 |
                             static_cast<std::uint64_t>(content[tag + 4 + 17 + 11] & 0xFF)));
    expectLength(readMp3(rec.recDir() + song.file), frames.seconds, "BitrateMode.CBR", false);
    EXPECT_NE(std::string::npos, rec.log().find("Info header added to " + shownPath(rec.recDir() + song.file) + " (" +
                                                std::to_string(frames.count) + " frames).\n"))
        << rec.log();
  }
  const std::string& last = files.at("Gamma - Three.mp3");
  EXPECT_EQ(std::string::npos, last.find("Info"));
}

// A variable bitrate (lame -V 2, served as it is): a Xing frame with the seek table, and
// the length that players show is that of the frames.
TEST(XingHeader, XingFrameGivesTheLengthOfVariableBitrateSongs) {
  if (!testsupport::fileExists(kFfprobe)) GTEST_SKIP() << "ffprobe (ffmpeg) is not installed";
  const std::string mp3 = testsupport::makeVbrMp3({{1.0, 0.5}, {1.0, 0.0}, {1.5, 0.9}, {0.5, 0.0}, {2.0, 0.3}});
  testsupport::ScratchDir dir("vbr");
  testsupport::writeFile(dir.file("vbr.mp3"), mp3);
  const std::uint64_t m = 16000;
  StationProcess station({"--audio-file", dir.file("vbr.mp3"), "--connections", "1", "--metaint", "16000",
                          "--title", "6", "Alpha - One", "--title", "6", "Beta - Two", "--script-end", "close"});
  Recorder rec({line("url", station.url()), line("xingheader", "1")});
  rec.start();
  ASSERT_NO_FATAL_FAILURE(finish(station, rec));
  const auto files = rec.files();
  ASSERT_EQ(2u, files.size()) << rec.log();
  const std::string& content = files.at("Alpha - One.mp3");
  const std::size_t frame = frameLength(FrameKind::Mpeg, std::span(reinterpret_cast<const unsigned char*>(content.data()), 4));
  ASSERT_GT(frame, 0u);
  EXPECT_EQ("Xing", content.substr(4 + 17, 4));
  std::string expected;
  for (std::uint64_t o = m; o < 7 * m; ++o) expected += mp3[o % mp3.size()];
  EXPECT_TRUE(sameBytes(expected + id3Tag("One", "Alpha", kStation), content.substr(frame)));
  const Frames frames = framesIn(mp3, m, 7 * m);
  ASSERT_GT(frames.count, 100u);
  // mutagen calls a Xing frame without a quality field neither CBR nor VBR. Without
  // id3v2 the ID3v1 tag is today's, whose last comment byte mutagen takes for a track.
  expectLength(readMp3(rec.recDir() + "Alpha - One.mp3"), frames.seconds, "BitrateMode.UNKNOWN", true);
}

}  // namespace
}  // namespace e2e
