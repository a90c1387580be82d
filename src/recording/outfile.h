// The output file of the moment: a song or interval file, written with one system
// call per read of the stream (the pieces of audio between its metadata blocks in one
// gathered write), so that the file on disk is never more than one read behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/platform.h"

class OutputFile {
 public:
  OutputFile() = default;

  // Files are created with mode 0666 less the umask, as other tools make them. A name
  // that is a symbolic link or not a regular file is refused, never followed
  // (platform::openFile): the file is not open, and `refused` (when given) says why.
  // Creates `path`, failing when anything of that name exists (O_CREAT | O_EXCL).
  static OutputFile createExclusive(const std::string& path, platform::Refusal* refused = nullptr);
  // Creates `path` or empties an existing one (the "wb+" of interval files).
  static OutputFile createTruncate(const std::string& path, platform::Refusal* refused = nullptr);
  // Opens `path` for appending, creating it when missing.
  static OutputFile openAppend(const std::string& path, platform::Refusal* refused = nullptr);

  bool isOpen() const { return fd_.valid(); }
  // Writes all `n` bytes of audio; false when fewer could be written (disk full, I/O error).
  bool write(const void* data, std::size_t n) {
    keep({static_cast<const unsigned char*>(data), n});
    const bool ok = platform::writeAll(fd_, data, n);
    if (ok && counter_ != nullptr) *counter_ += n;
    return ok;
  }
  // Writes the pieces of audio in order, in one gathered write; false when fewer bytes
  // could be written.
  bool write(std::span<const std::string_view> pieces) {
    for (const std::string_view piece : pieces) keep({reinterpret_cast<const unsigned char*>(piece.data()), piece.size()});
    const bool ok = platform::writeAll(fd_, pieces);
    if (ok && counter_ != nullptr)
      for (const std::string_view piece : pieces) *counter_ += piece.size();
    return ok;
  }
  // Writes a tag: as write(), but neither counted as audio nor kept in the tail.
  bool writeTag(const void* data, std::size_t n) { return platform::writeAll(fd_, data, n); }
  // From now on every byte of audio written is added to `*counter` (which must outlive
  // the file, or be null: not counted).
  void countInto(std::uint64_t* counter) { counter_ = counter; }
  void close() { fd_.close(); }

  // Keeps a copy of the last `most` bytes written from now on (the end of the file, when
  // nothing else writes to it), for tail().
  void keepTail(std::size_t most) { tailMost_ = most; }
  // The last bytes written since keepTail, at most its `most`.
  std::span<const unsigned char> tail() const {
    return std::span<const unsigned char>(tail_).last(std::min(tail_.size(), tailMost_));
  }
  // Takes the last `n` bytes off the end of the file (platform::dropFileTail), and off
  // the kept tail; false on failure.
  bool dropTail(std::uint64_t n);

 private:
  explicit OutputFile(platform::FileDescriptor fd) : fd_(std::move(fd)) {}
  void keep(std::span<const unsigned char> bytes);

  platform::FileDescriptor fd_;
  std::size_t tailMost_ = 0;
  std::vector<unsigned char> tail_;  // its last tailMost_ bytes are the tail
  std::uint64_t* counter_ = nullptr;
};
