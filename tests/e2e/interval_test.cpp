// Interval mode, end to end: the real program, its clock set with libfaketime to just
// before an hour, records the local station and cuts the files by that clock.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <regex>

#include "support/id3.h"
#include "tests/e2e/recorder.h"
#include "tests/support/station_process.h"
#include "tests/support/time_helpers.h"

namespace e2e {
namespace {

using testsupport::clockAt;
using testsupport::haveFakeTime;
using testsupport::haveLocale;
using testsupport::setModified;
using testsupport::StationProcess;
using testsupport::utc;

const std::string kStation = "Tunro Test Station";
constexpr std::uint64_t kMetaint = 8000;  // at 16000 bytes/s: two boundaries a second
constexpr std::size_t kTag = 128;

std::string urlLine(const StationProcess& station) {
  return "url = \"" + station.url("/stream") + "\"";
}

// The station for these runs: real-time pace, titles changing every few blocks (which
// must open no files in interval mode), `bytes` of audio on the first connection.
std::vector<std::string> stationArgs(std::uint64_t bytes) {
  return {"--rate", "128000", "--metaint", std::to_string(kMetaint), "--bytes", std::to_string(bytes),
          "--title", "3", "Alpha - One", "--title", "3", "Beta - Two"};
}

// Waits for the station to end by itself (its last connection closed), then stops the program.
testsupport::ExitStatus finish(StationProcess& station, Recorder& rec) {
  EXPECT_TRUE(station.waitFor(120s).has_value()) << station.log();
  return rec.stop();
}

// The file without its last 128 bytes, which must be the tag `tag`.
std::string withoutTag(const std::string& file, const std::string& tag) {
  EXPECT_GE(file.size(), kTag);
  if (file.size() < kTag) return file;
  EXPECT_TRUE(sameBytes(tag, file.substr(file.size() - kTag)));
  return file.substr(0, file.size() - kTag);
}

// The configuration of one-hour slots whose cuts are tagged, recording `station`.
std::vector<std::string> hourSlots(const StationProcess& station) {
  return {urlLine(station), "mavomode = 1", "cuttype = \"h\"", "cutdelay = 1", "mavometa = 1"};
}

// The two files of one hour cut at 15:00: 14.mp3 without the tag of its cut, and 15.mp3.
struct HourCut {
  std::string closed, open;
};
void readHourCut(const Recorder& rec, HourCut& cut) {
  const auto files = rec.files();
  ASSERT_EQ(2u, files.size()) << rec.log();
  ASSERT_EQ(1u, files.count("14.mp3")) << rec.log();
  ASSERT_EQ(1u, files.count("15.mp3")) << rec.log();
  cut.closed = withoutTag(files.at("14.mp3"), id3Tag(kStation, "mavo 14h -> 15h", kStation));
  cut.open = files.at("15.mp3");
}

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// One-hour slots from 14:59:48: the first boundary opens 14.mp3, the first one after
// 15:00 tags and closes it and opens 15.mp3. The station drops the connection inside an
// interval after 15:00; the program reconnects and writes on into 15.mp3. Every audio
// byte from the first boundary on lies in exactly one file, in order.
TEST(IntervalRecording, HourCutsAreByteExactAcrossTheCutAndAReconnection) {
  if (!haveFakeTime()) GTEST_SKIP() << "libfaketime is not installed";
  // Connection 1: about 10 s of audio (past 15:00), ending 3000 bytes into an interval.
  const std::uint64_t first = 20 * kMetaint + 3000, second = 6 * kMetaint;
  std::vector<std::string> args = stationArgs(first);
  for (const char* a : {"--next", "--metaint", "8000", "--bytes"}) args.push_back(a);
  args.push_back(std::to_string(second));
  for (const char* a : {"--title", "2", "Gamma - Three", "--connections", "2"}) args.push_back(a);
  StationProcess station(args);
  Recorder rec(hourSlots(station));
  rec.start({}, clockAt("2026-12-22 14:59:48", "UTC"));
  ASSERT_TRUE(finish(station, rec).exitedWith(0));

  HourCut cut;
  ASSERT_NO_FATAL_FAILURE(readHourCut(rec, cut));
  // 15.mp3 was still open at the stop: closed without a tag.
  EXPECT_TRUE(sameBytes(audio(kMetaint, first + second), cut.closed + cut.open));
  EXPECT_GE(cut.closed.size(), kMetaint);

  const std::string log = rec.log();
  EXPECT_EQ(2u, count(log, "Opening: ")) << log;
  EXPECT_NE(std::string::npos, log.find("Opening: " + shownPath(rec.recDir() + "15.mp3") + "\n"));
  EXPECT_NE(std::string::npos, log.find("Connection error in recv main() size: 0 nextsize: "));
}

// A name in the way of a slot's file (a folder; a FIFO, which a Windows program never
// meets) is left as it is: the slot goes into a file named after the station and the
// time of its cut, said on stderr, and no audio is lost.
TEST(IntervalRecording, ANameInTheWayOfASlotKeepsItsAudio) {
  if (!haveFakeTime()) GTEST_SKIP() << "libfaketime is not installed";
  const std::uint64_t bytes = 22 * kMetaint;
  std::vector<std::string> args = stationArgs(bytes);
  args.insert(args.end(), {"--connections", "1"});
  StationProcess station(args);
  Recorder rec(hourSlots(station));
  std::filesystem::create_directories(rec.recDir() + "14.mp3");
  if (windowsProgram())
    std::filesystem::create_directories(rec.recDir() + "15.mp3");
  else
    ASSERT_EQ(0, ::mkfifo((rec.recDir() + "15.mp3").c_str(), 0600));
  rec.start({}, clockAt("2026-12-22 14:59:50", "UTC"));
  ASSERT_TRUE(finish(station, rec).exitedWith(0));

  const std::string err = rec.process().stderrText();
  const std::string dir = regexLiteral(shownPath(rec.recDir()));
  const std::string name = dir + regexLiteral(kStation + " 2026-12-22 ");
  const std::regex said("Refusing " + dir + "14\\.mp3: it is not a regular file\\.\n" + "Recording into " + name +
                        "(14-59-5\\d)\\.mp3 instead\\.\n" + "Refusing " + dir +
                        "15\\.mp3: it is not a regular file\\.\n" + "Recording into " + name +
                        "(15-00-\\d\\d)\\.mp3 instead\\.\n");
  std::smatch times;
  ASSERT_TRUE(std::regex_search(err, times, said)) << err;
  const auto files = rec.files();
  ASSERT_EQ(2u, files.size()) << rec.log();
  const std::string first = kStation + " 2026-12-22 " + times[1].str() + ".mp3";
  const std::string second = kStation + " 2026-12-22 " + times[2].str() + ".mp3";
  ASSERT_EQ(1u, files.count(first)) << rec.log();
  ASSERT_EQ(1u, files.count(second)) << rec.log();
  EXPECT_TRUE(sameBytes(audio(kMetaint, bytes),
                        withoutTag(files.at(first), id3Tag(kStation, "mavo 14h -> 15h", kStation)) + files.at(second)));
  EXPECT_TRUE(std::filesystem::is_directory(rec.recDir() + "14.mp3"));
}

// The same hour cut with cutonframes and id3v2: each file opens with its ID3v2 tag (the
// slot's label as title), its audio starts on a frame header and ends with a whole frame
// (the cut waits for the first header after the boundary; the last file loses the part
// of a frame that the station's close cut off), both decode without a complaint, and
// joined they hold every audio byte from the first frame to the last whole one.
TEST(IntervalRecording, HourCutOnFramesWithId3v2Tags) {
  if (!haveFakeTime()) GTEST_SKIP() << "libfaketime is not installed";
  const std::uint64_t total = 22 * kMetaint;
  StationProcess station([&] {
    auto a = stationArgs(total);
    for (const char* s : {"--connections", "1"}) a.push_back(s);
    return a;
  }());
  Recorder rec({urlLine(station), "mavomode = 1", "cuttype = \"h\"", "cutdelay = 1", "cutonframes = 1",
                "id3v2 = 1"});
  rec.start({}, clockAt("2026-12-22 14:59:50", "UTC"));
  ASSERT_TRUE(finish(station, rec).exitedWith(0));

  const auto files = rec.files();
  ASSERT_EQ(2u, files.size()) << rec.log();
  const auto v2 = [](const std::string& label) {
    const std::vector<unsigned char> tag = GetId3v2({label, std::nullopt, kStation, std::nullopt, std::nullopt});
    return std::string(tag.begin(), tag.end());
  };
  const std::string head14 = v2("mavo 14h -> 15h"), head15 = v2("mavo 15h -> 16h");
  const std::string& f14 = files.at("14.mp3");
  const std::string& f15 = files.at("15.mp3");
  ASSERT_TRUE(sameBytes(head14, f14.substr(0, head14.size())));
  ASSERT_TRUE(sameBytes(head15, f15.substr(0, head15.size())));
  const std::string a14 = withoutTag(f14.substr(head14.size()), id3Tag(kStation, "mavo 14h -> 15h", kStation, true));
  const std::string a15 = f15.substr(head15.size());
  const std::uint64_t firstFrame = (kMetaint + kStationFrameSize - 1) / kStationFrameSize * kStationFrameSize;
  EXPECT_TRUE(sameBytes(audio(firstFrame, total / kStationFrameSize * kStationFrameSize), a14 + a15));
  EXPECT_EQ(0u, a14.size() % kStationFrameSize) << a14.size();
  EXPECT_GE(a14.size(), kMetaint);
  for (const char* name : {"14.mp3", "15.mp3"}) {
    SCOPED_TRACE(name);
    const Decoded d = decode(rec.recDir() + name);
    EXPECT_TRUE(d.status.exitedWith(0)) << d.status.describe() << "\n" << d.err;
    EXPECT_TRUE(d.complaints.empty()) << joined(d.complaints);
  }
}

// A restart within the slot: 14.mp3, written at 14:30 today, is continued; 15.mp3, last
// written yesterday, is erased and recorded anew.
TEST(IntervalRecording, RestartWithinASlotAppendsAndAnOldFileIsErased) {
  if (!haveFakeTime()) GTEST_SKIP() << "libfaketime is not installed";
  const std::uint64_t total = 22 * kMetaint;
  StationProcess station([&] {
    auto a = stationArgs(total);
    for (const char* s : {"--connections", "1"}) a.push_back(s);
    return a;
  }());
  Recorder rec({urlLine(station), "mavomode = 1", "cuttype = \"h\"", "cutdelay = 1"});
  std::filesystem::create_directory(rec.recDir());
  const std::string before = audio(3 * kMetaint, 5 * kMetaint);  // the run before the restart
  testsupport::writeFile(rec.recDir() + "14.mp3", before);
  setModified(rec.recDir() + "14.mp3", utc(2026, 12, 22, 14, 30));
  testsupport::writeFile(rec.recDir() + "15.mp3", "yesterday's recording");
  setModified(rec.recDir() + "15.mp3", utc(2026, 12, 21, 15, 30));

  rec.start({}, clockAt("2026-12-22 14:59:50", "UTC"));
  ASSERT_TRUE(finish(station, rec).exitedWith(0));

  const auto files = rec.files();
  ASSERT_EQ(2u, files.size()) << rec.log();
  const std::string continued = withoutTag(files.at("14.mp3"), id3Tag(kStation, "mavo 14h -> 15h", kStation));
  ASSERT_GE(continued.size(), before.size());
  EXPECT_TRUE(sameBytes(before, continued.substr(0, before.size())));
  EXPECT_TRUE(sameBytes(audio(kMetaint, total), continued.substr(before.size()) + files.at("15.mp3")));

  const std::string log = rec.log();
  EXPECT_NE(std::string::npos, log.find("Appending to " + shownPath(rec.recDir() + "14.mp3") + "\n")) << log;
  EXPECT_NE(std::string::npos, log.find("Erasing " + shownPath(rec.recDir() + "15.mp3") + "\n")) << log;
  EXPECT_NE(std::string::npos, log.find("Opening: " + shownPath(rec.recDir() + "15.mp3") + "\n")) << log;
  EXPECT_EQ(std::string::npos, log.find("Erasing " + shownPath(rec.recDir() + "14.mp3") + "\n")) << log;
}

// The blocks that `path` holds past what its size fills (those reserved ahead of a fast
// writer and not given back, and the file system's bookkeeping), in bytes; 0 when none.
std::uint64_t blocksPastEnd(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  const auto held = static_cast<std::uint64_t>(st.st_blocks) * 512;
  const auto filled = (static_cast<std::uint64_t>(st.st_size) + 4095) / 4096 * 4096;
  return held > filled ? held - filled : 0;
}

// A run killed while it writes a fast stream (its file's blocks reserved ahead, where the
// file system takes that) leaves every byte it wrote and nothing else: the file is the
// station's audio from the start, with no byte missing and none added. The next run,
// continuing the file, gives back the blocks the killed one had reserved.
TEST(IntervalRecording, ARunKilledWhileWritingFastLeavesItsAudioWhole) {
  if (!haveFakeTime()) GTEST_SKIP() << "libfaketime is not installed";
  SKIP_FOR_WINDOWS("nothing is reserved ahead of a file");
  StationProcess station({"--connections", "2", "--metaint", std::to_string(kMetaint), "--bytes",
                          std::to_string(1u << 30), "--next", "--metaint", std::to_string(kMetaint), "--bytes",
                          std::to_string(4 * kMetaint)});
  Recorder rec({urlLine(station), "mavomode = 1", "cuttype = \"h\"", "cutdelay = 1"});
  const std::string file = rec.recDir() + "14.mp3";
  rec.start({}, clockAt("2026-12-22 14:10:00", "UTC"));
  ASSERT_TRUE(waitForSize(file, 24u << 20, 60s)) << rec.log();
  rec.process().kill();
  ASSERT_TRUE(rec.process().waitFor(10s).has_value());
  const std::string killed = testsupport::readFile(file);
  const auto written = splitStationAudio(killed);
  ASSERT_EQ(1u, written.size());
  EXPECT_EQ(killed.size(), written[0].length);
  const bool reserved = blocksPastEnd(file) > 0;  // ext4 reserves; other file systems do not

  setModified(file, utc(2026, 12, 22, 14, 10));  // written within the slot: continued
  rec.start({}, clockAt("2026-12-22 14:10:30", "UTC"));
  ASSERT_TRUE(rec.waitForLog("Appending to " + file + "\n", 30s)) << rec.log();
  // (A file system may count a block or two of its own bookkeeping of a large file.)
  EXPECT_LT(blocksPastEnd(file), 65536u) << "reserved by the killed run: " << reserved;
  ASSERT_TRUE(station.waitFor(60s).has_value()) << station.log();
  ASSERT_TRUE(rec.stop().exitedWith(0));
  const std::string continued = testsupport::readFile(file);
  ASSERT_GT(continued.size(), killed.size());
  EXPECT_TRUE(sameBytes(killed, continued.substr(0, killed.size())));
  const auto stretches = splitStationAudio(continued);
  ASSERT_EQ(2u, stretches.size());
  EXPECT_EQ(continued.size(), stretches[0].length + stretches[1].length);
}

// Two-minute slots with week directories, nine hours ahead of UTC: at 00:59:50 local on
// Wednesday 23 December it is still Tuesday in UTC, so the seven weekday directories are
// made at start-up and the cut from 00-58 to 01-00 writes into Tuesday's. In French when
// that locale is installed.
TEST(IntervalRecording, MinuteCutsGoIntoTheDirectoryOfTheUtcWeekday) {
  if (!haveFakeTime()) GTEST_SKIP() << "libfaketime is not installed";
  const bool french = haveLocale("fr_FR.UTF-8");
  const std::vector<std::string> days =
      french ? std::vector<std::string>{"lundi", "mardi", "mercredi", "jeudi", "vendredi", "samedi", "dimanche"}
             : std::vector<std::string>{"Monday", "Tuesday", "Wednesday", "Thursday", "Friday",
                                        "Saturday", "Sunday"};
  const std::string tuesday = days[1];
  if (!french) std::cerr << "fr_FR.UTF-8 not installed: checking the English weekday names\n";

  const std::uint64_t total = 22 * kMetaint;
  StationProcess station([&] {
    auto a = stationArgs(total);
    for (const char* s : {"--connections", "1"}) a.push_back(s);
    return a;
  }());
  Recorder rec({urlLine(station), "mavomode = 1", "cuttype = \"m\"", "cutdelay = 2", "weekbackup = 1",
                "mavometa = 1"});
  std::vector<std::string> language;
  if (french) language = {"LANG=fr_FR.UTF-8", "LC_ALL=fr_FR.UTF-8"};
  rec.start({}, clockAt("2026-12-23 00:59:50", "JST-9", language));
  ASSERT_TRUE(finish(station, rec).exitedWith(0));

  for (const auto& day : days) {
    SCOPED_TRACE(day);
    EXPECT_TRUE(std::filesystem::is_directory(rec.recDir() + day));
    EXPECT_NE(std::string::npos, rec.log().find("Created " + shownPath(rec.recDir() + day + "/") + "\n"));
  }
  const auto files = rec.files();
  ASSERT_EQ(2u, files.size()) << rec.log();
  ASSERT_EQ(1u, files.count(tuesday + "/00-58.mp3")) << rec.log();
  ASSERT_EQ(1u, files.count(tuesday + "/01-00.mp3")) << rec.log();
  const std::string closed =
      withoutTag(files.at(tuesday + "/00-58.mp3"), id3Tag(kStation, "mavo 00h58 -> 01h00", kStation));
  EXPECT_TRUE(sameBytes(audio(kMetaint, total), closed + files.at(tuesday + "/01-00.mp3")));
}

// Russian weekday names pass 20 bytes in UTF-8 (Понедельник and Воскресенье take 22): the
// weekday folders carry them whole, none in English, and the recording goes into one of
// them. Windows writes them in lower case (under Wine the locale of LANG and LC_ALL sets
// the language).
TEST(IntervalRecording, WeekdayFoldersCarryLongNamesWhole) {
  if (!haveLocale("ru_RU.UTF-8")) GTEST_SKIP() << "locale ru_RU.UTF-8 is not installed";
  std::vector<std::string> days = {"Понедельник", "Вторник", "Среда", "Четверг", "Пятница", "Суббота", "Воскресенье"};
  if (windowsProgram())
    days = {"понедельник", "вторник", "среда", "четверг", "пятница", "суббота", "воскресенье"};
  StationProcess station([&] {
    auto a = stationArgs(2 * kMetaint);
    for (const char* s : {"--connections", "1"}) a.push_back(s);
    return a;
  }());
  Recorder rec({urlLine(station), "mavomode = 1", "cuttype = \"h\"", "cutdelay = 1", "weekbackup = 1"});
  testsupport::ProcessOptions options;
  options.env = {"LANG=ru_RU.UTF-8", "LC_ALL=ru_RU.UTF-8"};
  rec.start({}, options);
  ASSERT_TRUE(finish(station, rec).exitedWith(0));

  const std::string log = rec.log();
  for (const auto& day : days) {
    SCOPED_TRACE(day);
    EXPECT_TRUE(std::filesystem::is_directory(rec.recDir() + day));
    EXPECT_NE(std::string::npos, log.find("Created " + shownPath(rec.recDir() + day + "/") + "\n")) << log;
  }
  EXPECT_EQ(std::string::npos, rec.process().stdoutText().find("Error in GetDateFormat.")) << rec.process().stdoutText();
  // One file, or two where the run crossed an hour.
  const auto files = rec.files();
  EXPECT_FALSE(files.empty()) << log;
  for (const auto& [name, content] : files)
    EXPECT_NE(days.end(), std::find(days.begin(), days.end(), name.substr(0, name.find('/')))) << name;
}

// A stream without metadata has no boundaries: the clock is checked once a second, the
// first check opens the file before the first audio byte, and every byte lies in one of
// the two files, in order.
TEST(IntervalRecording, WithoutMetaintTheClockCutsOnceASecond) {
  if (!haveFakeTime()) GTEST_SKIP() << "libfaketime is not installed";
  const std::uint64_t total = 10 * 16000;  // 10 s at 128 kbit/s
  StationProcess station({"--rate", "128000", "--no-metaint", "--bytes", std::to_string(total),
                          "--connections", "1"});
  Recorder rec(hourSlots(station));
  // The first connection is made at once: the hour changes some 5 s into the stream.
  rec.start({}, clockAt("2026-12-22 14:59:55", "UTC"));
  ASSERT_TRUE(finish(station, rec).exitedWith(0));
  HourCut cut;
  ASSERT_NO_FATAL_FAILURE(readHourCut(rec, cut));
  EXPECT_TRUE(sameBytes(audio(0, total), cut.closed + cut.open));
  // 15.mp3 holds the audio from the first check after 15:00 on, some 5 s of it.
  EXPECT_GE(cut.open.size(), 2 * 16000u);
  EXPECT_EQ(std::string::npos, rec.log().find("No titles in this stream"));
}

}  // namespace
}  // namespace e2e
