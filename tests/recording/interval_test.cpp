#include "recording/interval.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/platform.h"
#include "support/id3.h"
#include "tests/support/log_capture.h"
#include "tests/support/subprocess.h"
#include "tests/support/time_helpers.h"

namespace {

// The unit of a table row: 1 hours, 2 minutes.
IntervalUnit unit(int type) { return static_cast<IntervalUnit>(type); }

using testsupport::fileExists;
using testsupport::readFile;
using testsupport::ScratchDir;
using testsupport::setModified;
using testsupport::writeFile;

// 2026-12-22 (a Tuesday), hh:mm:ss UTC.
std::time_t at(int hh, int mm, int ss, int dayOffset = 0) {
  const std::time_t day = 1797897600;  // 2026-12-22 00:00:00 UTC
  return day + dayOffset * 86400 + hh * 3600 + mm * 60 + ss;
}

std::tm tmAt(int hh, int mm, int day = 22) {
  std::tm tm{};
  tm.tm_year = 126;
  tm.tm_mon = 11;
  tm.tm_mday = day;
  tm.tm_hour = hh;
  tm.tm_min = mm;
  return tm;
}

TEST(GetCloserInterval, SlotStarts) {
  const struct { int value, step, slot; } cases[] = {
      {14, 1, 14}, {22, 5, 20}, {23, 12, 12}, {0, 12, 0}, {59, 7, 56}, {29, 30, 0}, {30, 30, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.value) + " step " + std::to_string(c.step));
    EXPECT_EQ(c.slot, getCloserInterval(c.value, c.step));
  }
}

struct NameCase {
  int type, delay;
  int endedHour, endedMinute;  // the clock within the slot that ends
  int hour, minute;            // the clock at the cut
  const char* name;
  const char* label;
};
const NameCase kNameCases[] = {
    // type delay  ended      cut at    file name            tag label
    {1,    1,      14, 10,    15, 0,    "d/15.mp3",          "mavo 14h -> 15h"},
    {1,    1,      23, 59,    0, 0,     "d/00.mp3",          "mavo 23h -> 00h"},
    {1,    5,      22, 30,    0, 1,     "d/00.mp3",          "mavo 20h -> 00h"},
    {1,    5,      9, 59,     10, 0,    "d/10.mp3",          "mavo 05h -> 10h"},
    {1,    12,     11, 0,     13, 20,   "d/12.mp3",          "mavo 00h -> 12h"},
    {2,    30,     14, 10,    14, 30,   "d/14-30.mp3",       "mavo 14h00 -> 14h30"},
    {2,    7,      14, 59,    15, 2,    "d/15-00.mp3",       "mavo 14h56 -> 15h00"},
    {2,    7,      9, 5,      9, 8,     "d/09-07.mp3",       "mavo 09h00 -> 09h07"},
    {2,    1,      23, 59,    0, 0,     "d/00-00.mp3",       "mavo 23h59 -> 00h00"},
};

TEST(IntervalNames, FileNamesAndLabels) {
  for (const auto& c : kNameCases) {
    SCOPED_TRACE(c.name);
    const SlotMark ended = slotOf(tmAt(c.endedHour, c.endedMinute), unit(c.type), c.delay);
    const SlotMark next = slotOf(tmAt(c.hour, c.minute), unit(c.type), c.delay);
    EXPECT_EQ(c.name, intervalFileName("d/", next, unit(c.type), "mp3"));
    EXPECT_EQ(c.label, intervalLabel(ended, next, unit(c.type)));
  }
  EXPECT_EQ("music/lundi/", dayDirectory("music/", "lundi"));
}

// The label a file gets when it is opened: its own slot up to the start of the next.
TEST(IntervalNames, LabelOfTheSlotAhead) {
  const struct { int type, delay, hour, minute; const char* label; } cases[] = {
      {1, 1,  14, 20, "mavo 14h -> 15h"},
      {1, 5,  22, 0,  "mavo 20h -> 00h"},   // the short last slot of the day
      {1, 1,  23, 59, "mavo 23h -> 00h"},
      {2, 30, 14, 10, "mavo 14h00 -> 14h30"},
      {2, 7,  14, 58, "mavo 14h56 -> 15h00"},
      {2, 30, 23, 45, "mavo 23h30 -> 00h00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const SlotMark slot = slotOf(tmAt(c.hour, c.minute), unit(c.type), c.delay);
    EXPECT_EQ(c.label, intervalLabel(slot, slotEnd(slot, unit(c.type), c.delay), unit(c.type)));
  }
}

struct CutCase {
  const char* what;
  int type, delay;
  std::tm marked, now;
  bool cut;
};

TEST(MustCut, WholeSlotIsCompared) {
  const CutCase cases[] = {
      {"same hour slot", 1, 1, tmAt(14, 0), tmAt(14, 59), false},
      {"next hour", 1, 1, tmAt(14, 59), tmAt(15, 0), true},
      {"same 5-hour slot up to midnight", 1, 5, tmAt(20, 0), tmAt(23, 59), false},
      {"midnight ends the short slot", 1, 5, tmAt(23, 59), tmAt(0, 0, 23), true},
      {"same hour a day later", 1, 1, tmAt(14, 0), tmAt(14, 5, 23), true},
      {"same minute slot", 2, 15, tmAt(14, 15), tmAt(14, 29), false},
      {"next minute slot", 2, 15, tmAt(14, 29), tmAt(14, 30), true},
      {"same minute slot an hour later", 2, 15, tmAt(14, 15), tmAt(15, 16), true},
      {"same minute slot a day later", 2, 15, tmAt(14, 15), tmAt(14, 16, 23), true},
      {"short last minute slot", 2, 7, tmAt(14, 56), tmAt(14, 59), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const SlotMark mark = slotOf(c.marked, unit(c.type), c.delay);
    EXPECT_EQ(c.cut, mustCut(mark, c.now, unit(c.type), c.delay));
  }
  EXPECT_TRUE(mustCut(SlotMark{}, tmAt(14, 0), IntervalUnit::Hours, 1));  // the first boundary always cuts
  EXPECT_TRUE(mustCut(SlotMark{}, tmAt(0, 0), IntervalUnit::Minutes, 30));
}

// Local time is UTC and weekday names are English for these tests; the log goes to a
// temporary file.
class IntervalFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) oldTz_ = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    if (const char* lc = std::getenv("LC_ALL")) oldLc_ = lc;
    ::setenv("LC_ALL", "C", 1);
    settings_.saveDirectory = dir_.path() + "/";
    settings_.mavoMode = 1;
    settings_.intervalType = IntervalUnit::Hours;
    settings_.cutDelay = 1;
    settings_.mavoMeta = 1;
  }
  void TearDown() override {
    restore("TZ", oldTz_);
    restore("LC_ALL", oldLc_);
    ::tzset();
  }
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  std::string logText() const { return log_.text(); }
  void cut(std::time_t now, const std::string& contentType = "audio/mpeg", const std::string& fallback = "") {
    cutInterval(now, mark_, out_, settings_, "Radio X", contentType, "mp3", nullptr, nullptr, fallback);
  }
  void write(const std::string& bytes) { ASSERT_TRUE(out_.write(bytes.data(), bytes.size())); }

  ScratchDir dir_{"interval"};
  CommandLine settings_;
  SlotMark mark_;
  AudioOutput out_;
  testsupport::LogCapture log_;
  std::optional<std::string> oldTz_, oldLc_;
};

TEST_F(IntervalFiles, FirstCutOpensTheSlotFileAndTheNextTagsIt) {
  cut(at(14, 20, 0));
  ASSERT_TRUE(out_.isOpen());
  EXPECT_EQ(14, mark_.hour);
  write("audio-14");
  cut(at(15, 0, 3));
  ASSERT_TRUE(out_.isOpen());
  write("audio-15");
  out_.close();

  const std::string closed = readFile(dir_.file("14.mp3"));
  ASSERT_EQ(8u + 128u, closed.size());
  EXPECT_EQ("audio-14", closed.substr(0, 8));
  const std::string tag = closed.substr(8);
  EXPECT_EQ("TAG", tag.substr(0, 3));
  EXPECT_EQ(std::string("Radio X") + std::string(23, '\0'), tag.substr(3, 30));
  EXPECT_EQ(std::string("mavo 14h -> 15h") + std::string(15, '\0'), tag.substr(33, 30));
  EXPECT_EQ(tag.substr(3, 30), tag.substr(63, 30));
  EXPECT_EQ("audio-15", readFile(dir_.file("15.mp3")));  // the open one is not tagged
  const std::string log = logText();
  EXPECT_NE(log.find("Opening: " + dir_.file("14.mp3") + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Opening: " + dir_.file("15.mp3") + "\n"), std::string::npos) << log;
}

// With id3v2 a new MP3 interval file starts with its label as title and the station as
// album; a file that is continued after a restart gets no second tag.
TEST_F(IntervalFiles, NewFileStartsWithAnId3v2Tag) {
  settings_.id3v2 = 1;
  cut(at(14, 20, 0));
  write("audio");
  out_.close();
  Id3v2Texts texts;
  texts.title = "mavo 14h -> 15h";
  texts.album = "Radio X";
  const std::vector<unsigned char> v2 = GetId3v2(texts);
  const std::string name = dir_.file("14.mp3");
  EXPECT_EQ(std::string(v2.begin(), v2.end()) + "audio", readFile(name));
  setModified(name, at(14, 21, 0));
  mark_ = SlotMark{};
  cut(at(14, 22, 0));
  write("+more");
  cut(at(15, 0, 0), "audio/aacp");  // and none for AAC
  write("aac");
  out_.close();
  EXPECT_EQ(std::string(v2.begin(), v2.end()) + "audio+more", readFile(name));
  EXPECT_EQ("aac", readFile(dir_.file("15.mp3")));
}

// The station name is the server's text: its tags hold it as it was sent, a Latin-1 name
// read as such, without control characters or bidirectional marks, its '/' kept.
TEST_F(IntervalFiles, TagsHoldTheStationNameCleaned) {
  settings_.id3v2 = 1;
  const std::string sent = "AC/DC Radio\x01 Europ\xE9\x1B[2J\x7F" "enne";  // Latin-1
  cutInterval(at(14, 20, 0), mark_, out_, settings_, sent, "audio/mpeg", "mp3");
  write("audio");
  cutInterval(at(15, 0, 0), mark_, out_, settings_, sent, "audio/mpeg", "mp3");
  out_.close();
  const std::string file = readFile(dir_.file("14.mp3"));
  ASSERT_GE(file.size(), 128u);
  const std::string tag = file.substr(file.size() - 128);
  const std::string v1Name = "AC/DC Radio Europ\xE9[2J" "enne";  // ISO-8859-1 in ID3v1
  EXPECT_EQ(v1Name + std::string(30 - v1Name.size(), '\0'), tag.substr(3, 30));
  EXPECT_EQ(tag.substr(3, 30), tag.substr(63, 30));
  Id3v2Texts texts;
  texts.title = "mavo 14h -> 15h";
  texts.album = "AC/DC Radio Europ\xC3\xA9[2J" "enne";
  const std::vector<unsigned char> v2 = GetId3v2(texts);
  EXPECT_EQ(std::string(v2.begin(), v2.end()) + "audio", file.substr(0, file.size() - 128));
}

TEST_F(IntervalFiles, TagOnlyForMp3WithMavoMeta) {
  const struct { const char* contentType; int mavoMeta; bool tagged; } cases[] = {
      {"audio/mpeg", 1, true},
      {"audio/mpeg; charset=x", 1, true},
      {"audio/aacp", 1, false},
      {"audio/mpeg", 0, false},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.contentType) + " mavoMeta " + std::to_string(c.mavoMeta));
    settings_.mavoMeta = c.mavoMeta;
    mark_ = SlotMark{};
    out_.close();
    const int hour = 2 * round++;
    cut(at(hour, 0, 0), c.contentType);
    write("xx");
    cut(at(hour + 1, 0, 0), c.contentType);
    const std::string name = dir_.file((hour < 10 ? "0" : "") + std::to_string(hour) + ".mp3");
    EXPECT_EQ(c.tagged ? 2u + 128u : 2u, readFile(name).size());
  }
}

TEST_F(IntervalFiles, FileOfAnEarlierDayIsReplaced) {
  const std::string name = dir_.file("14.mp3");
  writeFile(name, "yesterday's recording");
  setModified(name, at(14, 59, 0, -1));
  cut(at(14, 0, 5));
  write("new");
  out_.close();
  EXPECT_EQ("new", readFile(name));
  EXPECT_NE(logText().find("Erasing " + name + "\n"), std::string::npos);
}

// Only a regular file is the slot's old file: a folder of that name, even an empty one
// older than the slot, is neither erased nor written, and that slot is not recorded.
TEST_F(IntervalFiles, OnlyARegularFileIsErased) {
  const std::string name = dir_.file("14.mp3");
  std::filesystem::create_directory(name);
  setModified(name, at(14, 59, 0, -1));
  testing::internal::CaptureStderr();
  cut(at(14, 0, 5));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(out_.isOpen());
  EXPECT_TRUE(std::filesystem::is_directory(name));
  const std::string refused = "Refusing " + name + ": it is not a regular file.\n";
  EXPECT_EQ(refused, err);
  EXPECT_NE(logText().find(refused), std::string::npos) << logText();
  EXPECT_EQ(logText().find("Erasing"), std::string::npos) << logText();
}

// A name in the way of the slot's file (a folder, a FIFO, a link) is left as it is, and
// the slot goes into a file of the fallback name, so that its audio is kept; its tag is
// that of the slot.
TEST_F(IntervalFiles, ANameInTheWayGivesTheSlotTheFallbackName) {
  ScratchDir elsewhere("elsewhere");
  const std::string victim = elsewhere.file("victim");
  writeFile(victim, "kept");
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
    const char* reason;
  };
  const Case cases[] = {
      {"a folder", [](const std::string& n) { std::filesystem::create_directory(n); }, "it is not a regular file"},
      {"a FIFO", [](const std::string& n) { ASSERT_EQ(0, ::mkfifo(n.c_str(), 0600)); }, "it is not a regular file"},
      {"a link", [&](const std::string& n) { std::filesystem::create_symlink(victim, n); }, "it is a symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir_.file("14.mp3"));
    std::filesystem::remove(dir_.file("Radio X 2024-01-01 14-00-05.mp3"));
    mark_ = SlotMark{};
    c.make(dir_.file("14.mp3"));
    testing::internal::CaptureStderr();
    cut(at(14, 0, 5), "audio/mpeg", "Radio X 2024-01-01 14-00-05");
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(out_.isOpen());
    write("audio-14");
    cut(at(15, 0, 0));
    out_.close();
    const std::string fallback = dir_.file("Radio X 2024-01-01 14-00-05.mp3");
    EXPECT_EQ("Refusing " + dir_.file("14.mp3") + ": " + c.reason + ".\nRecording into " + fallback + " instead.\n",
              err);
    const std::string file = readFile(fallback);
    ASSERT_EQ(8u + 128u, file.size());
    EXPECT_EQ("audio-14", file.substr(0, 8));
    EXPECT_EQ(std::string("mavo 14h -> 15h") + std::string(15, '\0'), file.substr(8 + 33, 30));
    EXPECT_EQ("kept", readFile(victim));
    EXPECT_FALSE(std::filesystem::is_regular_file(std::filesystem::symlink_status(dir_.file("14.mp3"))));
  }
}

TEST_F(IntervalFiles, RestartWithinTheSlotAppends) {
  // The slot 14:00-15:00; the earlier run wrote until 14:19 and the new one starts at 14:20.
  const std::string name = dir_.file("14.mp3");
  writeFile(name, "before restart|");
  setModified(name, at(14, 19, 0));
  cut(at(14, 20, 0));
  write("after restart");
  out_.close();
  EXPECT_EQ("before restart|after restart", readFile(name));
  const std::string log = logText();
  EXPECT_NE(log.find("Appending to " + name + "\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Erasing"), std::string::npos) << log;

  // Written just before the slot began: an earlier slot's file of that name.
  setModified(name, at(13, 59, 59));
  mark_ = SlotMark{};
  cut(at(14, 30, 0));
  out_.close();
  EXPECT_EQ("", readFile(name));
}

TEST_F(IntervalFiles, MinuteModeRestartAndLongOutage) {
  settings_.intervalType = IntervalUnit::Minutes;
  settings_.cutDelay = 15;
  cut(at(14, 16, 0));
  write("a");
  // No boundary for an hour: the next one is in the same minute slot of another hour.
  ASSERT_TRUE(mustCut(mark_, tmAt(15, 17), IntervalUnit::Minutes, 15));
  cut(at(15, 17, 0));
  write("b");
  out_.close();
  EXPECT_EQ("b", readFile(dir_.file("15-15.mp3")));
  const std::string closed = readFile(dir_.file("14-15.mp3"));
  ASSERT_EQ(1u + 128u, closed.size());
  EXPECT_EQ("aTAG", closed.substr(0, 4));
  EXPECT_EQ("mavo 14h15 -> 15h15", closed.substr(1 + 33, 19));
}

// Central European time with its clock changes (the last Sundays of March and October).
constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";

// When the clocks go back (2026-10-25, 03:00 CEST becomes 02:00 CET), the minute slots
// of 02:00 come twice: the second pass continues the file of the first instead of
// erasing half an hour of recording.
TEST_F(IntervalFiles, RepeatedHourContinuesItsFile) {
  ::setenv("TZ", kCentralEurope, 1);
  ::tzset();
  settings_.intervalType = IntervalUnit::Minutes;
  settings_.cutDelay = 30;
  settings_.mavoMeta = 0;
  const std::string name = dir_.file("02-00.mp3");
  cut(testsupport::utc(2026, 10, 25, 0, 0, 5));  // 02:00 CEST
  write("first pass|");
  setModified(name, testsupport::utc(2026, 10, 25, 0, 29, 59));
  cut(testsupport::utc(2026, 10, 25, 0, 30, 0));  // 02:30 CEST
  write("x");
  cut(testsupport::utc(2026, 10, 25, 1, 0, 2));   // 02:00 CET
  write("second pass");
  out_.close();
  EXPECT_EQ("first pass|second pass", readFile(name));
  EXPECT_EQ(logText().find("Erasing"), std::string::npos) << logText();
}

// The start of a slot that a clock change falls into, in real seconds.
TEST_F(IntervalFiles, SlotStartCountsClockChanges) {
  ::setenv("TZ", kCentralEurope, 1);
  ::tzset();
  using testsupport::utc;
  const struct { const char* what; IntervalUnit unit; int delay; std::time_t now, start; } cases[] = {
      {"6-hour slot over the autumn change", IntervalUnit::Hours, 6,
       utc(2026, 10, 25, 4, 59), utc(2026, 10, 24, 22, 0)},
      {"6-hour slot over the spring change", IntervalUnit::Hours, 6,
       utc(2026, 3, 29, 3, 59), utc(2026, 3, 28, 23, 0)},
      {"hour repeated, first pass", IntervalUnit::Hours, 1,
       utc(2026, 10, 25, 0, 40), utc(2026, 10, 25, 0, 0)},
      {"hour repeated, second pass: the same slot", IntervalUnit::Hours, 1,
       utc(2026, 10, 25, 1, 40), utc(2026, 10, 25, 0, 0)},
      {"an ordinary day", IntervalUnit::Minutes, 15,
       utc(2026, 12, 22, 13, 20, 7), utc(2026, 12, 22, 13, 15)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::tm local{};
    ASSERT_TRUE(platform::localTime(c.now, local));
    EXPECT_EQ(c.start, slotStartTime(c.now, local, slotOf(local, c.unit, c.delay)));
  }
}

TEST_F(IntervalFiles, WeekDirectoriesFollowTheUtcDate) {
  settings_.weekBackup = 1;
  checkWeekBackup(settings_, at(12, 0, 0));
  for (const char* day :
       {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"})
    EXPECT_TRUE(platform::directoryExists(dir_.file(day))) << day;
  std::string log = logText();
  // A folder made at once is no error: the line is information.
  const std::size_t missing = log.find("Unable to open " + dir_.file("Tuesday") + "/ for writing\n");
  ASSERT_NE(missing, std::string::npos) << log;
  EXPECT_EQ(log.rfind("[DEBUG PRIO 3]", missing), log.rfind("[DEBUG PRIO", missing)) << log;
  EXPECT_NE(log.find("Created " + dir_.file("Tuesday") + "/\n"), std::string::npos) << log;
  checkWeekBackup(settings_, at(12, 0, 0));
  log = logText();
  EXPECT_NE(log.find("Sucessfully opened " + dir_.file("Sunday") + "/\n"), std::string::npos);

  // 00:30 on Wednesday two hours ahead of UTC is still Tuesday in UTC.
  ::setenv("TZ", "UTC-2", 1);
  ::tzset();
  cut(at(22, 30, 0));
  write("x");
  out_.close();
  EXPECT_EQ(0, mark_.hour);
  EXPECT_EQ("x", readFile(dir_.file("Tuesday/00.mp3")));
}

TEST_F(IntervalFiles, WeekDirectoriesNeedBothSettings) {
  settings_.weekBackup = 1;
  settings_.mavoMode = 0;
  checkWeekBackup(settings_, at(12, 0, 0));
  EXPECT_FALSE(fileExists(dir_.file("Tuesday")));
}

TEST_F(IntervalFiles, UncreatableWeekDirectoryEndsTheProcess) {
  settings_.weekBackup = 1;
  settings_.saveDirectory = dir_.file("missing/parent/");
  EXPECT_EXIT(checkWeekBackup(settings_, at(12, 0, 0)), testing::ExitedWithCode(255),
              "Failed trying to create .*missing/parent/[A-Za-z]+/\\. Verify rights\\. "
              "\\(No such file or directory\\)\n");
}

TEST_F(IntervalFiles, UnopenableFileIsReportedAndRecordingResumesLater) {
  settings_.saveDirectory = dir_.file("missing/parent/");
  testing::internal::CaptureStderr();
  cut(at(14, 0, 0));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(out_.isOpen());
  const std::string failed = "Failed trying to create " + dir_.file("missing/parent/") + ": ";
  EXPECT_NE(logText().find(failed), std::string::npos);
  EXPECT_EQ(0u, err.find(failed)) << err;
  EXPECT_FALSE(mustCut(mark_, tmAt(14, 30), IntervalUnit::Hours, 1));
  settings_.saveDirectory = dir_.path() + "/";
  cut(at(15, 0, 0));
  EXPECT_TRUE(out_.isOpen());
}

// The save folder and the weekday folder removed while recording are made again at
// the next cut, and the file of the new slot is opened in them.
TEST_F(IntervalFiles, FoldersRemovedWhileRecordingAreMadeAgain) {
  settings_.weekBackup = 1;
  settings_.saveDirectory = dir_.file("rec/");
  ensureDirectory(settings_.saveDirectory, false);
  checkWeekBackup(settings_, at(12, 0, 0));
  cut(at(14, 0, 0));
  ASSERT_TRUE(out_.isOpen());
  std::filesystem::remove_all(dir_.file("rec"));
  cut(at(15, 0, 0));
  ASSERT_TRUE(out_.isOpen());
  write("y");
  out_.close();
  EXPECT_EQ("y", readFile(dir_.file("rec/Tuesday/15.mp3")));
  EXPECT_NE(logText().find("Created " + dir_.file("rec/Tuesday/") + "\n"), std::string::npos);
}

// A weekday folder replaced by a link while recording is not entered: the next slot
// is not recorded, and nothing is written where the link points.
TEST_F(IntervalFiles, WeekdayFolderReplacedByALinkIsRefused) {
  settings_.weekBackup = 1;
  checkWeekBackup(settings_, at(12, 0, 0));
  cut(at(14, 0, 0));
  ASSERT_TRUE(out_.isOpen());
  ScratchDir elsewhere("elsewhere");
  std::filesystem::remove_all(dir_.file("Tuesday"));
  std::filesystem::create_directory_symlink(elsewhere.path(), dir_.file("Tuesday"));
  testing::internal::CaptureStderr();
  cut(at(15, 0, 0));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(out_.isOpen());
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
  EXPECT_EQ("Refusing " + dir_.file("Tuesday/") + ": it is a symbolic link.\n", err);
}

}  // namespace
