// The output file of the moment: a song or interval file, written with one system
// call per read of the stream (the pieces of audio between its metadata blocks in one
// gathered write), so that the file on disk is never more than one read behind.
//
// Preallocation happens here and nowhere else. While the writes outrun the stream's
// rate (a whole file, a fast stream, the burst after a reconnection), each read's write
// is large (the reads grow to kRecvMost, stream/mynet.h), and a write of kFastWrite bytes
// or more reserves the file's blocks kPreallocateAhead past its end
// (platform::preallocate: on ext4, where fewer and larger allocations measured 15 to 20%
// less CPU at full speed; nothing elsewhere). The file's size stays what was written,
// so a reader, or a run killed meanwhile, sees every byte written and nothing else; the
// blocks left over are given back at the close, or by the next open of a file continued
// after a killed run (platform::trimToSize). A stream at its rate writes less than
// kFastWrite at a time and reserves nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/platform.h"

// A write at least this large comes of a read that found more than a piece waiting.
inline constexpr std::size_t kFastWrite = 65536;
// How far past the end of the file a fast write reserves its blocks.
inline constexpr std::uint64_t kPreallocateAhead = 8u << 20;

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

  OutputFile(OutputFile&&) noexcept = default;
  OutputFile& operator=(OutputFile&& other) noexcept;
  ~OutputFile() { close(); }

  bool isOpen() const { return fd_.valid(); }
  // Writes all `n` bytes of audio; false when fewer could be written (disk full, I/O error).
  bool write(const void* data, std::size_t n);
  // Writes the pieces of audio in order, in one gathered write; false when fewer bytes
  // could be written.
  bool write(std::span<const std::string_view> pieces);
  // Writes a tag: as write(), but neither counted as audio nor kept in the tail.
  bool writeTag(const void* data, std::size_t n);
  // From now on every byte of audio written is added to `*counter` (which must outlive
  // the file, or be null: not counted).
  void countInto(std::uint64_t* counter) { counter_ = counter; }
  // Gives back what was reserved past the end, then closes the file.
  void close();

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
  explicit OutputFile(platform::FileDescriptor fd, std::uint64_t end = 0) : fd_(std::move(fd)), end_(end) {}
  // Before a write of `n` bytes: reserves blocks ahead when the write is a fast one.
  void reserveFor(std::size_t n);
  void keep(std::span<const unsigned char> bytes);

  platform::FileDescriptor fd_;
  std::uint64_t end_ = 0;        // the file's size: what it held at the open, and what was written
  std::uint64_t reserved_ = 0;   // blocks are reserved up to here (0: none)
  bool reserving_ = true;        // false once the system refused a reservation
  std::size_t tailMost_ = 0;
  std::vector<unsigned char> tail_;  // its last tailMost_ bytes are the tail
  std::uint64_t* counter_ = nullptr;
};
