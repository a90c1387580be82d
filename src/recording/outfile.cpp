// The output file of the moment.
#include "recording/outfile.h"

#include <algorithm>

OutputFile OutputFile::createExclusive(const std::string& path, platform::Refusal* refused) {
  return OutputFile(platform::openFile(path, platform::OpenMode::CreateExclusive, refused));
}

OutputFile OutputFile::createTruncate(const std::string& path, platform::Refusal* refused) {
  return OutputFile(platform::openFile(path, platform::OpenMode::CreateTruncate, refused));
}

OutputFile OutputFile::openAppend(const std::string& path, platform::Refusal* refused) {
  return OutputFile(platform::openFile(path, platform::OpenMode::Append, refused));
}

void OutputFile::keep(std::span<const unsigned char> bytes) {
  if (tailMost_ == 0) return;
  bytes = bytes.last(std::min(bytes.size(), tailMost_));
  // Dropped from the front once it is twice the tail: each byte moves about once.
  if (tail_.size() + bytes.size() > 2 * tailMost_)
    tail_.erase(tail_.begin(), tail_.end() - static_cast<std::ptrdiff_t>(std::min(tail_.size(), tailMost_ - bytes.size())));
  tail_.insert(tail_.end(), bytes.begin(), bytes.end());
}

bool OutputFile::dropTail(std::uint64_t n) {
  if (!platform::dropFileTail(fd_, n)) return false;
  tail_.resize(tail_.size() - static_cast<std::size_t>(std::min<std::uint64_t>(n, tail_.size())));
  return true;
}
