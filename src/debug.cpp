#include "debug.h"

#include <cstdarg>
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

void _DEBUG(int line, const char* module, int prio, const char* fmt, ...) {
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
  const std::string prefix =
      debugPrefix(local.tm_hour, local.tm_min, local.tm_sec, prio, module, line);
  std::fwrite(prefix.data(), 1, prefix.size(), _Debug_Output);
  va_list args;
  va_start(args, fmt);
  std::vfprintf(_Debug_Output, fmt, args);
  va_end(args);
  std::fflush(_Debug_Output);
}
