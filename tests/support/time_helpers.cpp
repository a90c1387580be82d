#include "tests/support/time_helpers.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace testsupport {
namespace {

// The environment every faked clock needs besides its own settings: the preload, the
// real monotonic clock (timeouts stay real), file times as they are on disk, the zone,
// and a sanitized program told not to refuse a library preloaded before its runtime.
// libfaketime would otherwise shift the times that stat() reports by the clock's offset,
// so that a file a test dated "14:30 today" in the faked day would look days old or
// new, depending on the real date of the run.
ProcessOptions fakeTimeBase(const std::string& tz) {
  ProcessOptions options;
  const char* asan = std::getenv("ASAN_OPTIONS");
  options.env = {std::string("LD_PRELOAD=") + kFakeTimeLib, "FAKETIME_DONT_FAKE_MONOTONIC=1",
                 "NO_FAKE_STAT=1", "TZ=" + tz,
                 std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") +
                     "verify_asan_link_order=0"};
  return options;
}

}  // namespace

bool haveFakeTime() { return std::filesystem::exists(kFakeTimeLib); }

ProcessOptions clockAt(const std::string& localStart, const std::string& tz,
                       std::vector<std::string> more) {
  ProcessOptions options = fakeTimeBase(tz);
  options.env.push_back("FAKETIME=@" + localStart);
  options.env.insert(options.env.end(), more.begin(), more.end());
  return options;
}

void FakeClock::set(const std::string& time) {
  writeFile(path_ + ".new", time + "\n");
  std::filesystem::rename(path_ + ".new", path_);
}

ProcessOptions FakeClock::options() const {
  ProcessOptions options = fakeTimeBase("UTC");
  options.env.push_back("FAKETIME_TIMESTAMP_FILE=" + path_);
  options.env.push_back("FAKETIME_NO_CACHE=1");
  options.unsetEnv = {"FAKETIME"};
  return options;
}

std::time_t utc(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return timegm(&tm);
}

void setModified(const std::string& path, std::time_t when) {
  const timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, 0)) << path;
}

bool haveLocale(const char* name) {
  const locale_t loc = newlocale(LC_ALL_MASK, name, static_cast<locale_t>(0));
  if (loc == static_cast<locale_t>(0)) return false;
  freelocale(loc);
  return true;
}

}  // namespace testsupport
