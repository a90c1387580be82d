// Lines for the user on standard error while recording: connection failures and
// reconnection attempts. They are kept apart from the console status line on standard
// output: a status line that is showing is ended first, so that each notice stands on a
// line of its own and the status is drawn again below it once audio flows.
#pragma once

#include <cstdio>
#include <string>

class ConsoleNotices {
 public:
  // Disabled notices print nothing (front-end mode, quietmode, background).
  explicit ConsoleNotices(bool enabled, std::FILE* status = stdout, std::FILE* notices = stderr)
      : enabled_(enabled), status_(status), notices_(notices) {}

  bool enabled() const { return enabled_; }
  // The console status line has been drawn and not ended.
  void statusShown() { statusShown_ = enabled_; endedByNotice_ = false; }
  // Prints `line`, cleaned with cleanServerText (it may quote a server), and a line end
  // on the notice stream, after ending a status line that is showing ("\n" on the
  // status stream).
  void say(const std::string& line);
  // The line end of the status stream at shutdown: "\n", unless a notice has already
  // ended the last status line and nothing was drawn since.
  void finish();

 private:
  bool enabled_;
  bool statusShown_ = false;
  bool endedByNotice_ = false;
  std::FILE* status_;
  std::FILE* notices_;
};
