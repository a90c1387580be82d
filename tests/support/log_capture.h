// A test's view of the diagnostic log: while a LogCapture lives, the log writes into a
// temporary file of its own, and text() reads back everything written so far.
#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>

#include "support/debug.h"

namespace testsupport {

// A temporary file that goes away when closed. Where the C runtime picks a free name and
// creates the file in two steps (Windows), test processes started at the same moment can
// pick the same name and all but one fail: the next tries take other names.
inline std::FILE* temporaryFile() {
  for (int attempt = 0; attempt < 50; ++attempt)
    if (std::FILE* file = std::tmpfile()) return file;
  return nullptr;
}

class LogCapture {
 public:
  LogCapture() : file_(temporaryFile()) {
    if (file_ == nullptr) throw std::runtime_error("cannot create a temporary log file");
    SetDebugFile(file_);
  }
  ~LogCapture() {
    SetDebugFile(nullptr);
    std::fclose(file_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const {
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  std::FILE* file_;
};

}  // namespace testsupport
