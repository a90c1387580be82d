// Windows layer for character sets: the system's code pages (MultiByteToWideChar), the
// names that users write for them (those glibc's iconv knows too) taken to code page
// numbers, and the text converted to UTF-8.
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "platform/win32/win32.h"

namespace platform {
namespace {

// `name` in capitals, without its separators: "Shift_JIS", "shift-jis" and "SHIFT JIS"
// are one name.
std::string folded(const std::string& name) {
  std::string out;
  for (const char c : name)
    if (c != '-' && c != '_' && c != ' ' && c != '.')
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The number that follows `prefix` at the start of `name` (digits only, to its end);
// -1 when `name` is not so made.
int numberAfter(const std::string& name, std::string_view prefix) {
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return -1;
  int n = 0;
  for (std::size_t i = prefix.size(); i < name.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(name[i])) || n > 100000) return -1;
    n = n * 10 + (name[i] - '0');
  }
  return n;
}

// The code page of a folded charset name; 0 for a name of none of them.
UINT codePageOf(const std::string& name) {
  struct Named {
    const char* name;
    UINT codePage;
  };
  static constexpr Named kNamed[] = {
      {"UTF8", CP_UTF8},    {"KOI8R", 20866}, {"KOI8U", 21866}, {"SHIFTJIS", 932}, {"SJIS", 932},
      {"WINDOWS31J", 932},  {"GB2312", 936},  {"GBK", 936},     {"BIG5", 950},     {"EUCKR", 949},
  };
  for (const Named& n : kNamed)
    if (name == n.name) return n.codePage;
  // CP1250 to CP1258 and WINDOWS-1250 to WINDOWS-1258; the DOS and East Asian code pages.
  for (const std::string_view prefix : {"CP", "WINDOWS", "IBM"}) {
    const int n = numberAfter(name, prefix);
    if (n >= 1250 && n <= 1258 && prefix != "IBM") return static_cast<UINT>(n);
    if ((n == 437 || n == 850 || n == 866) && prefix != "WINDOWS") return static_cast<UINT>(n);
    if ((n == 932 || n == 936 || n == 949 || n == 950) && prefix == "CP") return static_cast<UINT>(n);
  }
  // ISO-8859-1 to -9, -13 and -15: the ones Windows has (28591 and on).
  const int part = numberAfter(name, "ISO8859");
  if ((part >= 1 && part <= 9) || part == 13 || part == 15) return static_cast<UINT>(28590 + part);
  return 0;
}

// The code pages of Windows for Windows (1250 to 1258): a byte that is no character of
// the page comes out as the C1 control of its value (U+0080 to U+009F), where iconv
// refuses it; every character of theirs in that range is another one.
bool undefinedShowsAsControl(UINT codePage) { return codePage >= 1250 && codePage <= 1258; }

// The UTF-16 of `size` bytes that are whole characters of `codePage`; false when any
// byte is no part of one.
bool wide(UINT codePage, const char* bytes, int size, std::wstring& out) {
  const int n = ::MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, bytes, size, nullptr, 0);
  if (n <= 0) return false;
  out.resize(static_cast<std::size_t>(n));
  return ::MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, bytes, size, out.data(), n) == n;
}

// The length of the character that starts at `bytes` (of `left` bytes) as `codePage`
// reads it: 1 or 2 for the single- and double-byte pages, 1 to 4 for UTF-8.
int characterLength(UINT codePage, const unsigned char* bytes, std::size_t left) {
  if (codePage == CP_UTF8) {
    const unsigned char lead = bytes[0];
    const int n = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 1;
    return static_cast<std::size_t>(n) <= left ? n : 1;
  }
  return ::IsDBCSLeadByteEx(codePage, bytes[0]) != 0 && left >= 2 ? 2 : 1;
}

UINT codePageOfHandle(const void* handle) {
  return static_cast<UINT>(reinterpret_cast<std::uintptr_t>(handle));
}

}  // namespace

// The handle is the code page number itself: there is nothing to free.
void CharsetConverter::Close::operator()(void*) const {}

std::optional<CharsetConverter> CharsetConverter::open(const std::string& charset) {
  const UINT codePage = codePageOf(folded(charset));
  CPINFO info{};
  if (codePage == 0 || ::GetCPInfo(codePage, &info) == 0) return std::nullopt;
  CharsetConverter converter;
  converter.handle_.reset(reinterpret_cast<void*>(static_cast<std::uintptr_t>(codePage)));
  return converter;
}

std::string CharsetConverter::toUtf8(std::string_view bytes) const {
  const UINT codePage = codePageOfHandle(handle_.get());
  std::wstring text;
  std::wstring piece;
  // Most texts are whole characters of the page: converted in one call. Else character
  // by character, leaving out each byte that starts none (and a character cut off at
  // the end).
  if (bytes.size() < 0x10000000 && wide(codePage, bytes.data(), static_cast<int>(bytes.size()), piece)) {
    text = piece;
  } else {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t left = bytes.size();
    while (left > 0) {
      const int n = characterLength(codePage, p, left);
      if (wide(codePage, reinterpret_cast<const char*>(p), n, piece)) {
        text += piece;
        p += n;
        left -= static_cast<std::size_t>(n);
      } else {
        ++p;
        --left;
      }
    }
  }
  if (undefinedShowsAsControl(codePage))
    std::erase_if(text, [](wchar_t c) { return c >= 0x80 && c <= 0x9F; });
  return win32::narrow(text.data(), static_cast<int>(text.size()));
}

}  // namespace platform
