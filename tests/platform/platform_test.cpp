// The process part of the platform layer: the stop timer, the cause of a stop, the
// folder lock, and the names of a shared folder that are never taken through a link.
#include "platform/platform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>

#include "tests/support/subprocess.h"
#include "tests/support/terminal.h"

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

// SIGHUP stops the program as SIGTERM does where there is a terminal to lose, unless it
// was ignored at start-up (nohup); without a terminal (a service) it asks for the log to
// be reopened, and is counted for the trust store.
TEST(StopCauseDeathTest, AHangupStopsOnlyWithATerminal) {
  struct Case {
    const char* what;
    bool terminal, ignored;
    bool stops;
  };
  const Case cases[] = {
      {"no terminal", false, false, false},
      {"a terminal", true, false, true},
      {"a terminal, under nohup", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto run = [&c] {
      const int terminal = c.terminal ? testsupport::takeTerminal() : -1;
      if (c.terminal ? terminal < 0 : !testsupport::leaveTerminal()) std::_Exit(2);
      if (c.ignored) std::signal(SIGHUP, SIG_IGN);
      platform::installStopHandlers();
      std::raise(SIGHUP);
      const bool stopped = platform::stopRequested() && platform::stopCause() == platform::StopCause::Hangup;
      const bool reopen = platform::takeReopenRequest() && platform::hangups() == 1;
      // A later SIGTERM changes nothing of the first cause.
      std::raise(SIGTERM);
      const bool kept = platform::stopCause() == (c.stops ? platform::StopCause::Hangup : platform::StopCause::Terminate);
      std::_Exit(kept && (c.stops ? stopped && !reopen : reopen && !stopped) ? 0 : 1);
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
    platform::SystemError error;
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
  platform::SystemError error;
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
  EXPECT_TRUE(error.notFound);
  EXPECT_EQ(ENOENT, error.code);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
}

// A shared folder with every kind of name that must not be opened as a file, pointing
// out of it where it can.
class SharedFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::writeFile(victim(), "precious");
    std::filesystem::create_symlink(victim(), name("link"));
    std::filesystem::create_symlink(outside_.file("absent"), name("dangling"));
    std::filesystem::create_symlink(outside_.path(), name("folder-link"));
    std::filesystem::create_directory(name("folder"));
    ASSERT_EQ(0, ::mkfifo(name("pipe").c_str(), 0600));
  }
  std::string name(const char* n) const { return shared_.file(n); }
  std::string victim() const { return outside_.file("victim"); }
  // Nothing outside was written, emptied or created.
  void expectOutsideUntouched() const {
    EXPECT_EQ("precious", testsupport::readFile(victim()));
    EXPECT_FALSE(testsupport::fileExists(outside_.file("absent")));
    EXPECT_EQ(1, std::distance(std::filesystem::directory_iterator(outside_.path()), {}));
  }

  testsupport::ScratchDir shared_{"shared"};
  testsupport::ScratchDir outside_{"outside"};
};

struct Refused {
  const char* name;
  platform::Refusal why;
};
const Refused kRefused[] = {
    {"link", platform::Refusal::Link},
    {"dangling", platform::Refusal::Link},
    {"folder-link", platform::Refusal::Link},
    {"folder-link/", platform::Refusal::Link},
    {"folder", platform::Refusal::NotRegular},
    {"pipe", platform::Refusal::NotRegular},  // and the open does not wait for a reader
};

TEST_F(SharedFolder, OpenFileRefusesWhatIsNotARegularFile) {
  for (const auto mode : {platform::OpenMode::CreateExclusive, platform::OpenMode::CreateTruncate,
                          platform::OpenMode::Append}) {
    for (const auto& c : kRefused) {
      SCOPED_TRACE(std::string(c.name) + " in mode " + std::to_string(static_cast<int>(mode)));
      platform::Refusal why = platform::Refusal::None;
      const platform::FileDescriptor fd = platform::openFile(name(c.name), mode, &why);
      EXPECT_FALSE(fd.valid());
      EXPECT_EQ(c.why, why);
    }
  }
  expectOutsideUntouched();
  // A regular file is opened, and says nothing was refused.
  platform::Refusal why = platform::Refusal::Link;
  EXPECT_TRUE(platform::openFile(name("plain"), platform::OpenMode::Append, &why).valid());
  EXPECT_EQ(platform::Refusal::None, why);
}

TEST_F(SharedFolder, EntryKindIsTheNameItself) {
  using Kind = platform::EntryKind;
  testsupport::writeFile(name("plain"), "x");
  const struct { const char* name; Kind kind; } cases[] = {
      {"plain", Kind::File},      {"folder", Kind::Folder},     {"folder/", Kind::Folder},
      {"link", Kind::Link},       {"dangling", Kind::Link},     {"folder-link", Kind::Link},
      {"folder-link/", Kind::Link}, {"pipe", Kind::Other},      {"missing", Kind::Missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.kind, platform::entryKind(name(c.name)));
  }
  // A link is a folder of its own for directoryExists only, which is for the save folder.
  EXPECT_TRUE(platform::directoryExists(name("folder-link")));
  EXPECT_FALSE(platform::makeDirectory(name("dangling")));
  EXPECT_TRUE(platform::modificationTime(name("dangling")).has_value());
}

// A folder's entries, whatever they are, links listed and not followed; a folder that
// is a link is listed through it (the save folder may be one), a missing one not at all.
TEST_F(SharedFolder, FolderEntriesListEveryName) {
  testsupport::writeFile(name("Caf\xC3\xA9.mp3"), "x");
  std::optional<std::vector<std::string>> names = platform::folderEntries(shared_.path());
  ASSERT_TRUE(names.has_value());
  std::sort(names->begin(), names->end());
  EXPECT_EQ((std::vector<std::string>{"Caf\xC3\xA9.mp3", "dangling", "folder", "folder-link", "link", "pipe"}), *names);
  EXPECT_EQ(0u, platform::folderEntries(name("folder"))->size());
  EXPECT_EQ(1u, platform::folderEntries(name("folder-link/"))->size());  // the outside folder's one file
  EXPECT_FALSE(platform::folderEntries(name("missing")).has_value());
  EXPECT_FALSE(platform::folderEntries(name("Caf\xC3\xA9.mp3")).has_value());
}

// The size of a regular file itself: a link to a file has none, whatever its target.
TEST_F(SharedFolder, FileSizeIsOnlyARegularFiles) {
  testsupport::writeFile(name("plain"), "12345");
  EXPECT_EQ(std::optional<std::uint64_t>(5), platform::fileSize(name("plain")));
  for (const auto& c : kRefused) EXPECT_FALSE(platform::fileSize(name(c.name)).has_value()) << c.name;
  EXPECT_FALSE(platform::fileSize(name("missing")).has_value());
}

TEST_F(SharedFolder, RemoveFileRemovesOnlyARegularFile) {
  testsupport::writeFile(name("plain"), "x");
  EXPECT_TRUE(platform::removeFile(name("plain")));
  EXPECT_FALSE(testsupport::fileExists(name("plain")));
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.name);
    platform::Refusal why = platform::Refusal::None;
    EXPECT_FALSE(platform::removeFile(name(c.name), &why));
    EXPECT_EQ(c.why, why);
    EXPECT_NE(platform::EntryKind::Missing, platform::entryKind(name(c.name)));
  }
  expectOutsideUntouched();
}

TEST_F(SharedFolder, LockFileThroughALinkIsRefused) {
  for (const char* n : {"link", "dangling"}) {
    SCOPED_TRACE(n);
    platform::FileLock lock;
    platform::SystemError error;
    platform::Refusal why = platform::Refusal::None;
    EXPECT_EQ(platform::FileLock::Outcome::Refused, platform::FileLock::acquire(name(n), lock, error, &why));
    EXPECT_EQ(platform::Refusal::Link, why);
    EXPECT_FALSE(lock.held());
  }
  expectOutsideUntouched();
  // A lock file replaced by a link to itself is no longer the one held.
  platform::FileLock lock;
  platform::SystemError error;
  ASSERT_EQ(platform::FileLock::Outcome::Locked, platform::FileLock::acquire(name("lock"), lock, error));
  std::filesystem::rename(name("lock"), name("lock-moved"));
  std::filesystem::create_symlink(name("lock-moved"), name("lock"));
  EXPECT_FALSE(lock.heldAt(name("lock")));
  EXPECT_TRUE(lock.heldAt(name("lock-moved")));
}

}  // namespace
