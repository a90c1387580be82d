/*
 * Checks time conversions and the readings built on a replaceable clock. The conversion tests
 * compare fixed Unix times with known calendar values, while the day name and local time tests
 * first pin the locale, the time zone or the clock, which belong to the whole process. EnvGuard
 * puts the environment back at the end of its scope; the clock has no such guard and is reset by
 * hand.
 */
#include "support/mytime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/platform.h"
#include "tests/support/time_helpers.h"

namespace {

using testsupport::haveLocale;

// Sets an environment variable for the life of the guard (unset when `value` is null),
// then restores it; TZ changes take effect at once.
class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : name_(name) {
    // The old value is copied before the variable changes, since setenv and unsetenv may
    // invalidate the pointer that getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
    ::tzset();
  }
  ~EnvGuard() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
    ::tzset();
  }

 private:
  std::string name_;
  // Holds no value when the variable was not set, which differs from set but empty: the destructor
  // then unsets it again.
  std::optional<std::string> old_;
};

// The high half is widened first, as shifting a 32-bit value by 32 is undefined.
std::uint64_t joined(FileTime ft) { return (std::uint64_t{ft.high} << 32) | ft.low; }

TEST(UnixTimeToFileTime, EpochAndOneSecondBefore) {
  // File times count 100 ns ticks from 1601: 11644473600 s * 10,000,000. One second earlier is
  // 10,000,000 ticks less.
  EXPECT_EQ(116444736000000000u, joined(UnixTimeToFileTime(0)));
  EXPECT_EQ(116444735990000000u, joined(UnixTimeToFileTime(-1)));
  EXPECT_EQ(0x019DB1DEu, UnixTimeToFileTime(0).high);
  EXPECT_EQ(0xD53E8000u, UnixTimeToFileTime(0).low);
}

TEST(UnixTimeToSystemTime, UtcFields) {
  struct Case {
    std::int64_t t;
    int year, month, day, dayOfWeek, hour, minute, second;
  };
  // 951782400 is midnight of a leap day, and 3661 adds 1 h 1 min 1 s. Weekdays count from Sunday
  // as 0.
  const Case cases[] = {
      // time            date         weekday  time of day
      {0,                1970, 1, 1,  4,       0, 0, 0},
      {-1,               1969, 12, 31, 3,      23, 59, 59},
      {951782400 + 3661, 2000, 2, 29, 2,       1, 1, 1},
      {2147483647,       2038, 1, 19, 2,       3, 14, 7},
      {-11644473600,     1601, 1, 1,  1,       0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t);
    const std::optional<SystemTime> st = UnixTimeToSystemTime(c.t);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(c.year, st->year);
    EXPECT_EQ(c.month, st->month);
    EXPECT_EQ(c.day, st->day);
    EXPECT_EQ(c.dayOfWeek, st->dayOfWeek);
    EXPECT_EQ(c.hour, st->hour);
    EXPECT_EQ(c.minute, st->minute);
    EXPECT_EQ(c.second, st->second);
  }
  EXPECT_FALSE(UnixTimeToSystemTime(-11644473601).has_value());  // before any file time
}

TEST(GetDayName, FollowsTheUtcDate) {
  EnvGuard lang("LC_ALL", "C");
  EXPECT_EQ("Thursday", getDayName(0).value());
  EXPECT_EQ("Wednesday", getDayName(-1).value());
  // 00:30 on Friday in a zone two hours ahead is 22:30 on Thursday in UTC.
  EnvGuard tz("TZ", "UTC-2");
  // A POSIX TZ offset is positive west of Greenwich, so "UTC-2" is two hours ahead.
  const std::time_t t = 22 * 3600 + 30 * 60;
  const std::tm local = getLocalTime(t);
  EXPECT_EQ(5, local.tm_wday);
  EXPECT_EQ(0, local.tm_hour);
  EXPECT_EQ("Thursday", getDayName(t).value());
}

TEST(GetDayName, UserLocale) {
  if (!haveLocale("fr_FR.UTF-8")) GTEST_SKIP() << "locale fr_FR.UTF-8 is not installed";
  EnvGuard lang("LC_ALL", "fr_FR.UTF-8");
  EXPECT_EQ("jeudi", getDayName(0).value());
  EXPECT_EQ("lundi", getDayName(4 * 86400).value());
  EXPECT_STREQ("C", ::setlocale(LC_TIME, nullptr));  // the process's own locale is untouched
}

TEST(GetDayName, FallsBackToEnglishWithoutTheUserLocale) {
  EnvGuard lang("LC_ALL", "xx_NOWHERE.UTF-8");
  EXPECT_FALSE(platform::weekdayName(0).has_value());
  testing::internal::CaptureStdout();
  const std::optional<std::string> name = getDayName(0);
  EXPECT_EQ("Error in GetDateFormat.\n", testing::internal::GetCapturedStdout());
  EXPECT_EQ("Thursday", name.value());
}

TEST(LocalTime, FieldsOfTheClock) {
  EnvGuard tz("TZ", "UTC");
  // 365 days after the epoch is 1 January 1971: the year is expected as counted from 1900, the
  // month from 0.
  platform::setClock([] { return std::time_t{86400 * 365 + 14 * 3600 + 20 * 60 + 5}; });
  EXPECT_EQ(14, getHour());
  EXPECT_EQ(20, getMinute());
  EXPECT_EQ(5, getSec());
  EXPECT_EQ(71, getYear());
  EXPECT_EQ(0, getMonth());
  platform::setClock({});
}

TEST(LocalTimeDeathTest, ClockFailureEndsWithStatusOne) {
  // The statement runs in a child process, so the failing clock does not reach the other tests.
  // The empty pattern accepts whatever is written to stderr.
  EXPECT_EXIT(
      {
        platform::setClock([] { return std::time_t{-1}; });
        getLocalTime();
      },
      testing::ExitedWithCode(1), "");
}

}  // namespace
