/*
 * Walks the stream through the phases audio, boundary, length and block, handing out one event per
 * call and cutting the bytes it used off the caller's view. Position and partial block are kept
 * between calls, so input may break off anywhere. The caller repeats next() until NeedMore, then
 * reads on, with maxRead() sizing that read from the same state.
 */
#include "stream/icydemux.h"

#include <algorithm>

IcyDemuxer::IcyDemuxer(std::int64_t metaint) : metaint_(metaint > 0 ? metaint : 0) {
  if (metaint_ > 0) block_.reserve(kLargestBlock);
}

IcyDemuxer::Event IcyDemuxer::next(std::string_view& input) {
  for (;;) {
    switch (phase_) {
      case Phase::Audio: {
        if (input.empty()) return {};
        std::size_t n = input.size();
        if (metaint_ > 0) n = std::min<std::size_t>(n, static_cast<std::size_t>(metaint_ - audio_));
        const std::string_view audio = input.substr(0, n);
        input.remove_prefix(n);
        audio_ += static_cast<std::int64_t>(n);
        // The boundary has to wait for the next call, since this one already returns the audio.
        if (metaint_ > 0 && audio_ == metaint_) phase_ = Phase::Boundary;
        return {Kind::Audio, audio, false};
      }
      case Phase::Boundary:
        phase_ = Phase::Length;
        return {Kind::Boundary, {}, false};
      case Phase::Length: {
        if (input.empty()) return {};
        // Every length byte counts, 128 to 255 included: 16 x L bytes follow.
        blockSize_ = 16u * static_cast<unsigned char>(input.front());
        input.remove_prefix(1);
        block_.clear();
        if (blockSize_ == 0) {
          phase_ = Phase::Audio;
          audio_ = 0;
          return {Kind::Block, {}, true};
        }
        phase_ = Phase::Block;
        // A length byte is no event by itself, so the loop goes straight on to the block.
        continue;
      }
      case Phase::Block: {
        if (input.empty()) return {};
        const std::size_t n = std::min(input.size(), blockSize_ - block_.size());
        block_.append(input.substr(0, n));
        input.remove_prefix(n);
        // Still short means the input is used up; block_ keeps the part.
        if (block_.size() < blockSize_) return {};
        phase_ = Phase::Audio;
        audio_ = 0;
        return {Kind::Block, block_, false};
      }
    }
  }
}

std::size_t IcyDemuxer::maxRead(std::size_t piece) const {
  piece = std::max<std::size_t>(piece, 1);
  switch (phase_) {
    case Phase::Audio:
      if (metaint_ == 0) return piece;
      return std::min<std::size_t>(piece, static_cast<std::size_t>(metaint_ - audio_));
    case Phase::Boundary:
    case Phase::Length:
      // The block's size is unknown until its length byte is read.
      return 1;
    case Phase::Block:
      return std::min(piece, blockSize_ - block_.size());
  }
  return piece;
}
