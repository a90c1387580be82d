// Windows layer for the local time and weekday names: the system's time zone through
// the Windows time functions (the C runtime reads the zone from TZ by rules of its own,
// and takes a zone name such as Europe/Paris for UTC), and the weekday name in the
// user's default locale from GetDateFormatEx.
#include <cstdint>
#include <string>

#include "platform/platform.h"
#include "platform/win32/win32.h"

namespace platform {
namespace {

// Days from 1970-01-01 to the date (proleptic Gregorian; month 1-12, any day number).
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t yoe = year - era * 400;
  const std::int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The zone's rules for `year`: the bias (UTC = local + Bias) of standard and of
// daylight saving time, in minutes, and whether the zone has daylight saving time then.
struct ZoneYear {
  long standardBias = 0;
  long daylightBias = 0;
  bool daylight = false;
};

// The rules of the system's time zone for `year`.
bool rulesOf(int year, TIME_ZONE_INFORMATION& rules) {
  return year >= 1601 && year <= 30827 &&
         ::GetTimeZoneInformationForYear(static_cast<USHORT>(year), nullptr, &rules) != 0;
}

std::optional<ZoneYear> zoneYear(int year) {
  TIME_ZONE_INFORMATION rules{};
  if (!rulesOf(year, rules)) return std::nullopt;
  ZoneYear out;
  out.standardBias = rules.Bias + rules.StandardBias;
  out.daylightBias = rules.Bias + rules.DaylightBias;
  out.daylight = rules.DaylightDate.wMonth != 0 && out.daylightBias != out.standardBias;
  return out;
}

}  // namespace

bool localTime(std::time_t t, std::tm& out) {
  const FILETIME utcTime = win32::fileTime(t);
  SYSTEMTIME utc{};
  SYSTEMTIME local{};
  TIME_ZONE_INFORMATION rules{};
  // The rules of that year, not of this one: a zone's changes of the clocks move.
  if (::FileTimeToSystemTime(&utcTime, &utc) == 0 || !rulesOf(utc.wYear, rules) ||
      ::SystemTimeToTzSpecificLocalTime(&rules, &utc, &local) == 0)
    return false;
  FILETIME localTime{};
  if (::SystemTimeToFileTime(&local, &localTime) == 0) return false;
  const long offsetMinutes = static_cast<long>((win32::unixTime(localTime) - t) / 60);
  const std::optional<ZoneYear> zone = zoneYear(local.wYear);
  out = std::tm{};
  out.tm_year = local.wYear - 1900;
  out.tm_mon = local.wMonth - 1;
  out.tm_mday = local.wDay;
  out.tm_hour = local.wHour;
  out.tm_min = local.wMinute;
  out.tm_sec = local.wSecond;
  out.tm_wday = local.wDayOfWeek;
  out.tm_yday = static_cast<int>(daysFromCivil(local.wYear, local.wMonth, local.wDay) -
                                 daysFromCivil(local.wYear, 1, 1));
  out.tm_isdst = zone && zone->daylight && offsetMinutes == -zone->daylightBias ? 1 : 0;
  return true;
}

std::time_t localToTime(std::tm& fields) {
  // The fields as a count of seconds, as if they were UTC; months outside 0-11 move
  // the year, and the other fields may be outside their range as mktime allows.
  std::int64_t year = fields.tm_year + 1900LL + fields.tm_mon / 12;
  int month = fields.tm_mon % 12;
  if (month < 0) {
    month += 12;
    --year;
  }
  const std::int64_t days = daysFromCivil(year, static_cast<unsigned>(month + 1), 1) + fields.tm_mday - 1;
  const std::int64_t local = days * 86400 + fields.tm_hour * 3600LL + fields.tm_min * 60LL + fields.tm_sec;
  const std::optional<ZoneYear> rules = zoneYear(static_cast<int>(year));
  if (!rules) return -1;
  const auto at = [&](long bias) { return static_cast<std::time_t>(local + bias * 60LL); };
  std::time_t t = at(rules->standardBias);
  if (fields.tm_isdst > 0 && rules->daylight) {
    t = at(rules->daylightBias);
  } else if (fields.tm_isdst < 0 && rules->daylight) {
    // Not told: daylight saving time where the standard reading does not fall into it.
    std::tm check{};
    if (localTime(t, check) && check.tm_isdst == 1) t = at(rules->daylightBias);
  }
  if (!localTime(t, fields)) return -1;
  return t;
}

std::optional<std::string> weekdayName(std::time_t t) {
  const FILETIME time = win32::fileTime(t);
  SYSTEMTIME utc{};
  if (::FileTimeToSystemTime(&time, &utc) == 0) return std::nullopt;
  // The W form: the A form gives the name in the code page of the system, not UTF-8. The
  // name whole, however long: asked for its size first (Russian and Greek names pass 20
  // bytes in UTF-8).
  const int size = ::GetDateFormatEx(LOCALE_NAME_USER_DEFAULT, 0, &utc, L"dddd", nullptr, 0, nullptr);
  if (size <= 1) return std::nullopt;
  std::wstring buffer(static_cast<std::size_t>(size), L'\0');
  const int n = ::GetDateFormatEx(LOCALE_NAME_USER_DEFAULT, 0, &utc, L"dddd", buffer.data(), size, nullptr);
  if (n <= 1) return std::nullopt;
  std::string name = win32::narrow(buffer.c_str(), n - 1);
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace platform
