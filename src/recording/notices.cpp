#include "recording/notices.h"

#include "stream/http.h"

void ConsoleNotices::say(const std::string& line) {
  if (!enabled_) return;
  if (statusShown_) {
    std::fputs("\n", status_);
    std::fflush(status_);
    statusShown_ = false;
    endedByNotice_ = true;
  }
  // A line may quote a server (a reason, a URL): it is cleaned as the log cleans it.
  std::fputs(cleanServerText(line).c_str(), notices_);
  std::fputs("\n", notices_);
  std::fflush(notices_);
}

void ConsoleNotices::finish() {
  if (!endedByNotice_) std::fputs("\n", status_);
  std::fflush(status_);
  statusShown_ = false;
}
