// The process part of the platform layer: the stop timer, the cause of a stop and the
// folder lock.
#include "platform/platform.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>

#include "tests/support/subprocess.h"

namespace {

using Clock = std::chrono::steady_clock;

// The stop timer ends a sleep at once when it fires, and tells itself apart from a signal.
TEST(StopTimerDeathTest, EndsASleepOnTime) {
  const auto run = [] {
    if (platform::stopRequested() || platform::stopTimerFired()) std::_Exit(2);
    platform::installStopHandlers();
    const auto start = Clock::now();
    platform::stopAfter(1);
    platform::sleepSeconds(30);
    const auto waited = Clock::now() - start;
    const bool onTime = waited >= std::chrono::milliseconds(900) && waited < std::chrono::seconds(5);
    std::_Exit(platform::stopRequested() && platform::stopTimerFired() && onTime ? 0 : 1);
  };
  EXPECT_EXIT(run(), testing::ExitedWithCode(0), "");
  const auto atOnce = [] {
    platform::stopAfter(0);
    std::_Exit(platform::stopRequested() && platform::stopTimerFired() ? 0 : 1);
  };
  EXPECT_EXIT(atOnce(), testing::ExitedWithCode(0), "");
}

// The first of the stop signals and the timer is the cause of the stop; later ones
// change nothing.
TEST(StopCauseDeathTest, TheFirstCauseIsKept) {
  struct Case {
    int first, second;  // 0: the stop timer
    platform::StopCause cause;
  };
  const Case cases[] = {
      {SIGINT, SIGTERM, platform::StopCause::Interrupt},
      {SIGTERM, SIGINT, platform::StopCause::Terminate},
      {0, SIGTERM, platform::StopCause::Timer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    const auto run = [&c] {
      platform::installStopHandlers();
      if (platform::stopCause() != platform::StopCause::None) std::_Exit(2);
      for (const int s : {c.first, c.second}) {
        if (s == 0)
          platform::stopAfter(0);
        else
          std::raise(s);
      }
      std::_Exit(platform::stopRequested() && platform::stopCause() == c.cause ? 0 : 1);
    };
    EXPECT_EXIT(run(), testing::ExitedWithCode(0), "");
  }
}

// The lock is exclusive between processes and released when its holder dies.
TEST(FileLock, ExclusiveAndReleasedWhenTheHolderDies) {
  testsupport::ScratchDir dir("lock");
  const std::string path = dir.file(".tunro.lock");
  int pipeFds[2];
  ASSERT_EQ(0, ::pipe(pipeFds));
  const pid_t child = ::fork();
  if (child == 0) {
    platform::FileLock lock;
    int error = 0;
    const bool locked = platform::FileLock::acquire(path, lock, error) == platform::FileLock::Outcome::Locked;
    const char c = locked ? 'L' : 'F';
    if (::write(pipeFds[1], &c, 1) != 1) std::_Exit(3);
    ::pause();
    std::_Exit(0);
  }
  char c = 0;
  ASSERT_EQ(1, ::read(pipeFds[0], &c, 1));
  ASSERT_EQ('L', c);
  platform::FileLock mine;
  int error = 0;
  EXPECT_EQ(platform::FileLock::Outcome::Busy, platform::FileLock::acquire(path, mine, error));
  EXPECT_FALSE(mine.held());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(platform::FileLock::Outcome::Locked, platform::FileLock::acquire(path, mine, error));
  EXPECT_TRUE(mine.held());
  EXPECT_TRUE(mine.rewrite("42\n"));
  EXPECT_EQ("42\n", testsupport::readFile(path));
  // A lock file removed, or replaced by another one, is no longer the one held.
  EXPECT_TRUE(mine.heldAt(path));
  ::unlink(path.c_str());
  EXPECT_FALSE(mine.heldAt(path));
  testsupport::writeFile(path, "");
  EXPECT_FALSE(mine.heldAt(path));
  EXPECT_EQ(platform::FileLock::Outcome::Failed,
            platform::FileLock::acquire(dir.file("missing/.tunro.lock"), mine, error));
  EXPECT_EQ(ENOENT, error);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
}

}  // namespace
