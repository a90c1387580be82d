// The reload state machine of a live playlist.
#include "stream/hls/live.h"

namespace hls {

// Turns successive loads of one playlist into a run of unseen segments, by comparing each load's
// range of numbers with next_. accept() advances next_ and records the load's time, growth and
// end, and nextReload() and stalled() answer from that record. Loads must therefore be passed in
// the order they were made, since a range wholly below the previous one reads as a restart.
LiveReload::Update LiveReload::accept(const MediaPlaylist& media, Millis now) {
  Update update;
  target_ = media.targetDuration > 0 ? media.targetDuration : 1;
  lastLoad_ = now;
  const std::size_t count = media.segments.size();
  const std::uint64_t first = media.mediaSequence;
  const std::uint64_t end = first + count;  // one past the last
  std::size_t from = 0;
  if (next_ && count > 0 && end <= firstOfLast_) update.restarted = true;
  if (!next_ || update.restarted) {
    from = media.endList || count <= kLiveStartSegments ? 0 : count - kLiveStartSegments;
    lastGrowth_ = now;
  } else if (first > *next_) {
    update.lost = first - *next_;
  } else {
    // With 12 next and a playlist of 10 to 14, copying starts at index 2.
    from = static_cast<std::size_t>(std::min<std::uint64_t>(*next_ - first, count));
  }
  for (std::size_t i = from; i < count; ++i) update.fresh.push_back(media.segments[i]);
  if (!update.fresh.empty()) {
    update.changed = true;
    lastGrowth_ = now;
  }
  if (count > 0 && (!next_ || update.restarted || end > *next_)) next_ = end;
  if (!next_) next_ = first;  // an empty first load: its next segment is the first
  firstOfLast_ = first;
  lastChanged_ = update.changed;
  if (media.endList) ended_ = true;
  return update;
}

std::optional<Millis> LiveReload::nextReload() const {
  if (!next_ || ended_) return std::nullopt;
  const Millis target{static_cast<std::int64_t>(target_) * 1000};
  return lastLoad_ + (lastChanged_ ? target : target / 2);
}

bool LiveReload::stalled(Millis now) const {
  if (!next_ || ended_) return false;
  return now - lastGrowth_ >= Millis{static_cast<std::int64_t>(target_ * kStalledTargets) * 1000};
}

}  // namespace hls
