// The reader of any HLS segment: the kind told by its first bytes.
#include "stream/hls/segment.h"

#include "stream/hls/id3reader.h"

namespace hls {

namespace {

// How many first bytes are held at most to tell the kind: two TS packets and a sync byte.
constexpr std::size_t kSniffBytes = 2 * kTsPacket + 1;

// Compares bytes 4 to 7, the type after a box's size, so the caller must have at least 8 bytes.
bool isBoxType(std::span<const unsigned char> b) {
  for (const char* type : {"styp", "moof", "sidx", "ftyp", "emsg", "prft", "free", "mdat", "moov"})
    if (b[4] == type[0] && b[5] == type[1] && b[6] == type[2] && b[7] == type[3]) return true;
  return false;
}

}  // namespace

// Up to 188 bytes, a first 0x47 is enough for TS; from 189 on, the second packet must agree.
SegmentFormat sniffSegment(std::span<const unsigned char> b, bool fmp4) {
  if (b.empty()) return SegmentFormat::Unknown;
  if (b[0] == 0x47 && (b.size() <= kTsPacket || b[kTsPacket] == 0x47)) return SegmentFormat::Ts;
  if (b.size() >= 8 && fmp4 && isBoxType(b)) return SegmentFormat::Fmp4;
  if (b.size() >= 10 && id3TagSize(b) > 0) return SegmentFormat::Packed;
  if (readFrameHeader(b)) return SegmentFormat::Packed;
  return SegmentFormat::Unknown;
}

SegmentReader::SegmentReader(std::optional<InitSegment> init) : init_(std::move(init)) {}

// The fMP4 reader was built from the old init segment, so pass() must build another. Call this
// between segments, since finish() uses fmp4_ directly once an fMP4 segment has started.
void SegmentReader::setInit(const InitSegment& init) {
  init_ = init;
  fmp4_.reset();
}

// True means no error so far, not that the kind is known: while started_ stays false, feed()
// gathers more and calls again.
bool SegmentReader::start(SegmentVisitor& visitor, bool final) {
  if (!final && head_.size() < kSniffBytes) {
    // A TS segment tells at its second packet; the others by their first bytes.
    if (head_.empty() || (head_[0] == 0x47 && head_.size() <= kTsPacket) || head_.size() < 10) return true;
  }
  format_ = sniffSegment(head_, init_.has_value());
  if (format_ == SegmentFormat::Unknown) {
    // An unknown start is given up only once 377 bytes are held, or at the segment's end.
    if (!final && head_.size() < kSniffBytes) return true;
    error_ = "segment of an unknown kind (neither MPEG-TS, packed audio nor fMP4)";
    return false;
  }
  started_ = true;
  std::vector<unsigned char> head;
  head.swap(head_);
  return pass(head, visitor);
}

bool SegmentReader::pass(std::span<const unsigned char> bytes, SegmentVisitor& visitor) {
  switch (format_) {
    case SegmentFormat::Ts: ts_.feed(bytes, visitor); break;
    case SegmentFormat::Packed: packed_.feed(bytes, visitor); break;
    case SegmentFormat::Fmp4:
      // init_ has a value here, since start() lets sniffSegment answer Fmp4 only then.
      if (!fmp4_) fmp4_.emplace(*init_);
      if (!fmp4_->feed(bytes, visitor)) {
        error_ = fmp4_->error();
        return false;
      }
      break;
    case SegmentFormat::Unknown: break;
  }
  return true;
}

bool SegmentReader::feed(std::span<const unsigned char> bytes, SegmentVisitor& visitor) {
  // The last segment's error stays readable after finish() until the next segment's first feed.
  if (ended_) {
    ended_ = false;
    error_.clear();
    format_ = SegmentFormat::Unknown;
  }
  if (!error_.empty()) return false;
  if (!started_) {
    head_.insert(head_.end(), bytes.begin(), bytes.end());
    return start(visitor, false);
  }
  return pass(bytes, visitor);
}

bool SegmentReader::finish(SegmentVisitor& visitor) {
  // A second finish() with no feed between is an empty segment of its own, so the older error must
  // not stand for it.
  if (ended_) error_.clear();
  bool good = error_.empty();
  if (good && !started_) {
    if (head_.empty()) {
      error_ = "empty segment";
      good = false;
    } else {
      good = start(visitor, true);
    }
  }
  // Done after an error too, so that the format's reader is closed before the next segment.
  if (started_) {
    switch (format_) {
      case SegmentFormat::Ts: ts_.finish(visitor); break;
      case SegmentFormat::Packed: packed_.finish(visitor); break;
      case SegmentFormat::Fmp4: fmp4_->finish(); break;
      case SegmentFormat::Unknown: break;
    }
  }
  started_ = false;
  head_.clear();
  ended_ = true;
  return good;
}

}  // namespace hls
