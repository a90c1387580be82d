// Packed audio segments (RFC 8216 3.4): raw ADTS AAC or MPEG audio frames, opened by an
// ID3v2 tag whose PRIV frame com.apple.streaming.transportStreamTimestamp gives the
// 90 kHz timestamp of the first frame; the tag's other frames (titles) are timed
// metadata at that time, and so are tags met later between frames. The frames are
// given whole with their timestamps (audioframes.h). Fed in any pieces; pure.
#pragma once

#include <optional>
#include <span>

#include "stream/hls/audioframes.h"

namespace hls {

class PackedAudioReader {
 public:
  // Takes the next bytes of the segment and gives every frame and tag they complete.
  void feed(std::span<const unsigned char> bytes, SegmentVisitor& visitor) { splitter_.feed(bytes, visitor); }
  // The segment ends: the last frame is given, what remains dropped. The reader may take
  // the next segment of the stream, whose tag sets the timestamps again (its frames
  // without one go on from the last frame's).
  void finish(SegmentVisitor& visitor) { splitter_.finish(visitor); }

  std::optional<AudioCodec> codec() const { return splitter_.codec(); }
  std::uint64_t dropped() const { return splitter_.dropped(); }

 private:
  FrameSplitter splitter_{std::nullopt, true};
};

}  // namespace hls
