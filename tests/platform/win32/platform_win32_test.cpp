// The Windows layer's clock, process and file parts: errors as values with the system's
// text, UTF-8 names through the wide functions, exclusive creation, names that are never
// taken through a link (reparse point), the folder lock, the stop timer, and the local
// time of the system's zone (the WindowsParis tests run with TZ=Europe/Paris, given to
// Wine by ctest: the zone of a Windows process is the one it started in), and the weekday
// names of the user's language (the WindowsRussian tests run in ru_RU.UTF-8).
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "recording/interval.h"
#include "tests/support/subprocess.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::ScratchDir;

std::wstring wide(const std::string& utf8) {
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string contentOf(const std::string& path) { return testsupport::readFile(path); }

TEST(WindowsFiles, ModesAndErrorsOfOpenFile) {
  ScratchDir dir("files");
  const std::string path = dir.file("f");
  {
    const platform::FileDescriptor fd = platform::openFile(path, platform::OpenMode::CreateExclusive);
    ASSERT_TRUE(fd.valid());
    ASSERT_TRUE(platform::writeAll(fd, "old", 3));
  }
  // Exclusive: any existing name fails, and says it exists, with the system's text.
  platform::Refusal why = platform::Refusal::Link;
  EXPECT_FALSE(platform::openFile(path, platform::OpenMode::CreateExclusive, &why).valid());
  const platform::SystemError exists = platform::lastError();
  EXPECT_TRUE(exists.alreadyExists);
  EXPECT_FALSE(exists.text.empty());
  EXPECT_EQ(platform::Refusal::None, why);
  {
    // Two appenders: each write goes to the end, whoever wrote last.
    const platform::FileDescriptor a = platform::openFile(path, platform::OpenMode::Append);
    const platform::FileDescriptor b = platform::openFile(path, platform::OpenMode::Append);
    ASSERT_TRUE(a.valid() && b.valid());
    EXPECT_TRUE(platform::writeAll(a, "-a", 2));
    EXPECT_TRUE(platform::writeAll(b, "-b", 2));
    EXPECT_TRUE(platform::writeAll(a, "-c", 2));
    // Shared for reading while it is open.
    EXPECT_EQ("old-a-b-c", contentOf(path));
  }
  {
    const platform::FileDescriptor fd = platform::openFile(path, platform::OpenMode::CreateTruncate);
    ASSERT_TRUE(fd.valid());
    EXPECT_EQ("", contentOf(path));
  }
  EXPECT_FALSE(platform::openFile(dir.file("missing/f"), platform::OpenMode::Append).valid());
  EXPECT_TRUE(platform::lastError().notFound);
  platform::clearLastError();
  EXPECT_EQ(0, platform::lastError().code);
}

// The program's names are UTF-8; Windows keeps them as UTF-16, and they come back the same.
TEST(WindowsFiles, Utf8NamesRoundTrip) {
  ScratchDir dir("names");
  const std::string name = "Caf\xC3\xA9 - \xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";  // Café - Привет
  const std::string folder = dir.file("d\xC3\xA9j\xC3\xA0");                                     // déjà
  ASSERT_TRUE(platform::makeDirectory(folder));
  EXPECT_EQ(platform::EntryKind::Folder, platform::entryKind(folder));
  EXPECT_TRUE(platform::directoryExists(folder));
  const std::string path = folder + "/" + name + ".mp3";
  ASSERT_TRUE(platform::openFile(path, platform::OpenMode::CreateExclusive).valid());
  EXPECT_EQ(platform::EntryKind::File, platform::entryKind(path));
  // What the system lists is that name, in UTF-16.
  const auto first = std::filesystem::directory_iterator(std::filesystem::path(wide(folder)));
  ASSERT_NE(std::filesystem::directory_iterator(), first);
  EXPECT_EQ(wide(name + ".mp3"), first->path().filename().wstring());
  // And the program lists it in UTF-8; a missing folder not at all.
  EXPECT_EQ(std::vector<std::string>{name + ".mp3"}, platform::folderEntries(folder + "/"));
  EXPECT_FALSE(platform::folderEntries(folder + "/missing").has_value());
  EXPECT_TRUE(platform::renameNoReplace(path, folder + "/moved"));
  EXPECT_TRUE(platform::removeFile(folder + "/moved"));
}

// A ':' past the drive would name a stream of another file (an NTFS alternate data
// stream): such a name is refused, and nothing is made.
TEST(WindowsFiles, AColonPastTheDriveIsRefused) {
  ScratchDir dir("colon");
  EXPECT_FALSE(platform::openFile(dir.file("Artist: Song.mp3"), platform::OpenMode::CreateExclusive).valid());
  EXPECT_EQ(ERROR_INVALID_NAME, static_cast<DWORD>(platform::lastError().code));
  EXPECT_FALSE(platform::makeDirectory(dir.file("a:b")));
  EXPECT_EQ(platform::EntryKind::Missing, platform::entryKind(dir.file("Artist: Song.mp3")));
  EXPECT_EQ(std::filesystem::directory_iterator(), std::filesystem::directory_iterator(std::filesystem::path(wide(dir.path()))));
  // A drive is no stream: "C:" and "\\?\C:" begin a name as they always do.
  EXPECT_TRUE(platform::directoryExists("C:\\"));
  EXPECT_TRUE(platform::directoryExists("\\\\?\\C:\\"));
}

TEST(WindowsFiles, RenameNeverReplacesAndKeepsTheFileOpen) {
  ScratchDir dir("rename");
  const platform::FileDescriptor fd = platform::openFile(dir.file("a"), platform::OpenMode::CreateExclusive);
  ASSERT_TRUE(fd.valid());
  testsupport::writeFile(dir.file("b"), "other");
  EXPECT_FALSE(platform::renameNoReplace(dir.file("a"), dir.file("b")));
  EXPECT_TRUE(platform::lastError().alreadyExists);
  EXPECT_EQ("other", contentOf(dir.file("b")));
  ASSERT_TRUE(platform::renameNoReplace(dir.file("a"), dir.file("c")));
  EXPECT_TRUE(platform::writeAll(fd, "written after the move", 22));
  EXPECT_EQ("written after the move", contentOf(dir.file("c")));
}

// A file written in full replaces another in one step (the cue sheets): the size of the
// new one is read from its name, and a folder of that name is never replaced.
TEST(WindowsFiles, ReplaceSyncAndSize) {
  ScratchDir dir("replace");
  testsupport::writeFile(dir.file("sheet"), "old sheet");
  {
    const platform::FileDescriptor fd = platform::openFile(dir.file("temp"), platform::OpenMode::CreateExclusive);
    ASSERT_TRUE(fd.valid());
    ASSERT_TRUE(platform::writeAll(fd, "the new one", 11));
    EXPECT_TRUE(platform::syncFile(fd));
  }
  EXPECT_FALSE(platform::syncFile(platform::FileDescriptor()));
  EXPECT_EQ(11u, platform::fileSize(dir.file("temp")).value_or(0));
  ASSERT_TRUE(platform::replaceFile(dir.file("temp"), dir.file("sheet")));
  EXPECT_EQ("the new one", contentOf(dir.file("sheet")));
  EXPECT_EQ(platform::EntryKind::Missing, platform::entryKind(dir.file("temp")));
  ASSERT_TRUE(platform::makeDirectory(dir.file("folder")));
  EXPECT_FALSE(platform::replaceFile(dir.file("sheet"), dir.file("folder")));
  EXPECT_NE(0, platform::lastError().code);
  EXPECT_EQ("the new one", contentOf(dir.file("sheet")));
  EXPECT_FALSE(platform::fileSize(dir.file("folder")).has_value());
  EXPECT_FALSE(platform::fileSize(dir.file("missing")).has_value());
  testsupport::writeFile(dir.file("empty"), "");
  EXPECT_EQ(0u, platform::fileSize(dir.file("empty")).value_or(1));
}

// A shared folder with links (reparse points) in place of names the program opens.
class WindowsLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::writeFile(victim(), "precious");
    ASSERT_TRUE(platform::makeDirectory(name("folder")));
    if (!link(name("link"), victim(), false) || !link(name("dangling"), outside_.file("absent"), false) ||
        !link(name("folder-link"), outside_.path(), true))
      GTEST_SKIP() << "no symbolic link can be made here (Windows gives that right to administrators, or in "
                      "developer mode): error "
                   << ::GetLastError();
    // Wine 8 has only a stub of CreateSymbolicLinkW, which says it made the link; and
    // it shows a link of its Unix side to a file as that file, so that no Windows
    // program can tell one there (the end-to-end tests say what then holds).
    if (::GetFileAttributesW(wide(name("link")).c_str()) == INVALID_FILE_ATTRIBUTES)
      GTEST_SKIP() << "CreateSymbolicLinkW made no link (Wine 8 has only a stub of it): the reparse points of "
                      "real Windows cannot be tried here";
  }
  static bool link(const std::string& at, const std::string& target, bool folder) {
    const DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE | (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0);
    return ::CreateSymbolicLinkW(wide(at).c_str(), wide(target).c_str(), flags) != 0;
  }
  std::string name(const char* n) const { return shared_.file(n); }
  std::string victim() const { return outside_.file("victim"); }
  void expectOutsideUntouched() const {
    EXPECT_EQ("precious", contentOf(victim()));
    EXPECT_FALSE(testsupport::fileExists(outside_.file("absent")));
  }

  ScratchDir shared_{"shared"};
  ScratchDir outside_{"outside"};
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
};

TEST_F(WindowsLinks, NothingIsOpenedRemovedOrLockedThroughALink) {
  for (const auto mode : {platform::OpenMode::CreateExclusive, platform::OpenMode::CreateTruncate,
                          platform::OpenMode::Append}) {
    for (const auto& c : kRefused) {
      SCOPED_TRACE(std::string(c.name) + " in mode " + std::to_string(static_cast<int>(mode)));
      platform::Refusal why = platform::Refusal::None;
      EXPECT_FALSE(platform::openFile(name(c.name), mode, &why).valid());
      EXPECT_EQ(c.why, why);
    }
  }
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.name);
    platform::Refusal why = platform::Refusal::None;
    EXPECT_FALSE(platform::removeFile(name(c.name), &why));
    EXPECT_EQ(c.why, why);
    EXPECT_NE(platform::EntryKind::Missing, platform::entryKind(name(c.name)));
    platform::FileLock lock;
    platform::SystemError error;
    EXPECT_EQ(platform::FileLock::Outcome::Refused, platform::FileLock::acquire(name(c.name), lock, error, &why));
  }
  expectOutsideUntouched();
}

TEST_F(WindowsLinks, EntryKindIsTheNameItself) {
  using Kind = platform::EntryKind;
  testsupport::writeFile(name("plain"), "x");
  const struct { const char* name; Kind kind; } cases[] = {
      {"plain", Kind::File}, {"folder", Kind::Folder}, {"folder/", Kind::Folder}, {"link", Kind::Link},
      {"dangling", Kind::Link}, {"folder-link", Kind::Link}, {"folder-link/", Kind::Link}, {"missing", Kind::Missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.kind, platform::entryKind(name(c.name)));
  }
  // Only directoryExists follows a link: it is for the save folder the user named.
  EXPECT_TRUE(platform::directoryExists(name("folder-link")));
  EXPECT_FALSE(platform::makeDirectory(name("dangling")));
  EXPECT_TRUE(platform::lastError().alreadyExists);
}

// The lock is on one byte far past the content: others can still read the process id,
// but no second holder gets it (another handle is another holder, even in one process),
// and it goes when its holder ends.
TEST(WindowsFileLock, ExclusiveReadableAndReleasedWithItsHolder) {
  ScratchDir dir("lock");
  const std::string path = dir.file(".tunro.lock");
  {
    platform::FileLock mine;
    platform::SystemError error;
    ASSERT_EQ(platform::FileLock::Outcome::Locked, platform::FileLock::acquire(path, mine, error));
    EXPECT_TRUE(mine.rewrite("4242\n"));
    EXPECT_EQ("4242\n", contentOf(path));
    platform::FileLock second;
    EXPECT_EQ(platform::FileLock::Outcome::Busy, platform::FileLock::acquire(path, second, error));
    EXPECT_FALSE(second.held());
    EXPECT_TRUE(mine.heldAt(path));
    EXPECT_FALSE(mine.heldAt(dir.file("other")));
  }
  // A holder that ends without letting go: its lock goes with it.
  EXPECT_EXIT(
      {
        platform::FileLock held;
        platform::SystemError error;
        if (platform::FileLock::acquire(path, held, error) != platform::FileLock::Outcome::Locked) std::_Exit(2);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
  platform::FileLock again;
  platform::SystemError error;
  EXPECT_EQ(platform::FileLock::Outcome::Locked, platform::FileLock::acquire(path, again, error));
  EXPECT_EQ(platform::FileLock::Outcome::Failed, platform::FileLock::acquire(dir.file("missing/.tunro.lock"), again, error));
  EXPECT_TRUE(error.notFound);
}

// The stop timer ends a sleep at once when it fires, and tells itself apart.
TEST(WindowsStopTimerDeathTest, EndsASleepOnTime) {
  const auto run = [] {
    if (platform::stopRequested() || platform::stopTimerFired() || platform::stopCause() != platform::StopCause::None)
      std::_Exit(2);
    platform::installStopHandlers();
    const auto start = Clock::now();
    platform::stopAfter(1);
    platform::sleepSeconds(30);
    const auto waited = Clock::now() - start;
    const bool onTime = waited >= std::chrono::milliseconds(900) && waited < std::chrono::seconds(5);
    std::_Exit(platform::stopRequested() && platform::stopTimerFired() &&
                       platform::stopCause() == platform::StopCause::Timer && onTime
                   ? 0
                   : 1);
  };
  EXPECT_EXIT(run(), testing::ExitedWithCode(0), "");
  EXPECT_FALSE(platform::takeReopenRequest());  // no SIGHUP on Windows
}

TEST(WindowsClock, NowAndModificationTimesAreUnixSeconds) {
  ScratchDir dir("clock");
  const std::string path = dir.file("f");
  testsupport::writeFile(path, "x");
  const std::time_t now = platform::now();
  const auto modified = platform::modificationTime(path);
  ASSERT_TRUE(modified.has_value());
  EXPECT_LE(std::llabs(static_cast<long long>(*modified - now)), 5);
  EXPECT_FALSE(platform::modificationTime(dir.file("missing")).has_value());
}

// The weekday names come from the user's locale, in UTF-8; Wine takes it from LANG, and
// ctest runs the tests in C.UTF-8 (English).
TEST(WindowsCalendar, WeekdayNamesOfTheUserLocale) {
  wchar_t locale[LOCALE_NAME_MAX_LENGTH] = L"";
  ::GetUserDefaultLocaleName(locale, LOCALE_NAME_MAX_LENGTH);
  if (std::wcsncmp(locale, L"en-", 3) != 0) GTEST_SKIP() << "the user's locale is not English";
  EXPECT_EQ("Thursday", platform::weekdayName(0).value_or(""));
  EXPECT_EQ("Wednesday", platform::weekdayName(-86400).value_or(""));  // 1969-12-31
  EXPECT_EQ("Thursday", platform::weekdayNameC(0));
}

// A name longer than 20 bytes in UTF-8 comes whole: Russian's Monday and Sunday take 22.
// The WindowsRussian tests run with LANG and LC_ALL ru_RU.UTF-8 (given to Wine by ctest,
// which takes the user's language from them; that locale must be installed on Linux).
TEST(WindowsRussian, WeekdayNamesComeWhole) {
  wchar_t locale[LOCALE_NAME_MAX_LENGTH] = L"";
  ::GetUserDefaultLocaleName(locale, LOCALE_NAME_MAX_LENGTH);
  if (std::wcsncmp(locale, L"ru-", 3) != 0) GTEST_SKIP() << "the user's locale is not Russian";
  EXPECT_EQ("понедельник", platform::weekdayName(1704067200).value_or("(none)"));  // 2024-01-01
  EXPECT_EQ("воскресенье", platform::weekdayName(1704067200 - 86400).value_or("(none)"));
  EXPECT_EQ("пятница", platform::weekdayName(1704067200 + 4 * 86400).value_or("(none)"));
}

// The zone of these tests is Europe/Paris (ctest sets TZ for them): the hours of the
// local clock around the changes of 2026, and the mktime reading of clock fields with
// and without daylight saving time.
bool inParis() {
  TIME_ZONE_INFORMATION zone{};
  ::GetTimeZoneInformation(&zone);
  return zone.Bias == -60;
}

std::time_t utc(int year, int month, int day, int hour, int minute, int second = 0) {
  SYSTEMTIME st{static_cast<WORD>(year), static_cast<WORD>(month), 0, static_cast<WORD>(day),
                static_cast<WORD>(hour), static_cast<WORD>(minute), static_cast<WORD>(second), 0};
  FILETIME ft{};
  ::SystemTimeToFileTime(&st, &ft);
  const std::int64_t ticks = (static_cast<std::int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return static_cast<std::time_t>((ticks - 116444736000000000LL) / 10000000LL);
}

TEST(WindowsParis, LocalTimeAcrossTheChangesOfTheClocks) {
  if (!inParis()) GTEST_SKIP() << "TZ is not Europe/Paris in this process";
  const struct { std::time_t t; int hour, minute, isdst, yday; } cases[] = {
      {utc(2026, 1, 15, 12, 0), 13, 0, 0, 14},
      {utc(2026, 7, 15, 12, 0), 14, 0, 1, 195},
      {utc(2026, 3, 29, 0, 59), 1, 59, 0, 87},  // the last minute before the spring change
      {utc(2026, 3, 29, 1, 0), 3, 0, 1, 87},
      {utc(2026, 10, 25, 0, 30), 2, 30, 1, 297},  // 02:30 twice: first in summer time
      {utc(2026, 10, 25, 1, 30), 2, 30, 0, 297},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t);
    std::tm local{};
    ASSERT_TRUE(platform::localTime(c.t, local));
    EXPECT_EQ(c.hour, local.tm_hour);
    EXPECT_EQ(c.minute, local.tm_min);
    EXPECT_EQ(c.isdst, local.tm_isdst);
    EXPECT_EQ(c.yday, local.tm_yday);
  }
}

TEST(WindowsParis, LocalToTimeReadsTheFieldsAsMktimeDoes) {
  if (!inParis()) GTEST_SKIP() << "TZ is not Europe/Paris in this process";
  const auto fields = [](int month, int day, int hour, int minute, int isdst) {
    std::tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_isdst = isdst;
    return t;
  };
  const struct { const char* what; std::tm in; std::time_t t; int hour; } cases[] = {
      {"02:30 of the autumn, summer time", fields(10, 25, 2, 30, 1), utc(2026, 10, 25, 0, 30), 2},
      {"02:30 of the autumn, standard time", fields(10, 25, 2, 30, 0), utc(2026, 10, 25, 1, 30), 2},
      {"a winter hour read as summer time: an hour earlier", fields(12, 22, 14, 0, 1), utc(2026, 12, 22, 12, 0), 13},
      {"the skipped 02:30 of the spring lands on 03:30", fields(3, 29, 2, 30, 0), utc(2026, 3, 29, 1, 30), 3},
      {"not told: the zone decides", fields(7, 1, 12, 0, -1), utc(2026, 7, 1, 10, 0), 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::tm t = c.in;
    EXPECT_EQ(c.t, platform::localToTime(t));
    EXPECT_EQ(c.hour, t.tm_hour);
  }
}

// The interval recording's slot starts, over the changes of the clocks, on this layer.
TEST(WindowsParis, SlotStartCountsClockChanges) {
  if (!inParis()) GTEST_SKIP() << "TZ is not Europe/Paris in this process";
  const struct { const char* what; IntervalUnit unit; int delay; std::time_t now, start; } cases[] = {
      {"6-hour slot over the autumn change", IntervalUnit::Hours, 6, utc(2026, 10, 25, 4, 59), utc(2026, 10, 24, 22, 0)},
      {"6-hour slot over the spring change", IntervalUnit::Hours, 6, utc(2026, 3, 29, 3, 59), utc(2026, 3, 28, 23, 0)},
      {"hour repeated, first pass", IntervalUnit::Hours, 1, utc(2026, 10, 25, 0, 40), utc(2026, 10, 25, 0, 0)},
      {"hour repeated, second pass: the same slot", IntervalUnit::Hours, 1, utc(2026, 10, 25, 1, 40),
       utc(2026, 10, 25, 0, 0)},
      {"an ordinary day", IntervalUnit::Minutes, 15, utc(2026, 12, 22, 13, 20, 7), utc(2026, 12, 22, 13, 15)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::tm local{};
    ASSERT_TRUE(platform::localTime(c.now, local));
    EXPECT_EQ(c.start, slotStartTime(c.now, local, slotOf(local, c.unit, c.delay)));
  }
}

}  // namespace
