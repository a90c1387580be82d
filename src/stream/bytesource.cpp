// The bounded read shared by every reader of a byte source.
#include "stream/bytesource.h"

ssize_t readWithin(ByteSource& source, void* buffer, std::size_t size,
                   std::chrono::milliseconds limit, ReadPace pace) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  for (bool read = !pace.waitFirst;; read = true) {
    if (read) {
      const ssize_t n = source.read(buffer, size);
      if (n != ByteSource::kNothingYet) return n;
    }
    // A decoder may take bytes (a chunk-size line) and still have no data to give:
    // wait again with the time that is left.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return kTimedOut;
    const bool sliced = pace.slice.count() > 0 && pace.slice < left;
    if (sliced) left = pace.slice;
    switch (source.waitReadable(left)) {
      case platform::WaitResult::Ready: break;
      case platform::WaitResult::TimedOut:
        if (!sliced) {
          // The last wait too may have ended only because less than a wake-up amount
          // came: what came within the limit is no silence.
          const ssize_t n = source.read(buffer, size);
          return n == ByteSource::kNothingYet ? kTimedOut : n;
        }
        break;  // read what has come, however little
      case platform::WaitResult::Error: return -1;
    }
  }
}
