// One reader for every kind of HLS segment: it tells an MPEG-TS segment, a packed audio
// segment and an fMP4 segment apart by their first bytes (and the EXT-X-MAP that fMP4
// needs), and hands the bytes to the reader of that kind (mpegts.h, packed.h, fmp4.h),
// which gives the visitor whole audio frames and timed ID3 tags with their timestamps.
// The segments of one stream go through one SegmentReader, so that the timestamps of a
// kind that carries few go on from segment to segment. Pure: the caller fetches (and
// decrypts, platform_aes.h) the bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "stream/hls/audioframes.h"
#include "stream/hls/fmp4.h"
#include "stream/hls/mpegts.h"
#include "stream/hls/packed.h"

namespace hls {

enum class SegmentFormat { Unknown, Ts, Packed, Fmp4 };

// The kind of a segment by its first bytes: the TS sync byte (with the next packet's,
// when there), an ID3 tag or an ADTS or MPEG audio frame header (packed audio), or, with
// an init segment (`fmp4`), a box. Unknown when the bytes are too few to tell (fewer
// than 8 are never enough, but for a TS packet's sync byte) or match no kind.
SegmentFormat sniffSegment(std::span<const unsigned char> head, bool fmp4);

class SegmentReader {
 public:
  // For the segments of one stream; `init` when it has an EXT-X-MAP.
  explicit SegmentReader(std::optional<InitSegment> init = std::nullopt);

  // A new init segment (EXT-X-MAP changed): the fMP4 segments after it are read with it.
  void setInit(const InitSegment& init);

  // Takes the next bytes of the current segment. The first ones decide its kind (up to
  // 376 bytes are held until they tell). False, with error(), when the segment is of no
  // kind Tunro reads or its reader refused it; the rest of the segment is then not read.
  bool feed(std::span<const unsigned char> bytes, SegmentVisitor& visitor);
  // The current segment ends; the next bytes fed begin the next segment. False when the
  // segment was refused, was empty or told no kind at all (error() says why until the
  // next segment's first bytes).
  bool finish(SegmentVisitor& visitor);

  // The kind of the current segment, or of the last one after finish().
  SegmentFormat format() const { return format_; }
  const std::string& error() const { return error_; }

 private:
  bool start(SegmentVisitor& visitor, bool final);
  // Hands bytes of a segment of a known kind to its reader.
  bool pass(std::span<const unsigned char> bytes, SegmentVisitor& visitor);

  std::optional<InitSegment> init_;
  SegmentFormat format_ = SegmentFormat::Unknown;
  std::vector<unsigned char> head_;  // the first bytes, until they tell the kind
  bool started_ = false;
  bool ended_ = false;               // finish() was called: the next bytes start a segment
  std::string error_;
  TsDemuxer ts_;
  PackedAudioReader packed_;
  std::optional<Fmp4Reader> fmp4_;
};

}  // namespace hls
