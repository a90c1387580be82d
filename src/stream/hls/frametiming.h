// Where the titles of timed metadata take effect: a title tagged at a timestamp starts
// at the first audio frame whose timestamp is at or after the tag's (90 kHz, compared
// across the wrap of 33 bits, audioframes.h). A pure function over the timestamps of
// the frames and of the tags, and the same decision made as the frames come
// (TitleTimer), for a stream whose tags arrive ahead of their audio.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace hls {

// For each tag of `tags` (timestamps), the index in `frames` (the frames' timestamps in
// stream order) of the first frame at or after it, searched from the frame the tag
// before took (tags take effect in their order); frames.size() when no frame given is,
// yet. Frames run forwards: a frame before the one before it (a new timeline, after a
// discontinuity) counts as after every tag.
std::vector<std::size_t> titleFrames(std::span<const std::uint64_t> frames, std::span<const std::uint64_t> tags);

// The titles waiting for their frame.
class TitleTimer {
 public:
  // A title tagged at `timestamp`; none: at the next frame. Titles keep their order.
  void add(std::optional<std::uint64_t> timestamp, std::string title);
  // The frame at `timestamp` (none when unknown) comes: the title that takes effect at
  // it, the latest of those whose time has come, or none. The others whose time has come
  // are passed over: they were not heard.
  std::optional<std::string> frame(std::optional<std::uint64_t> timestamp);
  // The timeline starts again (EXT-X-DISCONTINUITY): the titles waiting take effect at
  // the next frame.
  void discontinuity();
  std::size_t waiting() const { return titles_.size(); }

 private:
  struct Pending {
    std::optional<std::uint64_t> timestamp;
    std::string title;
  };
  std::deque<Pending> titles_;
  std::optional<std::uint64_t> last_;  // the last frame's timestamp
};

}  // namespace hls
