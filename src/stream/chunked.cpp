/*
 * Removes the chunked transfer coding from an inner source, so the caller receives payload only.
 * read() passes framing bytes one at a time to take(), which moves the state machine on, and reads
 * payload straight into the caller's buffer. The state is kept between calls, so a chunk may
 * arrive in pieces.
 */
#include "stream/chunked.h"

#include <algorithm>

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

platform::WaitResult ChunkedSource::waitReadable(std::chrono::milliseconds limit) {
  // At the end or after a fault, read() answers at once.
  if (state_ == State::End || state_ == State::Failed) return platform::WaitResult::Ready;
  return inner_.waitReadable(limit);
}

bool ChunkedSource::take(char c) {
  if (state_ == State::Size || state_ == State::Extension || state_ == State::SizeLf) {
    // Extensions count towards the limit too, so a size line cannot go on without end.
    if (++lineBytes_ > kLongestSizeLine) return false;
  }
  switch (state_) {
    case State::Size: {
      const int digit = hexValue(c);
      if (digit >= 0) {
        // Hexadecimal, most significant digit first: "1a" gives 1, then 1 * 16 + 10 = 26.
        left_ = left_ * 16 + static_cast<std::uint64_t>(digit);
        if (left_ > kLargestChunk) return false;
        digits_ = true;
        return true;
      }
      // Without this an empty line would pass for size 0 and end the stream.
      if (!digits_) return false;
      if (c == '\r') state_ = State::SizeLf;
      else if (c == '\n') state_ = left_ == 0 ? State::End : State::Data;
      else if (c == ';' || c == ' ' || c == '\t') state_ = State::Extension;
      else return false;
      return true;
    }
    case State::Extension:
      // Chunk extensions carry nothing for us; they end with the line.
      if (c == '\r') state_ = State::SizeLf;
      else if (c == '\n') state_ = left_ == 0 ? State::End : State::Data;
      return true;
    case State::SizeLf:
      if (c != '\n') return false;
      state_ = left_ == 0 ? State::End : State::Data;
      return true;
    case State::DataCr:
      if (c == '\r') {
        state_ = State::DataLf;
        return true;
      }
      if (c != '\n') return false;
      nextChunk();
      return true;
    case State::DataLf:
      if (c != '\n') return false;
      nextChunk();
      return true;
    default:
      return false;
  }
}

ssize_t ChunkedSource::read(void* buffer, std::size_t size) {
  for (;;) {
    switch (state_) {
      case State::End: return 0;  // the trailer that may follow is not read
      case State::Failed: return -1;
      case State::Data: {
        // Capped at the rest of the chunk, so the line end after it is left for take().
        const std::size_t ask = static_cast<std::size_t>(std::min<std::uint64_t>(size, left_));
        const ssize_t n = inner_.read(buffer, ask);
        if (n > 0) {
          left_ -= static_cast<std::uint64_t>(n);
          if (left_ == 0) state_ = State::DataCr;
        }
        return n;
      }
      default: {
        char c = 0;
        const ssize_t n = inner_.read(&c, 1);
        // End, error or kNothingYet goes to the caller with the state unchanged, so a later call
        // resumes at the same framing byte.
        if (n != 1) return n;
        if (!take(c)) {
          state_ = State::Failed;
          return -1;
        }
      }
    }
  }
}
