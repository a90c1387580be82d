#include "support/debug.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include "platform/platform.h"
#include "tests/support/log_capture.h"
#include "tests/support/subprocess.h"

namespace {

// Captures what the log writes, at a clock fixed by the test.
class LogCapture : public ::testing::Test {
 protected:
  void TearDown() override { platform::setClock({}); }
  std::string written() { return log_.text(); }
  testsupport::LogCapture log_;
};

TEST(DebugPrefix, Layout) {
  EXPECT_EQ("[09:05:07] [DEBUG PRIO 1][File: mynet][Line: 42] ",
            debugPrefix(9, 5, 7, 1, "mynet", 42));
  // The module name is written literally, never read as a conversion.
  EXPECT_EQ("[23:59:59] [DEBUG PRIO 3][File: %s%n][Line: 0] ", debugPrefix(23, 59, 59, 3, "%s%n", 0));
}

TEST_F(LogCapture, PrioritiesAboveThreeAreDropped) {
  for (int prio = 0; prio <= 5; ++prio) _DEBUG(10, "tunro", prio, "p%d\n", prio);
  const std::string out = written();
  for (int prio = 0; prio <= 3; ++prio)
    EXPECT_NE(out.find("[DEBUG PRIO " + std::to_string(prio) + "]"), std::string::npos);
  EXPECT_EQ(out.find("PRIO 4"), std::string::npos);
  EXPECT_EQ(out.find("PRIO 5"), std::string::npos);
}

TEST_F(LogCapture, LineUsesLocalClockAndArgumentsAreNotExpandedTwice) {
  std::tm tm{};
  tm.tm_year = 126, tm.tm_mon = 11, tm.tm_mday = 22, tm.tm_hour = 14, tm.tm_min = 3,
  tm.tm_sec = 9, tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  platform::setClock([t] { return t; });
  _DEBUG(77, "icy", 2, "title %s\n", "100%s %d");
  _DEBUG(78, "icy", 3, "no line end");
  _DEBUG(79, "icy", 3, "!\n");
  EXPECT_EQ(
      "[14:03:09] [DEBUG PRIO 2][File: icy][Line: 77] title 100%s %d\n"
      "[14:03:09] [DEBUG PRIO 3][File: icy][Line: 78] no line end"
      "[14:03:09] [DEBUG PRIO 3][File: icy][Line: 79] !\n",
      written());
}

TEST(Debug, NothingIsWrittenBeforeAStreamIsSet) {
  SetDebugFile(nullptr);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  _DEBUG(1, "tunro", 1, "lost\n");
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
}

// A watch keeps the last error (priority 1 only), also without a log stream; the inner
// of two watches sees the messages while it lives, the outer one again after it.
TEST(DebugErrorWatch, KeepsTheLastErrorOfItsScope) {
  SetDebugFile(nullptr);
  DebugErrorWatch outer;
  _DEBUG(1, "mynet", 1, "Remote host connection failed.\n");
  _DEBUG(2, "mynet", 3, "Connected.\n");
  EXPECT_EQ("Remote host connection failed.", outer.last());
  {
    DebugErrorWatch inner;
    _DEBUG(3, "mynet", 1, "Unknown error code received: %d\n", 404);
    EXPECT_EQ("Unknown error code received: 404", inner.last());
  }
  EXPECT_EQ("Remote host connection failed.", outer.last());
  outer.clear();
  _DEBUG(4, "tunro", 2, "notice\n");
  EXPECT_EQ("", outer.last());
  _DEBUG(5, "tunro", 1, "%s", std::string(5000, 'x').c_str());
  EXPECT_EQ(std::string(5000, 'x'), outer.last());
}

TEST(Journal, LinesGetThePriorityOfTheirMessage) {
  EXPECT_EQ(2, journalLevel(0));
  EXPECT_EQ(3, journalLevel(1));
  EXPECT_EQ(5, journalLevel(2));
  EXPECT_EQ(6, journalLevel(3));
  struct Case { const char* text; const char* lines; };
  const Case cases[] = {
      {"one\n", "<3>one\n"},
      {"no line end", "<3>no line end\n"},
      {"Uptime: 1\nSongs: 2\n", "<3>Uptime: 1\n<3>Songs: 2\n"},
      {"a\n\nb", "<3>a\n<3>\n<3>b\n"},
      {"", "<3>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.lines, journalLines(c.text, 3));
  }
}

TEST(Journal, StreamMustNameDeviceAndInode) {
  struct Case { const char* value; bool matches; };
  const Case cases[] = {
      {"8:1234", true},   {"8:1235", false}, {"9:1234", false}, {"8:", false},
      {":1234", false},   {"8", false},      {"8:1234x", false}, {"-8:1234", false},
      {"8:1234:5", false}, {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(c.matches, journalStreamMatches(c.value, 8, 1234));
  }
}

// The log "-": standard error, every message a line of its own.
TEST(OpenLog, DashIsStandardErrorOneLinePerMessage) {
  testing::internal::CaptureStderr();
  ASSERT_TRUE(openLog("-"));
  _DEBUG(5, "tunro", 1, "no line end");
  _DEBUG(6, "tunro", 3, "next\n");
  EXPECT_TRUE(writeLog("Uptime: 1\n"));
  closeLog();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, err.find("[Line: 5] no line end\n["));
  EXPECT_NE(std::string::npos, err.find("[Line: 6] next\nUptime: 1\n"));
  EXPECT_EQ(std::string::npos, err.find("<"));
}

// Under systemd, JOURNAL_STREAM names the journal's socket; when it is standard error,
// every line, those of a statistics block included, carries its priority.
TEST(OpenLog, DashOnTheJournalPrefixesEveryLine) {
  testing::internal::CaptureStderr();
  const std::optional<platform::FileIdentity> id = platform::descriptorIdentity(2);
  ASSERT_TRUE(id.has_value());
  const std::string stream = std::to_string(id->device) + ":" + std::to_string(id->inode);
  ::setenv("JOURNAL_STREAM", stream.c_str(), 1);
  openLog("-");
  _DEBUG(5, "mynet", 1, "error");
  _DEBUG(6, "mynet", 2, "notice\n");
  _DEBUG(7, "mynet", 3, "information\n");
  EXPECT_TRUE(writeLog("Uptime: 1\nSongs played: 2\n"));
  closeLog();
  // Another file than standard error: plain lines.
  ::setenv("JOURNAL_STREAM", (std::to_string(id->device) + ":" + std::to_string(id->inode + 1)).c_str(), 1);
  openLog("-");
  _DEBUG(8, "mynet", 1, "plain\n");
  closeLog();
  ::unsetenv("JOURNAL_STREAM");
  EXPECT_EQ(
      "<3>[hh] [DEBUG PRIO 1][File: mynet][Line: 5] error\n"
      "<5>[hh] [DEBUG PRIO 2][File: mynet][Line: 6] notice\n"
      "<6>[hh] [DEBUG PRIO 3][File: mynet][Line: 7] information\n"
      "<6>Uptime: 1\n<6>Songs played: 2\n"
      "[hh] [DEBUG PRIO 1][File: mynet][Line: 8] plain\n",
      std::regex_replace(testing::internal::GetCapturedStderr(), std::regex(R"(\[\d\d:\d\d:\d\d\])"), "[hh]"));
}

// Log rotation: the file is renamed away, and after the reopening the next lines go into
// a new file of the old name; one that cannot be opened leaves the log where it was.
TEST(OpenLog, ReopenWritesIntoAFreshFileOfTheSameName) {
  testsupport::ScratchDir dir("log");
  const std::string path = dir.file("tunro.log");
  ASSERT_TRUE(openLog(path));
  _DEBUG(1, "tunro", 3, "before\n");
  std::filesystem::rename(path, path + ".1");
  _DEBUG(2, "tunro", 3, "still old\n");
  reopenLog();
  _DEBUG(3, "tunro", 3, "after\n");
  EXPECT_TRUE(writeLog("block\n"));

  std::filesystem::rename(path, path + ".2");
  std::filesystem::create_directory(path);  // a folder stands where the file would be
  reopenLog();
  _DEBUG(4, "tunro", 3, "kept\n");
  closeLog();

  const std::string first = testsupport::readFile(path + ".1");
  EXPECT_NE(std::string::npos, first.find("before\n"));
  EXPECT_NE(std::string::npos, first.find("still old\n"));
  EXPECT_EQ(std::string::npos, first.find("after"));
  const std::string second = testsupport::readFile(path + ".2");
  EXPECT_EQ(0u, second.find("[")) << second;
  EXPECT_NE(std::string::npos, second.find("[Line: 3] after\nblock\n"));
  EXPECT_NE(std::string::npos, second.find("Unable to reopen the log file " + path + ": Is a directory\n"));
  EXPECT_NE(std::string::npos, second.find("[Line: 4] kept\n"));
}

// A log file that cannot be opened falls back to standard output, and says why.
TEST(OpenLog, UnopenableFileFallsBackToStandardOutput) {
  testsupport::ScratchDir dir("log");
  testing::internal::CaptureStdout();
  std::string why;
  EXPECT_FALSE(openLog(dir.file("missing/tunro.log"), &why));
  _DEBUG(9, "tunro", 2, "here\n");
  closeLog();
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("[Line: 9] here\n"));
  EXPECT_EQ("No such file or directory", why);
}

// What the start-up said on stderr before the log was open reaches a log file, in its
// order and at its priority, once; it is not repeated on stderr or stdout, which have it.
TEST(OpenLog, NotesKeptForTheLogReachAFileOnly) {
  testsupport::ScratchDir dir("log");
  SetDebugFile(nullptr);  // what earlier tests of this process kept is dropped
  keepForLog(7, "tunro", 2, "Unknown key `x' in config file; ignored.\n");
  keepForLog(8, "tunro", 1, "Refused");
  ASSERT_TRUE(openLog(dir.file("tunro.log")));
  keepForLog(9, "tunro", 2, "later\n");
  _DEBUG(10, "tunro", 3, "next\n");
  closeLog();
  const std::string log = testsupport::readFile(dir.file("tunro.log"));
  const std::regex lines(
      "\\[..:..:..\\] \\[DEBUG PRIO 2\\]\\[File: tunro\\]\\[Line: 7\\] Unknown key `x' in config file; ignored.\n"
      "\\[..:..:..\\] \\[DEBUG PRIO 1\\]\\[File: tunro\\]\\[Line: 8\\] Refused\n"
      "\\[..:..:..\\] \\[DEBUG PRIO 2\\]\\[File: tunro\\]\\[Line: 9\\] later\n"
      "\\[..:..:..\\] \\[DEBUG PRIO 3\\]\\[File: tunro\\]\\[Line: 10\\] next\n");
  EXPECT_TRUE(std::regex_match(log, lines)) << log;

  for (const bool dash : {true, false}) {
    keepForLog(11, "tunro", 2, "said once\n");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(dash, openLog(dash ? "-" : dir.file("missing/tunro.log")));
    keepForLog(12, "tunro", 2, "said once too\n");
    closeLog();
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
  }
}

}  // namespace
