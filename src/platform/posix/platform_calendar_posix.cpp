// POSIX layer for weekday names: the user's locale through newlocale/strftime_l, so the
// process's global locale is never changed.
#include <locale.h>
#include <time.h>

#include <array>

#include "platform/platform.h"

namespace platform {
namespace {

// Owns a locale_t from newlocale.
class Locale {
 public:
  explicit Locale(locale_t loc) : loc_(loc) {}
  ~Locale() {
    if (loc_ != static_cast<locale_t>(0)) freelocale(loc_);
  }
  Locale(const Locale&) = delete;
  Locale& operator=(const Locale&) = delete;
  bool valid() const { return loc_ != static_cast<locale_t>(0); }
  locale_t get() const { return loc_; }

 private:
  locale_t loc_;
};

constexpr std::size_t kNameBlock = 20;  // 19 bytes and the terminator

}  // namespace

std::optional<std::string> weekdayName(std::time_t t) {
  std::tm utc{};
  if (gmtime_r(&t, &utc) == nullptr) return std::nullopt;
  // "" takes LC_ALL, LC_TIME or LANG from the environment; it fails when that locale is
  // not installed, and then no name in the user's language can be had.
  const Locale loc(newlocale(LC_TIME_MASK, "", static_cast<locale_t>(0)));
  if (!loc.valid()) return std::nullopt;
  std::array<char, kNameBlock> buf{};
  // strftime_l answers 0 both when the name does not fit and when it is empty.
  const std::size_t n = strftime_l(buf.data(), buf.size(), "%A", &utc, loc.get());
  if (n == 0) return std::nullopt;
  return std::string(buf.data(), n);
}

}  // namespace platform
