// The decision of where a tuned song cut falls within the held audio.
#include "recording/splitcut.h"

#include <algorithm>

namespace {

// The longest MPEG audio frame (MPEG-1 layer III at 320 kbit/s and 32 kHz, padded, is
// 1441 bytes; MPEG-2.5 layer II may reach 2880).
constexpr std::size_t kLongestMpegFrame = 2881;

// A level that no frame reaches: a frame whose level is not known.
constexpr double kUnknownLevel = 2.0;

// The quietest boundary within the search window around `target`, the frames measured by
// `levels`; none when there is no frame to choose or nothing could be measured.
std::optional<std::size_t> searchQuiet(const SplitRequest& r, std::size_t target, std::size_t window,
                                       std::size_t half, const FrameLevels& levels) {
  const std::span<const unsigned char> audio = r.audio;
  const std::size_t from = std::max(r.unwritten, target > window ? target - window : 0);
  const std::size_t to = std::min(audio.size(), target + window);
  // The frames that the stretches of the window touch, and those before them that a
  // decoder needs to warm up on (from a header: up to a frame later).
  const std::size_t lead = half + kDecoderWarmUp + kLongestMpegFrame;
  const std::size_t decodeFrom = from > lead ? from - lead : 0;
  const std::size_t decodeTo = to + half;
  const std::vector<HeldFrame> all = heldFrames(FrameKind::Mpeg, audio);
  const auto first = std::find_if(all.begin(), all.end(), [&](const HeldFrame& f) { return f.at >= decodeFrom; });
  const auto last = std::find_if(first, all.end(), [&](const HeldFrame& f) { return f.at >= decodeTo; });
  const std::span<const HeldFrame> frames(first, last);
  if (frames.empty()) return std::nullopt;

  std::vector<double> measured(frames.size(), -1.0);
  for (std::size_t run = 0; run < frames.size();) {
    std::size_t end = run + 1;
    while (end < frames.size() && frames[end].joined) ++end;
    const std::size_t begin = frames[run].at;
    const std::size_t stop = frames[end - 1].at + frames[end - 1].length;
    const std::optional<std::vector<double>> got = levels(audio.subspan(begin, stop - begin), end - run);
    if (!got) return std::nullopt;
    for (std::size_t i = run; i < end && i - run < got->size(); ++i) {
      const bool warm = i - run >= 2 && frames[i].at - begin >= kDecoderWarmUp;
      if (warm) measured[i] = (*got)[i - run];
    }
    run = end;
  }
  return quietestBoundary(frames, measured, from, to, target, 2 * half);
}

}  // namespace

std::vector<HeldFrame> heldFrames(FrameKind kind, std::span<const unsigned char> audio) {
  std::vector<HeldFrame> frames;
  std::size_t at = 0;
  bool joined = false;  // a frame ends at `at`, and a header starts there
  while (at < audio.size()) {
    if (!joined) {
      const FrameSearch found = findFrameStart(kind, audio.subspan(at), audio.size() - at, /*final=*/true);
      if (found.result != FrameSearch::Found) break;
      at += found.offset;
    }
    const std::span<const unsigned char> here = audio.subspan(at);
    const std::size_t length = frameLength(kind, here);
    if (length == 0 || at + length > audio.size()) break;
    frames.push_back({at, length, frameSeconds(kind, here), joined});
    at += length;
    joined = frameLength(kind, audio.subspan(at)) != 0;
  }
  return frames;
}

std::optional<double> framesByteRate(std::span<const HeldFrame> frames) {
  double bytes = 0, seconds = 0;
  for (const HeldFrame& f : frames) {
    bytes += static_cast<double>(f.length);
    seconds += f.seconds;
  }
  if (seconds <= 0) return std::nullopt;
  return bytes / seconds;
}

std::int64_t splitBytes(int ms, double bytesPerSecond) {
  // Rounded by hand: std::llround would bring the maths library into the program.
  const double bytes = static_cast<double>(ms) * bytesPerSecond / 1000.0;
  return static_cast<std::int64_t>(bytes < 0 ? bytes - 0.5 : bytes + 0.5);
}

std::size_t splitHoldBack(const SplitTuning& tuning, double bytesPerSecond, bool search) {
  const int ms = (search ? tuning.silenceMs : 0) - tuning.offsetMs;
  if (ms <= 0 || bytesPerSecond <= 0) return 0;
  return static_cast<std::size_t>(splitBytes(ms, bytesPerSecond));
}

std::size_t decoderLeadIn(double bytesPerSecond) {
  const std::int64_t half = std::max<std::int64_t>(0, splitBytes(kQuietStretchMs / 2, bytesPerSecond));
  return kDecoderWarmUp + static_cast<std::size_t>(half) + kLongestMpegFrame;
}

std::optional<std::size_t> quietestBoundary(std::span<const HeldFrame> frames, std::span<const double> levels,
                                            std::size_t from, std::size_t to, std::size_t target,
                                            std::size_t stretch) {
  const auto level = [&](std::size_t i) {
    return i < levels.size() && levels[i] >= 0 ? levels[i] : kUnknownLevel;
  };
  const std::size_t half = stretch / 2;
  std::optional<std::size_t> best;
  double bestLevel = 0;
  std::size_t bestDistance = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const std::size_t b = frames[i].at;
    if (b < from || b > to) continue;
    // The frames that [b - half, b + half) touches; at least the frame that starts at b.
    const std::size_t lo = b > half ? b - half : 0;
    const std::size_t hi = b + std::max<std::size_t>(half, 1);
    double sum = 0;
    std::size_t count = 0;
    for (std::size_t j = i; j-- > 0 && frames[j].at + frames[j].length > lo;) {
      sum += level(j);
      ++count;
    }
    for (std::size_t j = i; j < frames.size() && frames[j].at < hi; ++j) {
      sum += level(j);
      ++count;
    }
    const double mean = sum / static_cast<double>(count);
    const std::size_t distance = b > target ? b - target : target - b;
    if (!best || mean < bestLevel || (mean == bestLevel && distance < bestDistance)) {
      best = b;
      bestLevel = mean;
      bestDistance = distance;
    }
  }
  return best;
}

SplitDecision decideSplit(const SplitRequest& r, const FrameLevels& levels) {
  const auto size = static_cast<std::int64_t>(r.audio.size());
  const bool rateKnown = r.bytesPerSecond > 0;
  const std::int64_t moved =
      static_cast<std::int64_t>(r.cutPoint) + (rateKnown ? splitBytes(r.tuning.offsetMs, r.bytesPerSecond) : 0);
  if (!r.final && moved > size) return {};
  const auto target = static_cast<std::size_t>(std::clamp<std::int64_t>(moved, static_cast<std::int64_t>(r.unwritten), size));

  if (r.search && rateKnown && r.tuning.silenceMs > 0) {
    const auto window = static_cast<std::size_t>(splitBytes(r.tuning.silenceMs, r.bytesPerSecond));
    const auto half = static_cast<std::size_t>(splitBytes(kQuietStretchMs / 2, r.bytesPerSecond));
    // The last stretch of the window must be held whole, its frames included.
    if (!r.final && moved + static_cast<std::int64_t>(window + half + kLongestMpegFrame) > size) return {};
    if (const std::optional<std::size_t> quiet = searchQuiet(r, target, window, half, levels))
      return {true, *quiet};
  }
  if (r.frames) {
    const FrameSearch found = findFrameStart(*r.frames, r.audio.subspan(target), r.frameBound, r.final);
    if (found.result == FrameSearch::NeedMore) return {};
    return {true, target + (found.result == FrameSearch::Found ? found.offset : 0)};
  }
  return {true, target};
}
