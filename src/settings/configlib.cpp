#include "settings/configlib.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include "platform/platform.h"
#include "support/debug.h"
#include "support/utf8.h"
#include "support/version.h"

using namespace std::string_view_literals;

namespace {

bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

void trimTrailingSpaces(std::string& s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
}

// One complete line without its line end: accepted lines become pairs.
void handleLine(ConfList& list, std::string& line, std::FILE* messages) {
  // Text-mode reading on Windows drops the CR of a CR LF; do the same on every platform.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (_conf_is_valid_line(line) == 1) {
    if (auto entry = _conf_parseLine(line, messages)) _conf_setValue(&list, std::move(*entry));
  }
  line.clear();
}

// `text` on `messages`, unless it is null.
void say(std::FILE* messages, const char* text) {
  if (messages != nullptr) std::fputs(text, messages);
}

[[noreturn]] void quitWith(int exitCode) {
  std::fprintf(stderr, "Will quit with exit code %d\n", exitCode);
  std::exit(exitCode);
}

// What every setter does for a missing key before storing its default.
void reportMissing(const char* msg) {
  if (msg != nullptr) std::fputs(msg, stderr);
}

// The line (from 1) of the byte at `at`.
std::size_t lineOf(std::string_view bytes, std::size_t at) {
  return 1 + static_cast<std::size_t>(std::count(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
}

// UTF-16 after its byte-order mark, in UTF-8; `why` says what was left out.
ConfigText fromUtf16(std::string_view bytes, bool bigEndian) {
  ConfigText out;
  const auto unit = [&](std::size_t i) {
    const auto b0 = static_cast<unsigned char>(bytes[i]), b1 = static_cast<unsigned char>(bytes[i + 1]);
    return static_cast<char32_t>(bigEndian ? (b0 << 8 | b1) : (b1 << 8 | b0));
  };
  std::size_t line = 1;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    char32_t code = unit(i);
    if (code >= 0xD800 && code <= 0xDBFF && i + 3 < bytes.size() && unit(i + 2) >= 0xDC00 && unit(i + 2) <= 0xDFFF) {
      code = 0x10000 + ((code - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
      i += 2;
    } else if (code >= 0xD800 && code <= 0xDFFF) {
      if (out.why.empty()) out.why = "line " + std::to_string(line) + " holds half a UTF-16 character";
      continue;
    }
    if (code == '\n') ++line;
    appendUtf8(out.text, code);
  }
  if (bytes.size() % 2 != 0 && out.why.empty()) out.why = "its last byte is half a UTF-16 unit";
  return out;
}

// The bytes of a whole stream; none when it fails before its end.
std::optional<std::string> readAll(std::istream& in) {
  std::string bytes;
  char buf[65536];
  while (in) {
    in.read(buf, sizeof buf);
    bytes.append(buf, static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) return std::nullopt;
  return bytes;
}

}  // namespace

ConfigText decodeConfigText(std::string_view bytes) {
  if (bytes.starts_with("\xFF\xFE\0\0"sv) || bytes.starts_with("\0\0\xFE\xFF"sv))
    return {std::string(bytes), "its byte-order mark is UTF-32's"};
  if (bytes.starts_with("\xFF\xFE")) return fromUtf16(bytes.substr(2), false);
  if (bytes.starts_with("\xFE\xFF")) return fromUtf16(bytes.substr(2), true);
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  ConfigText out{std::string(bytes), ""};
  const std::size_t valid = utf8ValidPrefix(bytes);
  const std::size_t nul = bytes.find('\0');
  if (nul != std::string_view::npos && nul < valid) {
    out.why = "line " + std::to_string(lineOf(bytes, nul)) + " holds a NUL byte";
  } else if (valid < bytes.size()) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02X", static_cast<unsigned char>(bytes[valid]));
    out.why = std::string("byte ") + hex + " on line " + std::to_string(lineOf(bytes, valid)) + " is not UTF-8";
  }
  return out;
}

std::string configTextNote(const std::string& path, const std::string& why) {
  return "Config file " + (path.empty() ? std::string() : path + " ") + "is neither UTF-8 nor UTF-16 (" + why +
         "); save it as UTF-8.\n";
}

std::optional<ConfList> parseConfig(const std::string& path) {
  // Opened, a folder reads as a failed read on one platform and a refused open on the
  // other: said as what it is on both.
  if (platform::directoryExists(path)) {
    std::fprintf(stderr, "Unable to open config file. (%s: Is a directory)\n", path.c_str());
    return std::nullopt;
  }
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) {
    const int error = errno;
    std::fprintf(stderr, "Unable to open config file. (%s: %s)\n", path.c_str(),
                 error != 0 ? std::strerror(error) : "cannot be opened");
    return std::nullopt;
  }
  const std::optional<std::string> bytes = readAll(in);
  if (!bytes) {
    std::fputs("Error reading config file.\n", stdout);
    return std::nullopt;
  }
  const ConfigText decoded = decodeConfigText(*bytes);
  if (!decoded.why.empty()) {
    const std::string note = configTextNote(path, decoded.why);
    std::fputs(note.c_str(), stderr);
    keepForLog(__LINE__, "tunro", 2, note);
  }
  return parseConfigText(decoded.text);
}

std::optional<ConfList> parseConfig(std::istream& in, std::FILE* messages) {
  const std::optional<std::string> bytes = readAll(in);
  if (!bytes) {
    std::fputs("Error reading config file.\n", stdout);
    return std::nullopt;
  }
  const ConfigText decoded = decodeConfigText(*bytes);
  if (!decoded.why.empty()) say(messages, configTextNote("", decoded.why).c_str());
  return parseConfigText(decoded.text, messages);
}

ConfList parseConfigText(std::string_view text, std::FILE* messages) {
  ConfList list;
  std::string line;
  for (const char c : text) {
    if (c == '\n')
      handleLine(list, line, messages);
    else
      line.push_back(c);
  }
  // A last line without its line feed is a line like the others.
  if (!line.empty()) handleLine(list, line, messages);
  return list;
}

int _conf_is_valid_line(std::string& line) {
  // The rest of a line after a NUL byte was never visible to the C-string reader, and a
  // key or value holding a NUL would be cut short again by every path-taking call.
  if (const auto nul = line.find('\0'); nul != std::string::npos) line.resize(nul);
  if (line.empty()) return 0;
  const auto first = line.find_first_not_of(' ');
  if (first != std::string::npos && !isAsciiLetter(line[first])) return 0;

  // Comment cut: after the last double quote, two or more '/' end the line at the first
  // of them; a single '/' there is data («x = "a" / b»).
  const auto quote = line.rfind('"');
  const std::size_t from = quote == std::string::npos ? 0 : quote + 1;
  const auto slash = line.find('/', from);
  if (slash != std::string::npos && line.find('/', slash + 1) != std::string::npos)
    line.resize(slash);
  return 1;
}

std::optional<ConfEntry> _conf_parseLine(std::string_view line, std::FILE* messages) {
  if (const auto nul = line.find('\0'); nul != std::string_view::npos) line = line.substr(0, nul);
  if (line.empty()) return std::nullopt;

  std::string key, collected;
  bool quoted = false, sawEquals = false;
  collected.reserve(line.size());
  for (const char c : line) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == '=' && !quoted) {
      if (collected.empty()) {
        say(messages, "CONFIG ERROR: Incorrect Line. Should not start with '='\n");
        return std::nullopt;
      }
      trimTrailingSpaces(collected);
      key = std::move(collected);
      collected.clear();
      sawEquals = true;
    } else if (c == ' ') {
      if (quoted && !collected.empty()) collected.push_back(c);
    } else {
      collected.push_back(c);
    }
  }
  if (!sawEquals || collected.empty()) {
    say(messages, "Invalid entry: variable defined, but without val.\n");
    return std::nullopt;
  }
  trimTrailingSpaces(collected);
  return ConfEntry{std::move(key), std::move(collected)};
}

ConfList* _conf_setValue(ConfList* start, ConfEntry entry) {
  if (start == nullptr) {
    std::fputs("Error: config start is NULL.\n", stderr);
    return nullptr;
  }
  start->entries.push_back(std::move(entry));
  return start;
}

void conf_setValue(std::optional<ConfList>& list, const char* var, const char* val) {
  if (var == nullptr || val == nullptr) return;
  if (!list) list.emplace();
  _conf_setValue(&*list, ConfEntry{var, val});
}

int mystr_eq(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return 0;
  return mystr_eq(std::string_view(a), std::string_view(b));
}

int mystr_eq(std::string_view a, std::string_view b) { return a == b ? 1 : 0; }

std::size_t _conf_getValue(const ConfList& list, std::size_t start, std::string_view var,
                           std::optional<std::string>& value) {
  value.reset();
  const auto& entries = list.entries;
  for (std::size_t i = start; i < entries.size(); ++i) {
    if (mystr_eq(std::string_view(entries[i].var), var) == 1) {
      value = entries[i].val;
      return i + 1 < entries.size() ? i + 1 : kConfEnd;
    }
  }
  return kConfEnd;
}

void _conf_printConfig(const ConfList& list) {
  for (const auto& e : list.entries)
    std::printf("var: `%s' val: `%s'\n", e.var.c_str(), e.val.c_str());
}

void _conf_freeConfig(ConfList& list) { list.entries.clear(); }

bool _conf_is_writable(const ConfEntry& e) {
  // The key is written unquoted: any space in it would be dropped on reading.
  const auto badKey = e.var.find_first_of(std::string_view(" \"=\n\0", 5));
  // The value is written between double quotes, where an '=' is part of it.
  const auto badVal = e.val.find_first_of(std::string_view("\"\n\0", 3));
  return !e.var.empty() && isAsciiLetter(e.var[0]) && badKey == std::string::npos &&
         !e.val.empty() && e.val.front() != ' ' && e.val.back() != ' ' &&
         badVal == std::string::npos;
}

bool _conf_writeConfig(std::ostream& out, const ConfList& list) {
  bool complete = true;
  out << "// Configuration file for Tunro written using GUI\n"
      << "// " << kMakerAddress << "\n";
  const std::string* previousKey = nullptr;
  for (const auto& e : list.entries) {
    if (!_conf_is_writable(e)) {
      std::fprintf(stderr, "Config entry `%s' cannot be written, skipped.\n", e.var.c_str());
      complete = false;
      continue;
    }
    if (previousKey == nullptr || *previousKey != e.var) out << "\n";
    out << e.var << " = \"" << e.val << "\"\n";
    previousKey = &e.var;
  }
  out.flush();
  return complete && static_cast<bool>(out);
}

bool _conf_writeConfig(std::FILE* out, const ConfList& list) {
  std::ostringstream text;
  const bool complete = _conf_writeConfig(text, list);
  const std::string s = text.str();
  const bool written = std::fwrite(s.data(), 1, s.size(), out) == s.size();
  return complete && written && std::fflush(out) == 0;
}

int conf_leadingNumber(std::string_view value) {
  std::size_t i = 0;
  bool negative = false;
  if (i < value.size() && (value[i] == '+' || value[i] == '-')) negative = value[i++] == '-';
  long long n = 0;  // held as a negative magnitude so that INT_MIN fits
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
    n = n * 10 - (value[i] - '0');
    if (n < INT_MIN) n = static_cast<long long>(INT_MIN) - 1;  // saturated, stays in range
  }
  if (negative) return n < INT_MIN ? INT_MIN : static_cast<int>(n);
  return -n > INT_MAX ? INT_MAX : static_cast<int>(-n);
}

void set_str_from_conf(const ConfList& list, const char* var, std::optional<std::string>& place,
                       const char* def, const char* msg, int exitCode) {
  place.reset();
  if (var != nullptr) _conf_getValue(list, 0, var, place);
  if (place) return;
  reportMissing(msg);
  if (def != nullptr) place = def;
  if (exitCode > 0) quitWith(exitCode);
}

namespace {
// The typed setters for numbers: the value's leading number through `convert`, or the
// missing-key steps and `def`.
template <typename Convert>
void setNumberFromConf(const ConfList& list, const char* var, int& place, int def,
                       const char* msg, int exitCode, Convert convert) {
  std::optional<std::string> value;
  if (var != nullptr) _conf_getValue(list, 0, var, value);
  if (value) {
    place = convert(conf_leadingNumber(*value));
    return;
  }
  reportMissing(msg);
  place = def;
  if (exitCode > 0) quitWith(exitCode);
}
}  // namespace

void set_int_from_conf(const ConfList& list, const char* var, int& place, int def,
                       const char* msg, int exitCode) {
  setNumberFromConf(list, var, place, def, msg, exitCode, [](int n) { return n; });
}

void set_bool_from_conf(const ConfList& list, const char* var, int& place, int def,
                        const char* msg, int exitCode) {
  setNumberFromConf(list, var, place, def, msg, exitCode, [](int n) { return n == 1 ? 1 : 0; });
}
