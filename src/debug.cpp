/*
 * Formats diagnostic messages and writes them to one global stream. A priority 1 message goes
 * first to the innermost live watch, so it is kept even when no stream is set or the clock fails.
 * Watches form a stack linked through outer_ with innermostWatch as its top, so they must be
 * destroyed in the reverse order of their creation.
 */
#include "debug.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "platform.h"

std::FILE* _Debug_Output = nullptr;

void SetDebugFile(std::FILE* stream) { _Debug_Output = stream; }

std::string debugPrefix(int hour, int minute, int second, int prio, const char* module, int line) {
  char buf[1024];
  std::snprintf(buf, sizeof buf, "[%.2d:%.2d:%.2d] [DEBUG PRIO %d][File: %s][Line: %d] ", hour,
                minute, second, prio, module, line);
  return buf;
}

namespace {
DebugErrorWatch* innermostWatch = nullptr;

std::string expand(const char* fmt, va_list args) {
  va_list again;
  va_copy(again, args);
  // This pass only measures. It uses up its va_list, so it works on a copy and leaves args for the
  // second pass.
  const int n = std::vsnprintf(nullptr, 0, fmt, again);
  va_end(again);
  std::string text;
  if (n > 0) {
    // Leaves room for the NUL that vsnprintf writes: "abc" takes 4 bytes here and is cut back to 3
    // below.
    text.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), fmt, args);
    text.resize(static_cast<std::size_t>(n));
  }
  return text;
}
}  // namespace

DebugErrorWatch::DebugErrorWatch() : outer_(innermostWatch) { innermostWatch = this; }

DebugErrorWatch::~DebugErrorWatch() { innermostWatch = outer_; }

void DebugErrorWatch::note(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  last_ = std::move(text);
}

void _DEBUG(int line, const char* module, int prio, const char* fmt, ...) {
  if (prio == 1 && innermostWatch != nullptr) {
    va_list args;
    va_start(args, fmt);
    innermostWatch->note(expand(fmt, args));
    va_end(args);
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
  // Comes after the clock checks, so even a message dropped here can report a clock failure on
  // stderr.
  if (prio > 3) return;
  const std::string prefix =
      debugPrefix(local.tm_hour, local.tm_min, local.tm_sec, prio, module, line);
  std::fwrite(prefix.data(), 1, prefix.size(), _Debug_Output);
  va_list args;
  va_start(args, fmt);
  std::vfprintf(_Debug_Output, fmt, args);
  va_end(args);
  std::fflush(_Debug_Output);
}
