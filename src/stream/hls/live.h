// The reloads of a media playlist, as a state machine with the clock passed in: which
// segments of each load are new (in media-sequence order, each handed out once), how
// many went by before they could be taken (the sequence jumped past them), when to load
// the playlist again (its target duration after a load that brought something new, half
// of it after one that did not), when a live playlist that stopped growing counts as a
// lost connection (3 target durations), and when a playlist with EXT-X-ENDLIST is done.
// No network, no clock of its own: the caller loads, and says when.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "stream/hls/m3u8.h"

namespace hls {

// Times on the caller's monotonic clock, from any origin.
using Millis = std::chrono::milliseconds;

// How many segments from the end of a live playlist its first load takes (RFC 8216
// 6.3.3: no nearer to the end than three target durations); a playlist with
// EXT-X-ENDLIST is taken from its first segment.
inline constexpr std::size_t kLiveStartSegments = 3;
// Target durations without a new segment after which a live playlist has stopped.
inline constexpr std::uint64_t kStalledTargets = 3;

class LiveReload {
 public:
  struct Update {
    std::vector<Segment> fresh;  // the segments to fetch, in media-sequence order
    std::uint64_t lost = 0;      // segments that left the playlist before they were taken
    bool changed = false;        // the playlist brought a segment not seen before
    bool restarted = false;      // its numbers went back: the server started again
  };

  // Takes `media`, a load of the playlist that began at `now`. The first load takes the
  // last kLiveStartSegments segments (all of them under EXT-X-ENDLIST); later loads take
  // the segments numbered from the next one not yet handed out, and count as lost those
  // between it and the playlist's first. A playlist whose last segment is numbered
  // below the first of the load before has started again: it is taken as a first load.
  Update accept(const MediaPlaylist& media, Millis now);

  // When the playlist should be loaded next: the start of the last load plus its target
  // duration, or half of it when that load brought nothing new. None before the first
  // load, and once the playlist is ended().
  std::optional<Millis> nextReload() const;

  // True when a live playlist has brought no new segment for kStalledTargets target
  // durations up to `now` (counted from the last load that did, or the first load).
  bool stalled(Millis now) const;

  // True once a load had EXT-X-ENDLIST: every segment has been handed out, and no
  // reload follows.
  bool ended() const { return ended_; }

  // The number of the next segment to hand out; none before the first load.
  std::optional<std::uint64_t> nextSequence() const { return next_; }

 private:
  std::optional<std::uint64_t> next_;
  std::uint64_t firstOfLast_ = 0;   // the first segment number of the load before
  std::uint64_t target_ = 1;        // seconds
  Millis lastLoad_{0};
  Millis lastGrowth_{0};
  bool lastChanged_ = true;
  bool ended_ = false;
};

}  // namespace hls
