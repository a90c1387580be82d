// The split of an ICY stream into audio and metadata blocks. After every `metaint`
// audio bytes comes one length byte L and 16 x L bytes of metadata (L 0: none). The
// demuxer is fed the bytes as they were read, in any pieces, and hands back what they
// hold: audio spans that point into the caller's bytes (no copy), the boundary at the
// end of each interval, and each complete block. No socket, no clock, no file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class IcyDemuxer {
 public:
  // metaint 0 (or less): a stream without metadata, all audio, no boundaries.
  explicit IcyDemuxer(std::int64_t metaint);

  enum class Kind {
    NeedMore,  // the input is used up
    Audio,     // `bytes`: audio, a span of the input
    Boundary,  // the interval's audio is complete; its block comes next
    Block,     // `bytes`: the whole block (16 x L bytes, NUL padding included); empty
               // with `emptyBlock` set for a length byte of 0
  };
  struct Event {
    Kind kind = Kind::NeedMore;
    std::string_view bytes;
    bool emptyBlock = false;
  };

  // Takes bytes from the front of `input` up to the next event and returns it. A Block's
  // bytes stay valid until the next call. Boundary comes once per interval, right after
  // the Audio span that completes it (also when `input` is then empty).
  Event next(std::string_view& input);

  // How many bytes the next read may ask for without going past the end of the audio of
  // the interval or of the block being read; at most `piece`, never 0.
  std::size_t maxRead(std::size_t piece) const;

  std::int64_t metaint() const { return metaint_; }
  // Audio bytes since the last boundary (since the start without metadata).
  std::int64_t audioInInterval() const { return audio_; }
  // True from the boundary until the end of the block that follows it.
  bool inBlock() const { return phase_ != Phase::Audio; }
  // True while the next byte is the length byte of a block.
  bool awaitsLength() const { return phase_ == Phase::Boundary || phase_ == Phase::Length; }
  // Right after a Boundary: true when `input`, the bytes that follow it, holds the whole
  // block (its length byte and the 16 x L bytes that byte announces).
  bool holdsBlock(std::string_view input) const {
    return phase_ == Phase::Length && !input.empty() &&
           input.size() - 1 >= 16u * static_cast<unsigned char>(input.front());
  }

 private:
  enum class Phase { Audio, Boundary, Length, Block };
  static constexpr std::size_t kLargestBlock = 16 * 255;

  std::int64_t metaint_;
  std::int64_t audio_ = 0;
  Phase phase_ = Phase::Audio;
  std::size_t blockSize_ = 0;
  std::string block_;  // reserved once: no allocation per block
};
