// The bounded read shared by every reader of a byte source.
#include "stream/bytesource.h"

ssize_t ByteSource::readWaiting(void* buffer, std::size_t size, std::chrono::milliseconds limit) {
  switch (waitReadable(limit)) {
    case platform::WaitResult::Ready: return read(buffer, size);
    case platform::WaitResult::TimedOut: return kTimedOut;
    case platform::WaitResult::Error: break;
  }
  return -1;
}

ssize_t readWithin(ByteSource& source, void* buffer, std::size_t size,
                   std::chrono::milliseconds limit, ReadPace pace) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  for (bool read = !pace.waitFirst;;) {
    if (read) {
      const ssize_t n = source.read(buffer, size);
      if (n != ByteSource::kNothingYet) return n;
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return kTimedOut;
    const bool sliced = pace.slice.count() > 0 && pace.slice < left;
    if (sliced) left = pace.slice;
    const ssize_t n = source.readWaiting(buffer, size, left);
    // A decoder may take bytes (a chunk-size line) and still have no data to give: wait
    // again with the time that is left.
    read = false;
    if (n == ByteSource::kNothingYet) continue;
    if (n != kTimedOut) return n;
    if (!sliced) {
      // The last wait too may have ended only because less than a wake-up amount came:
      // what came within the limit is no silence.
      const ssize_t last = source.read(buffer, size);
      return last == ByteSource::kNothingYet ? kTimedOut : last;
    }
    read = true;  // at the end of a slice, what has come is read, however little
  }
}
