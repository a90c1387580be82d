// Fragmented MP4 (CMAF) segments of HLS audio: the bounded box reader, the init
// segment (EXT-X-MAP) with its audio track, timescale, sample defaults and the AAC
// configuration of its esds, and the reader of media segments (moof and mdat pairs)
// that gives each AAC sample as an ADTS frame, its header made from the esds
// configuration (audioframes.h), with its 90 kHz timestamp from the tfdt base time and
// the sample durations. Fed in any pieces; pure. Boxes are outside input: a size past
// the end of its parent, a size below its header, and 64-bit sizes beyond the bounds are
// refused, and no box larger than kMaxFragmentBox is gathered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "stream/hls/audioframes.h"

namespace hls {

// The largest moof or mdat box gathered, and the largest init segment read.
inline constexpr std::size_t kMaxFragmentBox = 16 * 1024 * 1024;

// A box's type as its four characters: boxType("moof").
constexpr std::uint32_t boxType(const char (&name)[5]) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(name[0])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(name[1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(name[2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(name[3]));
}

struct Box {
  std::uint32_t type = 0;
  std::size_t offset = 0;                 // of its header, in the bytes read
  std::size_t headerSize = 0;             // 8, or 16 with a 64-bit size
  std::span<const unsigned char> body;    // its content after the header
};

// The boxes one after the other in `bytes`. A size of 1 takes the 64-bit size after the
// type, a size of 0 runs to the end of the bytes.
class BoxReader {
 public:
  explicit BoxReader(std::span<const unsigned char> bytes) : bytes_(bytes) {}
  // The next box; none at the end of the bytes, or when the box is malformed (then
  // failed() is true and error() says why): fewer than 8 bytes left, a size below its
  // header or past the end of the bytes.
  std::optional<Box> next();
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  std::span<const unsigned char> bytes_;
  std::size_t at_ = 0;
  std::string error_;
};

// The first box of `type` among the boxes of `bytes`; none when there is none or the
// boxes before it are malformed.
std::optional<Box> findBox(std::span<const unsigned char> bytes, std::uint32_t type);

struct InitSegment {
  std::uint32_t trackId = 0;
  std::uint32_t timescale = 0;              // of the track (mdhd)
  AacConfig config;                         // from the esds
  std::uint32_t defaultDuration = 0;        // trex
  std::uint32_t defaultSize = 0;            // trex
};

// Reads the init segment: the first track whose handler is "soun" in moov, its mdhd
// timescale, its mp4a sample entry's esds (the decoder specific info, read by
// readAudioSpecificConfig) and its trex defaults. None with one line in `error` when
// it has no such track, its audio is not AAC (an enca entry: encrypted, "SAMPLE-AES or
// CENC encryption is not supported"; another codec: its name), or a box is malformed.
std::optional<InitSegment> readInitSegment(std::span<const unsigned char> bytes, std::string& error);

// The reader of media segments for one init segment.
class Fmp4Reader {
 public:
  explicit Fmp4Reader(const InitSegment& init) : init_(init) {}

  // Takes the next bytes; each moof is read when whole, and the samples of its track
  // run are given as ADTS frames when the mdat that holds them is. Other boxes (styp,
  // sidx, prft, emsg, free) are passed over. False once the segment proved malformed
  // (a box past kMaxFragmentBox, a run outside its mdat, a sample too long for ADTS),
  // with the reason in error(); what follows is not read until finish().
  bool feed(std::span<const unsigned char> bytes, SegmentVisitor& visitor);
  // The segment ends; what is left is dropped. The reader then takes the next segment.
  void finish();

  const std::string& error() const { return error_; }

 private:
  struct Sample {
    std::uint64_t offset = 0;   // from the moof's start
    std::uint32_t size = 0;
    std::uint64_t time = 0;     // in the track's timescale
  };
  bool box(const Box& box, std::size_t streamOffset, SegmentVisitor& visitor);
  bool moof(std::span<const unsigned char> body, std::size_t headerSize);
  bool mdat(std::span<const unsigned char> whole, std::uint64_t offsetFromMoof, SegmentVisitor& visitor);

  InitSegment init_;
  std::vector<unsigned char> buffer_;
  std::uint64_t consumed_ = 0;            // segment bytes before buffer_[0]
  std::uint64_t moofOffset_ = 0;          // segment offset of the last moof
  std::vector<Sample> samples_;           // of the last moof, not yet given
  std::string error_;
  std::vector<unsigned char> frame_;
};

}  // namespace hls
