// The chunked transfer coding, decoded below the metadata split: some servers answer
// an HTTP/1.0 request with "Transfer-Encoding: chunked", and then every chunk begins
// with a hexadecimal size line that is no part of the stream. ChunkedSource wraps the
// connection and gives only the chunks' data. Bounded: a size line longer than
// kLongestSizeLine, a size above kLargestChunk, a character that has no place in the
// coding, or a chunk not followed by its CR LF is an error, like a failed read.
#pragma once

#include <cstdint>
#include <string>

#include "stream/bytesource.h"

class ChunkedSource : public ByteSource {
 public:
  static constexpr std::size_t kLongestSizeLine = 1024;
  static constexpr std::uint64_t kLargestChunk = 1u << 30;

  // Reads from `inner`, which must outlive it; close() closes `inner`.
  explicit ChunkedSource(ByteSource& inner) : inner_(inner) {}

  bool isOpen() const override { return inner_.isOpen(); }
  platform::WaitResult waitReadable(std::chrono::milliseconds limit) override;
  // 0 once the last chunk (size 0) has come: the end of the stream (and 0 too when the
  // connection closes before it).
  ssize_t read(void* buffer, std::size_t size) override;
  // True once the last chunk has come: the body ended as the coding ends it, whole.
  bool finished() const { return state_ == State::End; }
  void close() override { inner_.close(); }

 private:
  enum class State { Size, Extension, SizeLf, Data, DataCr, DataLf, End, Failed };
  // Takes one byte of a size line or a chunk's line end; false on a malformed one.
  bool take(char c);
  void nextChunk() {
    state_ = State::Size;
    left_ = 0;
    lineBytes_ = 0;
    digits_ = false;
  }

  ByteSource& inner_;
  State state_ = State::Size;
  std::uint64_t left_ = 0;          // data bytes left in the chunk, or the size being read
  std::size_t lineBytes_ = 0;
  bool digits_ = false;
};
