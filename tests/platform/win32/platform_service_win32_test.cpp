// The Windows service layer's parts that need no service manager: the command line a
// station's service is started with, read back as Windows reads command lines, and what
// the service does with the manager's controls. (Installing, starting, stopping and
// removing a service under Wine is end to end: tests/e2e/windows_setup_test.cpp.)
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/platform_service.h"
#include "platform/win32/win32_service.h"

namespace {

std::vector<std::wstring> argumentsOf(const std::wstring& commandLine) {
  int n = 0;
  wchar_t** words = ::CommandLineToArgvW(commandLine.c_str(), &n);
  std::vector<std::wstring> out(words, words + n);
  ::LocalFree(words);
  return out;
}

TEST(WindowsServiceCommandLine, ReadsBackAsItWasWritten) {
  const std::wstring program = L"C:\\Program Files\\Tunro\\tunro.exe";
  const std::wstring config = L"D:\\Radio Stations\\jazz & blues\\jazz.conf";
  const std::wstring line = platform::win32::serviceCommandLine(program, L"Jazz FM é", config);
  EXPECT_EQ(L"\"C:\\Program Files\\Tunro\\tunro.exe\" -service \"Jazz FM é\" -c "
            L"\"D:\\Radio Stations\\jazz & blues\\jazz.conf\"",
            line);
  EXPECT_EQ((std::vector<std::wstring>{program, L"-service", L"Jazz FM é", L"-c", config}), argumentsOf(line));
  // Backslashes before a quote, or before the closing one, and quotes themselves.
  for (const std::wstring word : {L"a\\\\", L"say \"hi\"", L"x\\\"y", L"\\\\server\\share\\", L""}) {
    SCOPED_TRACE(testing::PrintToString(word));
    const std::vector<std::wstring> back = argumentsOf(L"tunro.exe " + platform::win32::quotedArgument(word));
    ASSERT_EQ(2u, back.size());
    EXPECT_EQ(word, back[1]);
  }
}

// The manager's stop and the system's shutdown are the stop of Ctrl-Break: every wait
// ends, and the log says SIGTERM. Each in a process of its own (a death test): the stop
// request of a process stays.
TEST(WindowsServiceControlDeathTest, StopAndShutdownAreAStop) {
  for (const DWORD control : {static_cast<DWORD>(SERVICE_CONTROL_STOP), static_cast<DWORD>(SERVICE_CONTROL_SHUTDOWN)}) {
    SCOPED_TRACE(control);
    const auto run = [control] {
      platform::installStopHandlers();
      const bool before = platform::stopRequested();
      const bool asked = platform::win32::serviceControl(SERVICE_CONTROL_INTERROGATE) == NO_ERROR &&
                         platform::win32::serviceControl(SERVICE_CONTROL_PAUSE) == ERROR_CALL_NOT_IMPLEMENTED &&
                         !platform::stopRequested() && platform::win32::serviceControl(control) == NO_ERROR;
      platform::sleepSeconds(30);  // ends at once
      std::_Exit(!before && asked && platform::stopRequested() &&
                         platform::stopCause() == platform::StopCause::Terminate && !platform::runningAsService()
                     ? 0
                     : 1);
    };
    EXPECT_EXIT(run(), testing::ExitedWithCode(0), "");
  }
}

// A program that the service manager did not start says so, and runs nothing.
TEST(WindowsService, RunRefusedOutsideTheServiceManager) {
  std::string why;
  bool ran = false;
  const auto status = platform::runService("Tunro test", "", "test", [&ran] { return ran = true, 0; }, why);
  EXPECT_FALSE(status.has_value());
  EXPECT_FALSE(ran);
  EXPECT_EQ("the Service Control Manager did not start this program (net start \"Tunro test\" starts it)", why);
}

}  // namespace
