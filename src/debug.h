// The diagnostic log: one time-stamped line per message, with its priority, the
// module that wrote it and the source line of the call.
//
// Nothing is written until SetDebugFile has named a stream; messages issued before
// are dropped. Priorities: 1 errors, 2 notices, 3 information; 4 and above are dropped.
#pragma once

#include <cstdio>
#include <string>

// The log stream: null until SetDebugFile. The log writes to it but does not own it.
extern std::FILE* _Debug_Output;

// Makes `stream` the log stream for all later messages (null switches the log off).
void SetDebugFile(std::FILE* stream);

// The line prefix "[hh:mm:ss] [DEBUG PRIO p][File: module][Line: n] ".
std::string debugPrefix(int hour, int minute, int second, int prio, const char* module, int line);

// Writes the prefix, then `fmt` expanded once with its arguments, then flushes.
// The template supplies its own line break. Clock failures are reported on stderr.
void _DEBUG(int line, const char* module, int prio, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

// Remembers the text of the last priority-1 message written while it lives, whether or
// not a log stream is set, so that a failure that was logged can be shown elsewhere
// too (on the console). Watches nest: the innermost one sees the messages. Not copyable.
class DebugErrorWatch {
 public:
  DebugErrorWatch();
  ~DebugErrorWatch();
  DebugErrorWatch(const DebugErrorWatch&) = delete;
  DebugErrorWatch& operator=(const DebugErrorWatch&) = delete;

  // The last error's text without its line end and trailing blanks; empty when there
  // was none.
  const std::string& last() const { return last_; }
  void clear() { last_.clear(); }
  void note(std::string text);

 private:
  DebugErrorWatch* outer_;
  std::string last_;
};
