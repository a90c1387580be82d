// The C locale's English weekday names, the same on every platform.
#include <array>
#include <cstdint>

#include "platform/platform.h"

namespace platform {

std::string weekdayNameC(std::time_t t) {
  static constexpr std::array<const char*, 7> kNames = {
      "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  // Counted from the epoch rather than through gmtime_r, which can fail for far times:
  // 1970-01-01 was a Thursday (4), and the division rounds toward minus infinity.
  const std::int64_t secs = static_cast<std::int64_t>(t);
  std::int64_t days = secs / 86400;
  if (secs % 86400 < 0) --days;
  const std::int64_t wday = ((days + 4) % 7 + 7) % 7;
  return kNames[static_cast<std::size_t>(wday)];
}

}  // namespace platform
