/*
 * Turns epoch seconds into local clock fields, file times, UTC calendar fields and weekday names
 * for folders. Local fields all come through getLocalTime, which ends the process when the clock
 * or the conversion fails, so callers have no failure to check. The UTC conversions are plain
 * integer arithmetic that reads neither clock nor time zone.
 */
#include "support/mytime.h"

#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"
#include "support/debug.h"
#include "support/filename.h"

namespace {
constexpr std::int64_t kIntervalsPerSecond = 10000000;                // 100 ns
constexpr std::int64_t kEpochAsFileTime = 116444736000000000;         // 1601 to 1970
constexpr std::int64_t kFirstFileTimeSecond = -11644473600;           // 1601-01-01

// Days since 1970-01-01 to the civil date (proleptic Gregorian), for any day count.
void civilFromDays(std::int64_t z, int& year, int& month, int& day) {
  // Counts days from 0000-03-01 instead, so that a leap day falls at the end of its counting year.
  // Day 0 becomes 719468: era 4, year 369 of it, day 306, mp 10, which gives 1970-01-01.
  z += 719468;
  // Division truncates toward zero; the offset makes it round down, keeping doe in 0 to 146096 for
  // negative days.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the March-based year, so they belong to the next civil one.
  year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
}
}  // namespace

namespace {
[[noreturn]] void noLocalTime() {
  _DEBUG(__LINE__, "mytime", 1, "Memory allocation failed.");
  std::exit(1);
}
}  // namespace

std::tm getLocalTime() {
  const std::time_t now = platform::now();
  if (now == static_cast<std::time_t>(-1)) noLocalTime();  // the clock's failure value
  return getLocalTime(now);
}

std::tm getLocalTime(std::time_t t) {
  std::tm local{};
  if (!platform::localTime(t, local)) noLocalTime();
  return local;
}

// Separate calls can straddle a tick; fields that must agree need one getLocalTime() result.
int getHour() { return getLocalTime().tm_hour; }
int getMinute() { return getLocalTime().tm_min; }
int getSec() { return getLocalTime().tm_sec; }
int getYear() { return getLocalTime().tm_year; }
int getMonth() { return getLocalTime().tm_mon; }

FileTime UnixTimeToFileTime(std::int64_t t) {
  // Unsigned arithmetic keeps the wrap of far times defined; for every time the
  // platform can hold the result equals the signed sum.
  const std::uint64_t v = static_cast<std::uint64_t>(t) * static_cast<std::uint64_t>(kIntervalsPerSecond) +
                          static_cast<std::uint64_t>(kEpochAsFileTime);
  return FileTime{static_cast<std::uint32_t>(v & 0xFFFFFFFFu), static_cast<std::uint32_t>(v >> 32)};
}

std::optional<SystemTime> UnixTimeToSystemTime(std::int64_t t) {
  if (t < kFirstFileTimeSecond) return std::nullopt;
  std::int64_t days = t / 86400;
  std::int64_t rest = t % 86400;
  // Borrows a day for times before 1970: -1 gives day -1 and 86399 seconds, 23:59:59.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  SystemTime st;
  civilFromDays(days, st.year, st.month, st.day);
  // Day 0 was a Thursday (4); adding 7 lifts negative remainders, so day -5 gives 6.
  st.dayOfWeek = static_cast<int>(((days + 4) % 7 + 7) % 7);
  st.hour = static_cast<int>(rest / 3600);
  st.minute = static_cast<int>(rest / 60 % 60);
  st.second = static_cast<int>(rest % 60);
  return st;
}

std::optional<std::string> getDayName(std::time_t t) {
  // A name of only dots and spaces counts as none, since diskSafeName would make it "_" for every
  // such day.
  if (const std::optional<std::string> name = platform::weekdayName(t)) {
    // The locale's text names a folder: only what every disk takes.
    if (fileNameCharacters(*name).find_first_not_of(". ") != std::string::npos)
      return diskSafeName("", *name, "");
  }
  std::fputs("Error in GetDateFormat.\n", stdout);
  std::string english = platform::weekdayNameC(t);
  _DEBUG(__LINE__, "mytime", 2, "No weekday name in the user's locale, using %s.\n",
         english.c_str());
  return english;
}
