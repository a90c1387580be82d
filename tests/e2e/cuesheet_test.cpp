// Cue sheets, end to end: the real program in interval mode, its clock set with
// libfaketime to just before a cut, records the station with changing titles; beside
// each interval file lies a sheet that a real reader (cuetools' cueprint and
// cuebreakpoints) reads back with one track per title, at the title change's position
// counted from the frames (or, without frames, from the bytes and icy-br). A run killed
// at any moment leaves a sheet that reads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "recording/cuesheet.h"
#include "tests/e2e/recorder.h"
#include "tests/support/station_process.h"
#include "tests/support/time_helpers.h"

namespace e2e {
namespace {

using testsupport::clockAt;
using testsupport::haveFakeTime;
using testsupport::StationProcess;

constexpr std::uint64_t kMetaint = 8000;  // at 16000 bytes/s: two boundaries a second
constexpr std::uint64_t kBlocks = 30;     // blocks of the run
const std::string kCafe = "Caf\xC3\xA9 \"Live\" - Cr\xC3\xA8me";

// The title script: the counts of blocks and their titles, repeated.
const std::vector<std::pair<int, std::string>> kScript = {
    {3, "Alpha - One"}, {2, kCafe}, {4, "Beta - Two"}, {3, "Jingle"}};

// The title of block i (1 = the first, at offset kMetaint).
std::string titleOf(std::uint64_t i) {
  int cycle = 0;
  for (const auto& [count, title] : kScript) cycle += count;
  auto at = static_cast<int>((i - 1) % static_cast<std::uint64_t>(cycle));
  for (const auto& [count, title] : kScript) {
    if (at < count) return title;
    at -= count;
  }
  return "";
}

bool haveCuetools() { return ::access("/usr/bin/cueprint", X_OK) == 0 && ::access("/usr/bin/cuebreakpoints", X_OK) == 0; }

// What the sheet of the file that holds the stream from block `first` up to block
// `end` (not included) must say: the title of its first block at 00:00:00, then each
// change at its block's position, by `position` (stream offsets of the file's start and
// of the change).
std::vector<CueTrack> expectedTracks(std::uint64_t first, std::uint64_t end,
                                     std::uint64_t (*position)(std::uint64_t, std::uint64_t)) {
  std::vector<CueTrack> tracks = {cueTrack(titleOf(first), 0)};
  for (std::uint64_t i = first + 1; i < end; ++i)
    if (titleOf(i) != titleOf(i - 1)) tracks.push_back(cueTrack(titleOf(i), position(first * kMetaint, i * kMetaint)));
  return tracks;
}

// The station's frames last 1.8 sheet frames; a position counts every frame begun before it.
std::uint64_t byFrames(std::uint64_t from, std::uint64_t to) {
  const std::uint64_t first = (from + kStationFrameSize - 1) / kStationFrameSize;
  const std::uint64_t begun = (to + kStationFrameSize - 1) / kStationFrameSize;
  return (begun - first) * 18 / 10;
}
// At an icy-br of 64 kbit/s.
std::uint64_t byBytes(std::uint64_t from, std::uint64_t to) { return (to - from) * 600 / 64000; }

// What cueprint and cuebreakpoints read: "n|performer|title" per track, then the
// breakpoints (the starts of the tracks after the first) as "m:ss.ff".
std::string readBack(const std::string& sheet) {
  const auto print = testsupport::runProcess("cueprint", {"-d", "%T\\n", "-t", "%n|%p|%t\\n", sheet});
  const auto breaks = testsupport::runProcess("cuebreakpoints", {sheet});
  EXPECT_TRUE(print.status.exitedWith(0)) << print.err;
  EXPECT_TRUE(breaks.status.exitedWith(0)) << breaks.err;
  EXPECT_EQ("", print.err);
  return print.out + breaks.out;
}
std::string readBack(const std::string& station, const std::vector<CueTrack>& tracks) {
  // As the sheet holds the texts: quoted, a double quote becoming an apostrophe.
  const auto shown = [](const std::string& text) {
    const std::string quoted = cueQuoted(text);
    return quoted.substr(1, quoted.size() - 2);
  };
  std::string out = station + "\n";
  std::string breaks;
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    out += std::to_string(i + 1) + "|" + shown(tracks[i].performer.value_or("")) + "|" + shown(tracks[i].title) + "\n";
    if (i == 0) continue;
    char text[32];
    const std::uint64_t f = tracks[i].start;
    std::snprintf(text, sizeof text, "%llu:%02llu.%02llu\n", static_cast<unsigned long long>(f / 75 / 60),
                  static_cast<unsigned long long>(f / 75 % 60), static_cast<unsigned long long>(f % 75));
    breaks += text;
  }
  return out + breaks;
}

struct SheetCase {
  const char* contentType;
  const char* extension;
  const char* fileType;
  std::uint64_t (*position)(std::uint64_t, std::uint64_t);
};
const SheetCase kSheetCases[] = {
    {"audio/mpeg", "mp3", "MP3", byFrames},  // the wrong icy-br does not count: the frames do
    {"audio/flac", "flac", "WAVE", byBytes},
};

std::vector<std::string> stationArgs(const char* contentType) {
  std::vector<std::string> args = {"--rate", "128000", "--br", "64", "--metaint", std::to_string(kMetaint),
                                   "--content-type", contentType, "--bytes",
                                   std::to_string(kBlocks * kMetaint + 3000), "--connections", "1"};
  for (const auto& [count, title] : kScript) args.insert(args.end(), {"--title", std::to_string(count), title});
  return args;
}

// Two-minute slots from 14:59:52: 14-58 from the first boundary, 15-00 from the first
// boundary after 15:00. Each file's sheet names it and holds its titles where they
// changed; the files hold the stream without a gap, as without sheets.
TEST(CueSheets, OnePerIntervalFileReadBackByARealReader) {
  if (!haveFakeTime()) GTEST_SKIP() << "libfaketime is not installed";
  if (!haveCuetools()) GTEST_SKIP() << "cuetools is not installed";
  for (const auto& c : kSheetCases) {
    SCOPED_TRACE(c.contentType);
    StationProcess station(stationArgs(c.contentType));
    Recorder rec({"url = \"" + station.url() + "\"", "mavomode = 1", "cuttype = \"m\"", "cutdelay = 2",
                  "mavometa = 0", "cuesheet = 1"});
    rec.start({}, clockAt("2026-12-22 14:59:52", "UTC"));
    ASSERT_TRUE(station.waitFor(120s).has_value()) << station.log();
    EXPECT_TRUE(rec.stop().exitedWith(0));

    const std::string first = std::string("14-58.") + c.extension, second = std::string("15-00.") + c.extension;
    const auto files = rec.files();
    ASSERT_EQ(4u, files.size()) << rec.log();
    ASSERT_EQ(1u, files.count(first)) << rec.log();
    ASSERT_EQ(1u, files.count(second)) << rec.log();
    EXPECT_TRUE(sameBytes(audio(kMetaint, kBlocks * kMetaint + 3000), files.at(first) + files.at(second)));
    ASSERT_EQ(0u, files.at(first).size() % kMetaint);
    const std::uint64_t cut = 1 + files.at(first).size() / kMetaint;  // the block that began the second file

    const std::vector<CueTrack> tracks1 = expectedTracks(1, cut, c.position);
    const std::vector<CueTrack> tracks2 = expectedTracks(cut, kBlocks + 1, c.position);
    ASSERT_GE(tracks1.size(), 4u);
    ASSERT_GE(tracks2.size(), 4u);
    const std::string station1 = "Tunro Test Station";
    EXPECT_EQ(cueSheetText(station1, first, c.fileType, tracks1), files.at("14-58.cue"));
    EXPECT_EQ(cueSheetText(station1, second, c.fileType, tracks2), files.at("15-00.cue"));
    // The double quote of a title cannot stand in a quoted field: an apostrophe does.
    EXPECT_NE(std::string::npos, files.at("14-58.cue").find("PERFORMER \"Caf\xC3\xA9 'Live'\"\r\n"));
    EXPECT_EQ(readBack(station1, tracks1), readBack(rec.recDir() + "14-58.cue"));
    EXPECT_EQ(readBack(station1, tracks2), readBack(rec.recDir() + "15-00.cue"));
  }
}

// With a charset, the sheet's texts are read in it as the tags are: the station name
// (icy-name) and the titles of a station that sends Windows-1251 ("Радио Тест", "Ария -
// Кино").
TEST(CueSheets, TextsAreReadInTheCharsetOfTheSettings) {
  if (!haveFakeTime()) GTEST_SKIP() << "libfaketime is not installed";
  StationProcess station({"--metaint", std::to_string(kMetaint), "--name", "\xD0\xE0\xE4\xE8\xEE \xD2\xE5\xF1\xF2",
                          "--title", "2", "\\xC0\\xF0\\xE8\\xFF - \\xCA\\xE8\\xED\\xEE", "--title", "2", "Beta - Two",
                          "--bytes", std::to_string(4 * kMetaint + 100), "--connections", "1"});
  Recorder rec({"url = \"" + station.url() + "\"", "mavomode = 1", "cuttype = \"h\"", "cutdelay = 1",
                "cuesheet = 1", "charset = \"CP1251\""});
  rec.start({}, clockAt("2026-12-22 10:00:00", "UTC"));
  ASSERT_TRUE(station.waitFor(120s).has_value()) << station.log();
  EXPECT_TRUE(rec.stop().exitedWith(0));
  const auto files = rec.files();
  ASSERT_EQ(1u, files.count("10.cue")) << rec.log();
  EXPECT_EQ(cueSheetText("Радио Тест", "10.mp3", "MP3",
                         {cueTrack("Ария - Кино", 0),
                          cueTrack("Beta - Two", byFrames(kMetaint, 3 * kMetaint))}),
            files.at("10.cue"));
}

// Killed at once, wherever it is: the sheet on disk is always a whole one.
TEST(CueSheets, ARunKilledLeavesAValidSheet) {
  if (!haveFakeTime()) GTEST_SKIP() << "libfaketime is not installed";
  if (!haveCuetools()) GTEST_SKIP() << "cuetools is not installed";
  for (const char* after : {"Cue sheet ", "tracks\n", "3 tracks\n", "5 tracks\n"}) {
    SCOPED_TRACE(after);
    StationProcess station(stationArgs("audio/mpeg"));
    Recorder rec({"url = \"" + station.url() + "\"", "mavomode = 1", "cuttype = \"h\"", "cutdelay = 1",
                  "cuesheet = 1"});
    rec.start({}, clockAt("2026-12-22 10:00:00", "UTC"));
    ASSERT_TRUE(rec.waitForLog(after, 60s)) << rec.log();
    rec.process().kill();
    ASSERT_TRUE(rec.process().waitFor(10s).has_value());
    ASSERT_TRUE(testsupport::fileExists(rec.recDir() + "10.cue")) << rec.log();
    const std::string read = readBack(rec.recDir() + "10.cue");
    EXPECT_NE(std::string::npos, read.find("1|Alpha|One\n")) << read;
  }
}

}  // namespace
}  // namespace e2e
