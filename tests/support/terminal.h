// A program run on a terminal of the test's own: a pseudo-terminal whose far end the
// test holds, as a terminal window does. The program starts a session of its own with
// that terminal as its controlling terminal and its standard input, output and error;
// the test reads what it shows, changes the terminal's size and can close it (a hangup,
// as when the window is closed).
//
// Like a Process, a TerminalProcess never outlives its test: its destructor kills the
// program's session (SIGKILL to its process group) and reaps it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/subprocess.h"

namespace testsupport {

// The calling process leaves its controlling terminal, if it has one, for a session of
// its own: a test of what a SIGHUP does without a terminal (as under a service) then
// holds whatever terminal the tests were started from. False when it cannot (it leads
// its process group, as no death test's child does).
bool leaveTerminal();

// The calling process gets a new pseudo-terminal as its controlling terminal (in a
// session of its own); the descriptor of the terminal's far end, which must stay open
// (closing it hangs the terminal up), or -1 on failure.
int takeTerminal();

class TerminalProcess {
 public:
  // Starts `program` with `args` on a new terminal of `columns` by `rows` (in
  // options.workDir, with options.env; options.stdinPath and outputDir are not used).
  // Throws std::runtime_error when it cannot be started.
  TerminalProcess(const std::string& program, const std::vector<std::string>& args, const ProcessOptions& options,
                  unsigned short columns, unsigned short rows = 24);
  ~TerminalProcess();
  TerminalProcess(const TerminalProcess&) = delete;
  TerminalProcess& operator=(const TerminalProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Everything the program has shown on the terminal so far.
  std::string output() const;
  // Waits until the output holds `needle` after its first `from` bytes; false after
  // `timeout`.
  bool waitForOutput(std::string_view needle, std::chrono::milliseconds timeout, std::size_t from = 0) const;

  // Gives the terminal a new size, as a window resized does (the kernel tells the
  // program's foreground process group with SIGWINCH).
  void resize(unsigned short columns, unsigned short rows = 24);

  // Closes the terminal, as closing its window does: the kernel hangs it up, and the
  // session's leader gets SIGHUP. Nothing more is read from it afterwards.
  void hangUp();

  // Waits at most `timeout` for the program to end; its status, or none while it runs.
  std::optional<ExitStatus> waitFor(std::chrono::milliseconds timeout);

 private:
  void readLoop();

  pid_t pid_ = -1;
  int master_ = -1;
  std::optional<ExitStatus> status_;
  mutable std::mutex mutex_;
  std::string output_;
  int wake_[2] = {-1, -1};  // written to end the reader
  std::thread reader_;
};

}  // namespace testsupport
