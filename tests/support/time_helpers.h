// Helpers for tests of time: the program's clock set with libfaketime (starting at a
// given time and running on, or standing still at the time a file holds), UTC dates,
// file modification times and installed locales.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "tests/support/subprocess.h"

namespace testsupport {

// libfaketime's preload library, as the Debian package installs it.
inline constexpr const char* kFakeTimeLib = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

// True when kFakeTimeLib is installed.
bool haveFakeTime();

// The environment that starts the program's clock at `localStart` ("YYYY-MM-DD
// HH:MM:SS", a local time of the zone `tz`) and lets it run on at the real pace; the
// entries of `more` are added.
ProcessOptions clockAt(const std::string& localStart, const std::string& tz,
                       std::vector<std::string> more = {});

// A clock that stands still at the time held by a file in `dir`; set() replaces the file
// in one rename, so the program never reads a half-written time.
class FakeClock {
 public:
  explicit FakeClock(const std::string& dir) : path_(dir + "/clock") {}
  // Moves the clock to `time` ("YYYY-MM-DD HH:MM:SS").
  void set(const std::string& time);
  // The environment that puts the program on this clock, in UTC.
  ProcessOptions options() const;

 private:
  std::string path_;
};

// Seconds since the epoch of a UTC date and time.
std::time_t utc(int year, int month, int day, int hour, int minute, int second = 0);

// Sets the access and modification times of `path` to `when` (a test failure otherwise).
void setModified(const std::string& path, std::time_t when);

// True when the locale `name` is installed.
bool haveLocale(const char* name);

}  // namespace testsupport
