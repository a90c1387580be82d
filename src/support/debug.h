// The diagnostic log: one time-stamped line per message, with its priority, the
// module that wrote it and the source line of the call.
//
// Nothing is written until a log stream is set (openLog or SetDebugFile); messages
// issued before are dropped. Priorities: 1 errors, 2 notices, 3 information; 4 and
// above are dropped.
//
// The log named "-" is standard error, one line per message. When the environment's
// JOURNAL_STREAM names standard error (the program runs under systemd with its
// standard error connected to the journal), every line starts with the journal's
// priority "<N>": see journalLevel.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

// The archetype of the printf-style checks: MinGW's headers name the one of the printf
// they use (their own C99 one in this build), elsewhere it is the C library's.
#ifdef __MINGW_PRINTF_FORMAT
#define TUNRO_PRINTF_ARCHETYPE __MINGW_PRINTF_FORMAT
#else
#define TUNRO_PRINTF_ARCHETYPE printf
#endif

// The log stream: null until set. The log writes to it; it owns it only when openLog
// opened it.
extern std::FILE* _Debug_Output;

// Makes `stream` the log stream for all later messages (null switches the log off),
// written as a file: no journal priorities, nothing to reopen. A stream that openLog
// had opened is closed first.
void SetDebugFile(std::FILE* stream);

// Opens the log named by the logfile setting and makes it the log stream: "-" is
// standard error; any other name a file opened for appending, or standard output when
// it cannot be opened. Returns false in that last case, with the system's reason in
// `why` when given. The notes kept for the log (keepForLog) go into a file opened.
bool openLog(const std::string& path, std::string* why = nullptr);

// A note of the start-up that was said on standard error, for the log too: written at
// once when a log file is open, else kept and written into the log file when openLog
// opens it (at `prio`, as a _DEBUG line of `module` and `line`, in the order kept; a
// line end is added when `text` lacks one). Kept notes are dropped, not written, when
// the log is standard error ("-", which has them already) or falls back to standard
// output, and by SetDebugFile. They are no events of the system's event log (standard
// error said them, and a service reports that as an event of its own).
void keepForLog(int line, const char* module, int prio, std::string text);

// Closes and reopens the log file under the same name (after a rename by log
// rotation); the new file is opened before the old one is closed, so when it cannot be
// opened the log stays on the old stream and says so there. No effect for "-" and for
// streams set with SetDebugFile. A log that fell back to standard output tries its file
// again.
void reopenLog();

// Serves a SIGHUP that asks for the log to be reopened (platform::takeReopenRequest), if
// one came since the last look: the log file is reopened (reopenLog), then a line of
// priority 3 says what the signal did, "SIGHUP received: log file NAME reopened; the
// trust store is read again at the next https connection." (without the log file's part
// for the log "-", or when it could not be reopened). Every message and writeLog look
// first; the capture loop looks at each pass, so that the line comes at once.
void reopenLogWhenAsked();

// Closes the stream that openLog opened and leaves the log unset.
void closeLog();

// Writes `text` to the log stream as it is (no prefix; a journal stream gets the
// information priority on each line), then flushes. True when all of it was written and
// flushed (also when no log stream is set: nothing was asked of it).
bool writeLog(std::string_view text);

// The line prefix "[hh:mm:ss] [DEBUG PRIO p][File: module][Line: n] ".
std::string debugPrefix(int hour, int minute, int second, int prio, const char* module, int line);

// The journal priority of a log priority: 0 gives 2 (critical), 1 gives 3 (error),
// 2 gives 5 (notice), 3 gives 6 (information).
int journalLevel(int prio);

// `text` with "<level>" at the start of each of its lines, ending with a line break
// (one is added when missing, so that a message is always a line of its own).
std::string journalLines(std::string_view text, int level);

// True when `journalStream`, the value of JOURNAL_STREAM ("DEVICE:INODE" in decimal),
// names the file of that device and inode number.
bool journalStreamMatches(std::string_view journalStream, std::uint64_t device,
                          std::uint64_t inode);

// True when the environment's JOURNAL_STREAM names the file behind descriptor `fd`
// (1 standard output, 2 standard error): systemd connected it to the journal.
bool isJournal(int fd);

// Writes the prefix, then `fmt` expanded once with its arguments, then flushes; the
// lines of priority 1 and 2 also go to the system's event log when it is open
// (platform::reportEvent), without the prefix.
// The template supplies its own line break (the log "-" adds one when it is missing).
// Clock failures are reported on stderr. A reopening asked for by SIGHUP
// (reopenLogWhenAsked) happens first.
void _DEBUG(int line, const char* module, int prio, const char* fmt, ...)
    __attribute__((format(TUNRO_PRINTF_ARCHETYPE, 4, 5)));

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
