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
  platform::FileDescriptor fd = platform::openFile(path, platform::OpenMode::Append, refused);
  // A file continued after a run that was killed may still hold the blocks it reserved.
  const std::uint64_t size = fd.valid() ? platform::trimToSize(fd).value_or(0) : 0;
  // The size found here becomes end_, so later reservations start after what the file already
  // held; a refused open gives an unopened file with size 0.
  return OutputFile(std::move(fd), size);
}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    // Closed before its fields are overwritten, since close() needs the old fd_, end_ and
    // reserved_ to give back unused blocks.
    close();
    fd_ = std::move(other.fd_);
    end_ = std::exchange(other.end_, 0);
    reserved_ = std::exchange(other.reserved_, 0);
    reserving_ = std::exchange(other.reserving_, true);
    tailMost_ = std::exchange(other.tailMost_, 0);
    tail_ = std::move(other.tail_);
    counter_ = std::exchange(other.counter_, nullptr);
  }
  return *this;
}

void OutputFile::reserveFor(std::size_t n) {
  // With 65536-byte writes from an empty file, the first reserves up to 8388608, the next 127 fit
  // within that, and the 129th reserves again.
  if (n < kFastWrite || !reserving_ || end_ + n <= reserved_) return;
  // A refusal ends reserving for this file but not the write, which goes ahead without it.
  reserving_ = platform::preallocate(fd_, end_, kPreallocateAhead);
  if (reserving_) reserved_ = end_ + kPreallocateAhead;
}

bool OutputFile::write(const void* data, std::size_t n) {
  keep({static_cast<const unsigned char*>(data), n});
  reserveFor(n);
  const bool whole = platform::writeAll(fd_, data, n);
  if (whole) {
    end_ += n;
    if (counter_ != nullptr) *counter_ += n;
  }
  return whole;
}

bool OutputFile::write(std::span<const std::string_view> pieces) {
  std::size_t n = 0;
  for (const std::string_view piece : pieces) {
    keep({reinterpret_cast<const unsigned char*>(piece.data()), piece.size()});
    n += piece.size();
  }
  // The sum decides, so many small pieces can together count as one fast write.
  reserveFor(n);
  const bool whole = platform::writeAll(fd_, pieces);
  if (whole) {
    end_ += n;
    if (counter_ != nullptr) *counter_ += n;
  }
  return whole;
}

bool OutputFile::writeTag(const void* data, std::size_t n) {
  const bool whole = platform::writeAll(fd_, data, n);
  // The tag still moves end_, which reserveFor() and close() compare with reserved_.
  if (whole) end_ += n;
  return whole;
}

void OutputFile::close() {
  // Trimming needs the descriptor still open; zeroing reserved_ then keeps a repeated close, as
  // from the destructor, from trimming again.
  if (reserved_ > end_ && fd_.valid()) platform::trimToSize(fd_);
  reserved_ = 0;
  fd_.close();
}

void OutputFile::keep(std::span<const unsigned char> bytes) {
  if (tailMost_ == 0) return;
  // With tailMost_ 100, 150 bytes kept and 80 arriving, 230 exceeds 200: the oldest 130 go,
  // leaving 20 + 80 = 100.
  bytes = bytes.last(std::min(bytes.size(), tailMost_));
  // Dropped from the front once it is twice the tail: each byte moves about once.
  if (tail_.size() + bytes.size() > 2 * tailMost_)
    tail_.erase(tail_.begin(), tail_.end() - static_cast<std::ptrdiff_t>(std::min(tail_.size(), tailMost_ - bytes.size())));
  tail_.insert(tail_.end(), bytes.begin(), bytes.end());
}

bool OutputFile::dropTail(std::uint64_t n) {
  if (!platform::dropFileTail(fd_, n)) return false;
  // Both subtractions are capped, as these unsigned sizes would wrap if n were larger.
  end_ -= std::min(n, end_);
  tail_.resize(tail_.size() - static_cast<std::size_t>(std::min<std::uint64_t>(n, tail_.size())));
  return true;
}
