/*
 * Validates, decodes, measures and writes UTF-8, working on byte positions in views that need not
 * hold valid text. utf8SequenceLength decides what a valid multi-byte sequence is, and the
 * decoder, the cutters and the check for a broken-off ending build on it. Bytes that form no
 * character do not stop the cutters, which step over them one at a time, whereas utf8ValidPrefix
 * ends at the first. The functions keep no state between calls.
 */
#include "support/utf8.h"

#include <algorithm>
#include <array>
#include <iterator>

// Gives 0 for an ASCII byte too, not just for invalid ones, so callers must handle bytes below
// 0x80 themselves. Only the second byte has a range that depends on the lead: E0 80 80 fails
// because 0x80 is below 0xA0.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
  if (i >= s.size()) return 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    if (lead == 0xE0) lo = 0xA0;  // overlong
    if (lead == 0xED) hi = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0) lo = 0x90;  // overlong
    if (lead == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  // Must come before the reads below, which would otherwise pass the end of the view.
  if (i + len > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k)
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  return len;
}

// An ASCII or stray byte has sequence length 0 and counts as one byte, so the loop always
// advances. For 61 C3 A9 and a limit of 2 the result is 1: the two-byte character would end at 3.
std::size_t utf8CutLength(std::string_view s, std::size_t maxBytes) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t seq = utf8SequenceLength(s, i);
    const std::size_t step = seq == 0 ? 1 : seq;
    if (i + step > maxBytes) break;
    i += step;
  }
  return i;
}

std::optional<Utf8Char> utf8Decode(std::string_view s, std::size_t i) {
  if (i >= s.size()) return std::nullopt;
  const auto lead = static_cast<unsigned char>(s[i]);
  if (lead < 0x80) return Utf8Char{lead, 1};
  const std::size_t len = utf8SequenceLength(s, i);
  if (len == 0) return std::nullopt;
  // The shift leaves the payload bits of the lead: 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes. E2 82
  // AC starts as 2, becomes 0x82, then 0x20AC.
  char32_t code = lead & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k)
    code = (code << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return Utf8Char{code, len};
}

std::size_t utf8ValidPrefix(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::optional<Utf8Char> c = utf8Decode(s, i);
    if (!c) break;
    i += c->length;
  }
  return i;
}

bool isValidUtf8(std::string_view s) { return utf8ValidPrefix(s) == s.size(); }

namespace {

// The characters that a terminal shows two columns wide (East Asian Width W and F, the
// emoji among them), as ranges in the order of their code points.
struct CodeRange {
  // Both ends belong to the range.
  char32_t first, last;
};
// Must stay sorted and free of overlaps, or the binary search in columnsOf misses entries.
constexpr CodeRange kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},   {0x23F0, 0x23F0},
    {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},   {0x2648, 0x2653},   {0x267F, 0x267F},
    {0x2693, 0x2693},   {0x26A1, 0x26A1},   {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},
    {0x26CE, 0x26CE},   {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},   {0x2728, 0x2728},
    {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},   {0x2757, 0x2757},   {0x2795, 0x2797},
    {0x27B0, 0x27B0},   {0x27BF, 0x27BF},   {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},
    {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
    {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},
    {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4}, {0x17000, 0x18CFF}, {0x1B000, 0x1B2FF},
    {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F2FF},
    {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF}, {0x1F7E0, 0x1F7EB}, {0x1F900, 0x1F9FF}, {0x1FA70, 0x1FAFF},
    {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

// Finds the first range that does not end before `code`, then checks that it has begun. For 0x2616
// that is 0x2648 to 0x2653, which starts later, so the width is 1. Anything outside the table
// counts as one column.
std::size_t columnsOf(char32_t code) {
  const auto* range = std::lower_bound(std::begin(kWide), std::end(kWide), code,
                                       [](const CodeRange& r, char32_t c) { return r.last < c; });
  return range != std::end(kWide) && range->first <= code ? 2 : 1;
}

}  // namespace

// An undecodable byte counts as one column. A wide character is never halved: two of three bytes
// each, with 3 columns to fill, give 3 bytes and leave a column unused.
std::size_t utf8ColumnsCut(std::string_view s, std::size_t columns) {
  std::size_t i = 0;
  std::size_t used = 0;
  while (i < s.size()) {
    const std::optional<Utf8Char> c = utf8Decode(s, i);
    const std::size_t width = c ? columnsOf(c->code) : 1;
    if (used + width > columns) break;
    used += width;
    i += c ? c->length : 1;
  }
  return i;
}

// True for the start of a multi-byte character whose last bytes have not come; a complete one
// gives false, as does plain ASCII. At most three bytes can be such a start, since the longest
// sequence has four.
bool isCutUtf8Sequence(std::string_view s) {
  if (s.empty() || s.size() > 3) return false;
  // Completing the bytes with the smallest continuation byte the lead allows gives a
  // valid sequence exactly when the bytes present are a valid beginning.
  for (unsigned char filler : {0x80, 0x90, 0xA0}) {
    // 0x80 suits most leads, F0 needs at least 0x90 and E0 at least 0xA0. E0 alone fails with the
    // first two fillers and passes as E0 A0 A0.
    std::string whole(s);
    while (whole.size() < 4) {
      whole.push_back(static_cast<char>(filler));
      if (utf8SequenceLength(whole, 0) == whole.size()) return true;
    }
  }
  return false;
}

// ASCII control characters are not covered here; cleanText drops those itself.
bool isHiddenCharacter(char32_t code) {
  return (code >= 0x80 && code <= 0x9F) || (code >= 0x202A && code <= 0x202E) ||
         (code >= 0x2066 && code <= 0x2069);
}

// `code` must be a valid code point, as surrogates and values above 0x10FFFF are not checked for.
// Each further byte carries six bits, highest first: 0xE9 becomes C3 A9.
void appendUtf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

// Every byte maps to something, so this cannot fail; text that is already UTF-8 would be encoded
// twice. Bytes without a character in the table, such as 0x81, become the control character of the
// same number.
std::string windows1252ToUtf8(std::string_view bytes) {
  // 0x80 to 0x9F; the rest of the upper half is ISO-8859-1, one code point per byte.
  static constexpr std::array<char16_t, 32> kHigh = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
      0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string out;
  // A first estimate, not a bound: 0x80 becomes U+20AC, which takes three bytes, and the string
  // then grows by itself.
  out.reserve(bytes.size() * 2);
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 && c <= 0x9F)
      appendUtf8(out, kHigh[c - 0x80]);
    else
      appendUtf8(out, c);
  }
  return out;
}
