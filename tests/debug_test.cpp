#include "debug.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "log_capture.h"
#include "platform.h"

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

}  // namespace
