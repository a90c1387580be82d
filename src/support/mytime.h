// Calendar helpers: the fields of the current local time for the interval cuts and the
// status output, the conversion of a time to a Windows-style file time and UTC calendar
// fields, and the weekday names that name the week directories.
//
// Times are seconds since the epoch. The clock is read through platform::now(), so tests
// can set it; local fields follow the process's time zone (TZ).
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

// The broken-down local time of platform::now(). When the clock or the conversion fails,
// logs "Memory allocation failed." (priority 1, module mytime) and exits with status 1.
std::tm getLocalTime();

// The same for the time `t`.
std::tm getLocalTime(std::time_t t);

// Fields of the current local time; each call reads the clock anew.
int getHour();    // 0-23
int getMinute();  // 0-59
int getSec();     // 0-60
int getYear();    // years since 1900
int getMonth();   // 0-11

// A count of 100-nanosecond intervals since 1601-01-01 00:00 UTC, in two halves.
struct FileTime {
  std::uint32_t low = 0;
  std::uint32_t high = 0;
};

// The file time of `t` (seconds since the epoch, negative ones with their sign).
FileTime UnixTimeToFileTime(std::int64_t t);

// The UTC calendar fields of a time.
struct SystemTime {
  int year = 0;       // e.g. 1970
  int month = 0;      // 1-12
  int dayOfWeek = 0;  // 0 Sunday to 6 Saturday
  int day = 0;        // 1-31
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// The UTC calendar fields of `t`; none when `t` lies before 1601-01-01 (no file time).
std::optional<SystemTime> UnixTimeToSystemTime(std::int64_t t);

// The full weekday name of the UTC date of `t` in the user's locale, in UTF-8 and made a
// name that every disk takes (diskSafeName): a name longer than a file name is cut on a
// whole character. When the user's locale has none (not installed, nothing left of it),
// prints "Error in GetDateFormat.\n" on standard output, logs a notice and answers the
// English name of the C locale instead, so that week directories can always be named.
// (The optional is kept for platforms where even that could fail; here it is always set.)
std::optional<std::string> getDayName(std::time_t t);
