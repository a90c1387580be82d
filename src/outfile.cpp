/*
 * Holds one file descriptor, -1 when there is none: the factories wrap what open() returns, and a
 * move leaves the source with -1.
 */
#include "outfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    // Without this the descriptor held so far would leak.
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

OutputFile OutputFile::createExclusive(const std::string& path) {
  return OutputFile(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
}

OutputFile OutputFile::createTruncate(const std::string& path) {
  return OutputFile(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
}

OutputFile OutputFile::openAppend(const std::string& path) {
  return OutputFile(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
}

bool OutputFile::write(const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd_, p, n);
    // A signal that came before any byte was written is no failure; the same piece is tried again.
    if (w < 0 && errno == EINTR) continue;
    // Earlier pieces may already be in the file when this reports failure.
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

void OutputFile::close() {
  // fd_ is -1 afterwards, so a second close does nothing.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}
