// POSIX layer for character sets: iconv, converting to UTF-8.
#include <iconv.h>

#include <cerrno>

#include "platform/platform.h"

namespace platform {
namespace {

const iconv_t kNoConverter = reinterpret_cast<iconv_t>(-1);

// Moves what iconv wrote into `buffer` (up to `end`) onto `out`.
void take(std::string& out, const char* buffer, const char* end) { out.append(buffer, end); }

}  // namespace

void CharsetConverter::Close::operator()(void* handle) const { iconv_close(static_cast<iconv_t>(handle)); }

std::optional<CharsetConverter> CharsetConverter::open(const std::string& charset) {
  // iconv takes "" for the charset of the locale, which would make the setting depend
  // on the environment of the run.
  if (charset.empty()) return std::nullopt;
  const iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == kNoConverter) return std::nullopt;
  CharsetConverter converter;
  converter.handle_.reset(cd);
  return converter;
}

std::string CharsetConverter::toUtf8(std::string_view bytes) const {
  const auto cd = static_cast<iconv_t>(handle_.get());
  iconv(cd, nullptr, nullptr, nullptr, nullptr);  // the initial shift state
  std::string out;
  out.reserve(bytes.size() * 2);
  char buffer[1024];
  // iconv's input pointer is not const, but it never writes through it.
  char* in = const_cast<char*>(bytes.data());
  std::size_t inLeft = bytes.size();
  while (inLeft > 0) {
    char* o = buffer;
    std::size_t oLeft = sizeof buffer;
    const std::size_t result = iconv(cd, &in, &inLeft, &o, &oLeft);
    const int error = errno;
    take(out, buffer, o);
    if (result != static_cast<std::size_t>(-1)) break;
    if (error == E2BIG) continue;  // the buffer is full: go on with an empty one
    if (error != EILSEQ) break;    // EINVAL: a character cut off at the end
    // No character of the charset starts here: this byte is left out.
    ++in;
    --inLeft;
  }
  // The sequence that returns to the initial state, for charsets that have one.
  char* o = buffer;
  std::size_t oLeft = sizeof buffer;
  iconv(cd, nullptr, nullptr, &o, &oLeft);
  take(out, buffer, o);
  return out;
}

}  // namespace platform
