// Where the stream's bytes come from: a connection, a decoder stacked on one (chunked
// transfer coding, later TLS), or a scripted string in the tests. The capture loop and
// the metadata reader read only through this interface, so a lost connection is a
// return value and never a global to inspect.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>

#include "platform/platform_net.h"

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual bool isOpen() const = 0;
  // Waits at most `limit` until read() would not block (bytes, end of stream or error).
  // A source holding bytes already (decrypted, decoded, scripted) is Ready at once.
  // Error when not open or once a stop was requested.
  virtual platform::WaitResult waitReadable(std::chrono::milliseconds limit) = 0;
  static constexpr ssize_t kNothingYet = -2;
  // Reads at most `size` bytes of what is waiting; never blocks: the count, 0 at end of
  // stream, -1 on error (or not open), kNothingYet when nothing is waiting.
  virtual ssize_t read(void* buffer, std::size_t size) = 0;
  // Waits at most `limit` as waitReadable does, then reads as read does: read()'s result
  // (kNothingYet included, when what came was no data yet), kTimedOut when the limit
  // passed with nothing to read (or below a wake-up amount), -1 when the wait failed. A
  // source that can wait inside its read does both in one step, and then gives at the
  // limit what has come, however little.
  virtual ssize_t readWaiting(void* buffer, std::size_t size, std::chrono::milliseconds limit);
  virtual void close() = 0;
};

// What readWithin (and readWaiting) give when nothing came within the limit.
inline constexpr ssize_t kTimedOut = -3;

// How readWithin waits. `waitFirst`: the last read found the source drained, so wait
// before reading rather than try a read that would find nothing. `slice` (0: none): no
// single wait lasts longer, and what has come in the meantime is read when it ends, so a
// source that is told to wake only for a larger amount (a receive low-water mark) is
// still read at least that often.
struct ReadPace {
  bool waitFirst = false;
  std::chrono::milliseconds slice{0};
};

// At most `size` bytes, waiting at most `limit` in all only when nothing is waiting: the
// count, 0 at end of stream, -1 on error (a stop request included), or kTimedOut (-3)
// when nothing came within the limit. When the limit is reached, the source is read
// once more, so a byte that came without waking a wait (below a wake-up amount) counts.
ssize_t readWithin(ByteSource& source, void* buffer, std::size_t size,
                   std::chrono::milliseconds limit, ReadPace pace = {});
