// The frame at which each title takes effect.
#include "stream/hls/frametiming.h"

#include "stream/hls/audioframes.h"

namespace hls {

namespace {

// The most titles kept waiting: tags far ahead of their audio (a broken clock) cannot
// grow the queue without bound; the oldest go first.
constexpr std::size_t kMostWaiting = 64;

}  // namespace

std::vector<std::size_t> titleFrames(std::span<const std::uint64_t> frames, std::span<const std::uint64_t> tags) {
  std::vector<std::size_t> at;
  at.reserve(tags.size());
  std::size_t from = 0;
  for (const std::uint64_t tag : tags) {
    std::size_t i = from;
    for (; i < frames.size(); ++i) {
      if (atOrAfter(frames[i], tag)) break;
      if (i > 0 && !atOrAfter(frames[i], frames[i - 1])) break;  // a new timeline
    }
    at.push_back(i);
    from = i;
  }
  return at;
}

void TitleTimer::add(std::optional<std::uint64_t> timestamp, std::string title) {
  if (titles_.size() >= kMostWaiting) titles_.pop_front();
  titles_.push_back(Pending{timestamp, std::move(title)});
}

std::optional<std::string> TitleTimer::frame(std::optional<std::uint64_t> timestamp) {
  const bool backwards = timestamp && last_ && !atOrAfter(*timestamp, *last_);
  if (timestamp) last_ = timestamp;
  std::optional<std::string> due;
  while (!titles_.empty()) {
    const Pending& p = titles_.front();
    const bool now = !p.timestamp || !timestamp || backwards || atOrAfter(*timestamp, *p.timestamp);
    if (!now) break;
    due = std::move(titles_.front().title);
    titles_.pop_front();
  }
  return due;
}

void TitleTimer::discontinuity() {
  for (Pending& p : titles_) p.timestamp.reset();
  last_.reset();
}

}  // namespace hls
