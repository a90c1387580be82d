// A stand-in for the MP3 decoder in tests of the silence search: it "measures" frames of
// the test station's audio (tools/station_audio.h) by their frame numbers, which the
// frames carry, so that a test can say which stretch of the stream is quiet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "recording/splitcut.h"
#include "tools/station_audio.h"

namespace testsupport {

// The frame number k that a station frame starting at frame[0] carries.
inline std::uint64_t stationFrameNumber(std::span<const unsigned char> frame) {
  std::uint64_t k = 0;
  for (std::size_t i = 0; i < 8; ++i) k = k * 16 + frame[kStationFrameNumberAt + i];
  return k;
}

// Levels of station frames: 0 for the frames numbered [quietFirst, quietLast], 0.25 for
// the others. `calls` (when given) counts the runs measured.
inline FrameLevels quietStationFrames(std::uint64_t quietFirst, std::uint64_t quietLast, int* calls = nullptr) {
  return [=](std::span<const unsigned char> frames, std::size_t count) -> std::optional<std::vector<double>> {
    if (calls != nullptr) ++*calls;
    std::vector<double> levels;
    for (std::size_t at = 0; levels.size() < count && at + kStationFrameSize <= frames.size(); at += kStationFrameSize) {
      const std::uint64_t k = stationFrameNumber(frames.subspan(at));
      levels.push_back(k >= quietFirst && k <= quietLast ? 0.0 : 0.25);
    }
    levels.resize(count, -1.0);
    return levels;
  };
}

}  // namespace testsupport
