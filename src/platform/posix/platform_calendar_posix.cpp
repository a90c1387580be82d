// POSIX layer for weekday names: the user's locale through newlocale/nl_langinfo_l, so
// the process's global locale is never changed, and the names converted to UTF-8.
#include <langinfo.h>
#include <locale.h>
#include <time.h>

#include <cstdlib>
#include <cstring>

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

// The name of the locale that LC_TIME takes from the environment: LC_ALL, else LC_TIME,
// else LANG, the first that is set and not empty; "" (the C locale) when none is.
std::string timeLocaleName() {
  for (const char* variable : {"LC_ALL", "LC_TIME", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') return value;
  }
  return "";
}

}  // namespace

std::optional<std::string> weekdayName(std::time_t t) {
  std::tm utc{};
  if (gmtime_r(&t, &utc) == nullptr) return std::nullopt;
  // The locale that LC_TIME names (LC_ALL, LC_TIME or LANG of the environment), with its
  // LC_CTYPE for the charset of its names; it fails when that locale is not installed,
  // and then no name in the user's language can be had.
  const std::string localeName = timeLocaleName();
  const Locale loc(newlocale(LC_TIME_MASK | LC_CTYPE_MASK, localeName.c_str(), static_cast<locale_t>(0)));
  if (!loc.valid()) return std::nullopt;
  // The full name whole, however long ("%A" of strftime, which would need a block of a
  // size guessed beforehand): Russian and Greek names pass 20 bytes in UTF-8.
  const char* text = nl_langinfo_l(static_cast<nl_item>(DAY_1 + utc.tm_wday), loc.get());
  if (text == nullptr || *text == '\0') return std::nullopt;
  const std::string_view inLocale(text);
  // The name is in the charset of the locale (KOI8-R, ISO-8859-1...): UTF-8 like every
  // other name Tunro makes.
  const char* codeset = nl_langinfo_l(CODESET, loc.get());
  if (codeset == nullptr || std::strcmp(codeset, "UTF-8") == 0) return std::string(inLocale);
  const std::optional<CharsetConverter> converter = CharsetConverter::open(codeset);
  if (!converter) return std::nullopt;
  std::string name = converter->toUtf8(inLocale);
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace platform
