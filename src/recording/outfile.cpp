#include "recording/outfile.h"

OutputFile OutputFile::createExclusive(const std::string& path, platform::Refusal* refused) {
  return OutputFile(platform::openFile(path, platform::OpenMode::CreateExclusive, refused));
}

OutputFile OutputFile::createTruncate(const std::string& path, platform::Refusal* refused) {
  return OutputFile(platform::openFile(path, platform::OpenMode::CreateTruncate, refused));
}

OutputFile OutputFile::openAppend(const std::string& path, platform::Refusal* refused) {
  platform::FileDescriptor fd = platform::openFile(path, platform::OpenMode::Append, refused);
  // A file continued after a run that was killed may still hold the blocks it reserved.
  const std::uint64_t size = fd.valid() ? platform::trimToSize(fd).value_or(0) : 0;
  return OutputFile(std::move(fd), size);
}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::move(other.fd_);
    end_ = std::exchange(other.end_, 0);
    reserved_ = std::exchange(other.reserved_, 0);
    reserving_ = std::exchange(other.reserving_, true);
  }
  return *this;
}

void OutputFile::reserveFor(std::size_t n) {
  if (n < kFastWrite || !reserving_ || end_ + n <= reserved_) return;
  reserving_ = platform::preallocate(fd_, end_, kPreallocateAhead);
  if (reserving_) reserved_ = end_ + kPreallocateAhead;
}

bool OutputFile::write(const void* data, std::size_t n) {
  reserveFor(n);
  const bool whole = platform::writeAll(fd_, data, n);
  if (whole) end_ += n;
  return whole;
}

bool OutputFile::write(std::span<const std::string_view> pieces) {
  std::size_t n = 0;
  for (const std::string_view piece : pieces) n += piece.size();
  reserveFor(n);
  const bool whole = platform::writeAll(fd_, pieces);
  if (whole) end_ += n;
  return whole;
}

void OutputFile::close() {
  if (reserved_ > end_ && fd_.valid()) platform::trimToSize(fd_);
  reserved_ = 0;
  fd_.close();
}
