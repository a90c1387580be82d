#include "support/debug.h"

#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "platform/platform.h"
#include "platform/platform_service.h"

std::FILE* _Debug_Output = nullptr;

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using OwnedFile = std::unique_ptr<std::FILE, FileCloser>;

// What openLog set up: the name to reopen, the file it owns (none for "-" and for the
// fallback to standard output), and how lines are written.
struct LogTarget {
  std::string path;
  OwnedFile file;
  bool lines = false;    // "-": every message is a line of its own
  bool journal = false;  // standard error is the journal: "<N>" before each line
};
LogTarget& target() {
  // Built on first use, so a call made while other globals are still being initialised finds it
  // ready.
  static LogTarget t;
  return t;
}

// A note of the start-up, kept until a log file is open.
struct KeptNote {
  int line;
  const char* module;
  int prio;
  std::string text;
};
std::vector<KeptNote>& keptNotes() {
  static std::vector<KeptNote> notes;
  return notes;
}

// True while the log stream is a file of its own (not standard error or output).
bool logIsFile() { return _Debug_Output != nullptr && target().file.get() == _Debug_Output; }

constexpr int kInformation = 6;

DebugErrorWatch* innermostWatch = nullptr;

std::string expand(const char* fmt, va_list args) {
  va_list again;
  // Formatting runs twice, once to measure and once to write, and a va_list cannot be read twice,
  // hence the copy.
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, fmt, again);
  va_end(again);
  std::string text;
  if (n > 0) {
    // One byte extra for the terminating NUL, cut off again below: for "42", n is 2 and the text
    // is briefly 3 long. A formatting error gives an empty string.
    text.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), fmt, args);
    text.resize(static_cast<std::size_t>(n));
  }
  return text;
}


void writeEntry(int prio, std::string text) {
  const LogTarget& t = target();
  if (t.journal)
    text = journalLines(text, journalLevel(prio));
  else if (t.lines && (text.empty() || text.back() != '\n'))
    text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), _Debug_Output);
  std::fflush(_Debug_Output);
}

__attribute__((format(TUNRO_PRINTF_ARCHETYPE, 4, 5))) void logNote(int line, const char* module, int prio,
                                                                   const char* fmt, ...);

}  // namespace

bool isJournal(int fd) {
  const char* value = std::getenv("JOURNAL_STREAM");
  if (value == nullptr) return false;
  // The variable is inherited by child processes, so its presence is not enough: the descriptor
  // must be the very file it names.
  const std::optional<platform::FileIdentity> id = platform::descriptorIdentity(fd);
  return id && journalStreamMatches(value, id->device, id->inode);
}

void SetDebugFile(std::FILE* stream) {
  keptNotes().clear();
  LogTarget& t = target();
  _Debug_Output = stream;
  if (t.file.get() != stream) t.file.reset();
  t.path.clear();
  t.lines = t.journal = false;
}

bool openLog(const std::string& path, std::string* why) {
  std::vector<KeptNote> notes = std::move(keptNotes());
  SetDebugFile(nullptr);
  LogTarget& t = target();
  t.path = path;
  if (path == "-") {
    t.lines = true;
    t.journal = isJournal(2);
    _Debug_Output = stderr;
    return true;
  }
  // Binary: every line ends with "\n" alone, on Windows too.
  errno = 0;
  t.file.reset(std::fopen(path.c_str(), "a+b"));
  const int error = errno;
  _Debug_Output = t.file ? t.file.get() : stdout;
  if (!t.file) {
    if (why != nullptr) *why = error != 0 ? std::strerror(error) : "cannot be opened";
    return false;
  }
  for (KeptNote& note : notes) keepForLog(note.line, note.module, note.prio, std::move(note.text));
  return true;
}

void keepForLog(int line, const char* module, int prio, std::string text) {
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  if (_Debug_Output == nullptr)
    keptNotes().push_back({line, module, prio, std::move(text)});
  else if (logIsFile())
    logNote(line, module, prio, "%s", text.c_str());
}

namespace {

// Opens the log file again; false, said in the log that stays, when it cannot be.
bool reopenFile() {
  LogTarget& t = target();
  OwnedFile fresh(std::fopen(t.path.c_str(), "a+b"));
  if (!fresh) {
    const int err = errno;
    _DEBUG(__LINE__, "tunro", 1, "Unable to reopen the log file %s: %s\n", t.path.c_str(),
           std::strerror(err));
    return false;
  }
  t.file = std::move(fresh);
  _Debug_Output = t.file.get();
  return true;
}

}  // namespace

void reopenLog() {
  LogTarget& t = target();
  if (t.path.empty() || t.path == "-" || _Debug_Output == nullptr) return;
  reopenFile();
}

void reopenLogWhenAsked() {
  if (!platform::takeReopenRequest()) return;
  LogTarget& t = target();
  // What the request does: the log file opened again (when there is one to reopen), and
  // the trust store, which the TLS layer reads again once it sees the signal counted.
  const bool file = !t.path.empty() && t.path != "-" && _Debug_Output != nullptr;
  const bool reopened = file && reopenFile();
  if (reopened)
    _DEBUG(__LINE__, "tunro", 3,
           "SIGHUP received: log file %s reopened; the trust store is read again at the next https connection.\n",
           t.path.c_str());
  else
    _DEBUG(__LINE__, "tunro", 3, "SIGHUP received: the trust store is read again at the next https connection.\n");
}

void closeLog() { SetDebugFile(nullptr); }

bool writeLog(std::string_view text) {
  if (_Debug_Output == nullptr) return true;
  reopenLogWhenAsked();
  const std::string out = target().journal ? journalLines(text, kInformation) : std::string(text);
  // Written only once the flush has succeeded: fwrite alone fills a buffer.
  const bool whole = std::fwrite(out.data(), 1, out.size(), _Debug_Output) == out.size();
  return std::fflush(_Debug_Output) == 0 && whole;
}

std::string debugPrefix(int hour, int minute, int second, int prio, const char* module, int line) {
  char buf[1024];
  // Numbers are padded to two digits, as in "[09:05:03] [DEBUG PRIO 2][File: tunro][Line: 42] ". A
  // prefix longer than the buffer is cut.
  std::snprintf(buf, sizeof buf, "[%.2d:%.2d:%.2d] [DEBUG PRIO %d][File: %s][Line: %d] ", hour,
                minute, second, prio, module, line);
  return buf;
}

// Maps to syslog levels: 1 becomes error (3), 2 notice (5), 3 informational (6), 0 and below
// critical (2), and higher ones debug (7).
int journalLevel(int prio) {
  switch (prio) {
    case 1: return 3;
    case 2: return 5;
    case 3: return 6;
    default: return prio <= 0 ? 2 : 7;
  }
}

std::string journalLines(std::string_view text, int level) {
  std::string mark = "<";
  mark += std::to_string(level);
  mark += '>';
  std::string out;
  out.reserve(text.size() + mark.size() + 1);
  std::size_t start = 0;
  // At level 6, "a\nb" becomes "<6>a\n<6>b\n". A final LF adds no empty line, because `start` then
  // equals the size.
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::size_t stop = end == std::string_view::npos ? text.size() : end;
    out += mark;
    out.append(text.substr(start, stop - start));
    out += '\n';
    start = stop + 1;
  }
  if (text.empty()) out = mark + "\n";
  return out;
}

bool journalStreamMatches(std::string_view journalStream, std::uint64_t device,
                          std::uint64_t inode) {
  const std::size_t colon = journalStream.find(':');
  if (colon == std::string_view::npos) return false;
  auto number = [](std::string_view digits, std::uint64_t& out) {
    const char* end = digits.data() + digits.size();
    const auto [ptr, ec] = std::from_chars(digits.data(), end, out);
    // Each side must be a complete number: "8:1234" matches device 8 and inode 1234, while "8:12x"
    // and "8:" match nothing.
    return !digits.empty() && ec == std::errc() && ptr == end;
  };
  std::uint64_t dev = 0, ino = 0;
  return number(journalStream.substr(0, colon), dev) &&
         number(journalStream.substr(colon + 1), ino) && dev == device && ino == inode;
}

// Watches form a stack through outer_, so they must be destroyed in the reverse order of their
// creation, as nested scopes do.
DebugErrorWatch::DebugErrorWatch() : outer_(innermostWatch) { innermostWatch = this; }

DebugErrorWatch::~DebugErrorWatch() { innermostWatch = outer_; }

void DebugErrorWatch::note(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  // Only the latest message is kept; each note replaces the one before.
  last_ = std::move(text);
}

namespace {

// A _DEBUG line; `event`: one of priority 1 or 2 goes to the system's event log too,
// once it is open.
void logLine(int line, const char* module, int prio, bool event, const char* fmt, va_list args) {
  if (prio == 1 && innermostWatch != nullptr) {
    va_list again;
    va_copy(again, args);
    innermostWatch->note(expand(fmt, again));
    va_end(again);
  }
  if (_Debug_Output == nullptr) return;
  const std::time_t now = platform::now();
  if (now == static_cast<std::time_t>(-1)) {
    std::fputs("Can't log line: time() failed.\n", stderr);
    std::perror("time");
    return;
  }
  std::tm local{};
  if (!platform::localTime(now, local)) {
    std::fputs("Can't log line: localtime(_r)() failed.\n", stderr);
    return;
  }
  if (prio > 3) return;
  reopenLogWhenAsked();
  std::string text = debugPrefix(local.tm_hour, local.tm_min, local.tm_sec, prio, module, line);
  const std::string message = expand(fmt, args);
  text += message;
  writeEntry(prio, std::move(text));
  if (event) platform::reportEvent(prio, message);
}

// A note of the start-up written into the log. It is no event: standard error said it,
// and a service reports what its start-up wrote there as an event of its own.
__attribute__((format(TUNRO_PRINTF_ARCHETYPE, 4, 5))) void logNote(int line, const char* module, int prio,
                                                                   const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  logLine(line, module, prio, false, fmt, args);
  va_end(args);
}

}  // namespace

void _DEBUG(int line, const char* module, int prio, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  // Errors and notices are events of the system too, once its event log is open.
  logLine(line, module, prio, true, fmt, args);
  va_end(args);
}
