// The audio of HLS segments as whole frames with timestamps: the ADTS and MPEG audio
// frame headers, the AAC AudioSpecificConfig of an MP4 sample entry and the ADTS header
// made from it, the 90 kHz timestamps of MPEG (33 bits, compared across their wrap),
// and the frame splitter that cuts an elementary stream fed in any pieces into whole
// frames, each with its timestamp. The events every segment reader gives its visitor
// (an audio frame, a timed ID3 tag) are declared here. Pure: no socket, clock or file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace hls {

// ---- timestamps: 90 kHz ticks, modulo 2^33 as MPEG-TS carries them

inline constexpr std::uint64_t kTimestampModulo = std::uint64_t{1} << 33;
inline constexpr std::uint64_t kTicksPerSecond = 90000;

// `a` - `b` across the wrap of 33 bits: in [-2^32, 2^32).
std::int64_t timestampDifference(std::uint64_t a, std::uint64_t b);
// True when `a` is at or after `b` (timestampDifference(a, b) >= 0).
inline bool atOrAfter(std::uint64_t a, std::uint64_t b) { return timestampDifference(a, b) >= 0; }
// `t` + `samples` at `rate` samples per second, modulo 2^33 (rounded down to a tick).
std::uint64_t timestampPlus(std::uint64_t t, std::uint64_t samples, std::uint32_t rate);

// ---- frame headers

enum class AudioCodec { Aac, Mpeg };

struct FrameHeader {
  AudioCodec codec = AudioCodec::Aac;
  std::size_t length = 0;      // the whole frame, header included
  std::uint32_t samples = 0;   // per channel: 1024 per AAC raw data block; 384, 1152 or 576
  std::uint32_t rate = 0;      // samples per second
};

// The ADTS header at bytes[0]: 12 sync bits, layer 0, a known sample rate, a frame
// length that holds its header (7 bytes, 9 with CRC). None when the bytes are too few
// (7) or are no such header.
std::optional<FrameHeader> readAdtsHeader(std::span<const unsigned char> bytes);

// The MPEG audio header at bytes[0] (MPEG-1, 2, 2.5, layers I to III): 11 sync bits,
// a known version, layer, bitrate (free format refused) and sample rate, emphasis not
// reserved. None when the bytes are too few (4) or are no such header.
std::optional<FrameHeader> readMpegAudioHeader(std::span<const unsigned char> bytes);

// The header of either kind at bytes[0] (`codec` when only that kind is wanted).
std::optional<FrameHeader> readFrameHeader(std::span<const unsigned char> bytes,
                                           std::optional<AudioCodec> codec = std::nullopt);

// An AAC AudioSpecificConfig (ISO 14496-3 1.6.2.1), as an MP4 esds holds it.
struct AacConfig {
  unsigned objectType = 0;     // 2: AAC LC; the core's type under explicit HE-AAC (5, 29)
  unsigned samplingIndex = 0;  // 0..12 (the core's rate)
  unsigned channels = 0;       // channel configuration 1..7
  std::uint32_t rate = 0;      // the core's samples per second
};

// Reads the config. None with a reason in `error` when it is too short, names an
// escape sampling index (15, an explicit rate ADTS cannot carry), a channel
// configuration 0 (a program config element) or an object type that ADTS cannot carry
// (it names 1 to 4).
std::optional<AacConfig> readAudioSpecificConfig(std::span<const unsigned char> bytes, std::string& error);

// The 7-byte ADTS header (no CRC) of a raw AAC frame of `payload` bytes under `config`:
// MPEG-4, the profile, sampling index and channels of the config, buffer fullness 0x7FF
// (variable rate), one raw data block. None when the frame would be longer than the 13
// bits of its length field allow.
std::optional<std::array<unsigned char, 7>> adtsHeader(const AacConfig& config, std::size_t payload);

// ---- events of the segment readers

// One whole audio frame. `bytes` is valid only during the visitor's call.
struct AudioFrame {
  std::span<const unsigned char> bytes;
  FrameHeader header;
  std::optional<std::uint64_t> timestamp;  // 90 kHz; none before the stream's first one
};

// A timed ID3 tag (the whole tag, header included), at its timestamp.
struct TimedTag {
  std::span<const unsigned char> id3;
  std::optional<std::uint64_t> timestamp;  // 90 kHz
};

class SegmentVisitor {
 public:
  virtual ~SegmentVisitor() = default;
  virtual void onAudioFrame(const AudioFrame& frame) = 0;
  virtual void onTimedTag(const TimedTag& tag) { (void)tag; }
};

// ---- the frame splitter

// Cuts an elementary stream of ADTS or MPEG audio frames into whole frames. Timestamps
// are marked at byte positions of the stream (a PES's PTS where its payload starts, the
// timestamp of a packed audio segment at its first frame): the first frame that starts
// at or after a mark takes its timestamp, each later one that of the frame before plus
// its duration. In step, a frame is taken when its header reads and its bytes are
// there; out of step (at the start, after bytes that are no frame, after a break) a
// header counts only when the next frame's header confirms it, or it ends the stream.
// Bytes that belong to no frame are dropped and counted. Frames of the first kind found
// only, unless the splitter is made for one. Made with `tags`, the splitter also gives
// the ID3v2 tags it meets between frames (packed audio) as timed tags: a tag with the
// transport stream timestamp (id3reader.h) sets the timestamp of the frames after it,
// and is at that time; another is at the time of the frame after it.
class FrameSplitter {
 public:
  explicit FrameSplitter(std::optional<AudioCodec> codec = std::nullopt, bool tags = false)
      : codec_(codec), tags_(tags) {}

  // The timestamp of the first frame that starts at or after the next byte fed.
  void markTimestamp(std::uint64_t timestamp);
  // Takes the next bytes of the stream and gives every frame they complete.
  void feed(std::span<const unsigned char> bytes, SegmentVisitor& visitor);
  // Bytes were lost before the next ones (a packet missing): the whole frames held are
  // given, the frame begun is dropped, and the splitter seeks its step again.
  void discontinuity(SegmentVisitor& visitor);
  // The stream ends: a last frame whose header reads and whose bytes are all there is
  // given even unconfirmed; what remains is dropped.
  void finish(SegmentVisitor& visitor);

  // Bytes dropped so far (no frame, a frame cut by a break).
  std::uint64_t dropped() const { return dropped_; }
  // The kind of the frames, once one was found.
  std::optional<AudioCodec> codec() const { return codec_; }
  // The timestamp the next frame will have, when known.
  std::optional<std::uint64_t> nextTimestamp() const { return next_; }

 private:
  void run(SegmentVisitor& visitor, bool final);
  void emit(std::size_t length, const FrameHeader& header, SegmentVisitor& visitor);
  void drop(std::size_t n);
  void markAt(std::uint64_t offset, std::uint64_t timestamp);
  // A tag at the bytes from start_ on: 1 taken, 0 none there, -1 wait for more bytes.
  int tag(SegmentVisitor& visitor, bool final);

  std::optional<AudioCodec> codec_;
  bool tags_ = false;
  std::vector<unsigned char> buffer_;
  std::size_t start_ = 0;                 // of the unread bytes in buffer_
  std::uint64_t position_ = 0;            // stream offset of buffer_[start_]
  std::vector<std::pair<std::uint64_t, std::uint64_t>> marks_;  // offset, timestamp
  std::optional<std::uint64_t> next_;     // the timestamp of the next frame
  bool inStep_ = false;
  std::uint64_t dropped_ = 0;
};

}  // namespace hls
