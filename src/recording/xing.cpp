// Xing and Info frames: the frames of the audio, and the frame built from them.
#include "recording/xing.h"

#include <algorithm>
#include <cstring>

#include "recording/frames.h"

namespace {

// The fields of an MPEG audio header that stay the same from frame to frame of one
// stream: version, layer, sample rate, channel mode.
bool sameStream(std::span<const unsigned char> a, std::span<const unsigned char> b) {
  return (a[1] & 0xFE) == (b[1] & 0xFE) && (a[2] & 0x0C) == (b[2] & 0x0C) && (a[3] & 0xC0) == (b[3] & 0xC0);
}

int layerOf(std::span<const unsigned char> h) { return 4 - ((h[1] >> 1) & 3); }
bool mpeg1(std::span<const unsigned char> h) { return ((h[1] >> 3) & 3) == 3; }
bool mono(std::span<const unsigned char> h) { return (h[3] >> 6) == 3; }

// The side information of a Layer III frame, which comes before the Xing fields.
std::size_t sideInfo(std::span<const unsigned char> h) {
  if (mpeg1(h)) return mono(h) ? 17 : 32;
  return mono(h) ? 9 : 17;
}

void putBig32(std::vector<unsigned char>& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<unsigned char>(v >> (24 - 8 * i));
}

constexpr std::size_t kSyncBound = 1 << 16;  // how far a lost sync is looked for at once

}  // namespace

void MpegFrameIndex::add(std::uint64_t offset, std::size_t length, std::span<const unsigned char> header) {
  if (count_ == 0) {
    std::copy_n(header.begin(), 4, first_.begin());
  } else if ((header[2] >> 4) != (first_[2] >> 4)) {
    sameBitrate_ = false;
  }
  if (count_ % step_ == 0) {
    if (samples_.size() == kMostSamples) {
      // Every other one goes: the sample keeps its size, its step doubles.
      for (std::size_t i = 0; i < samples_.size() / 2; ++i) samples_[i] = samples_[2 * i];
      samples_.resize(samples_.size() / 2);
      step_ *= 2;
    }
    if (count_ % step_ == 0) samples_.push_back(offset);
  }
  ++count_;
  end_ = offset + length;
}

std::uint64_t MpegFrameIndex::offsetNear(std::uint64_t frame) const {
  if (samples_.empty()) return 0;
  const std::size_t i = static_cast<std::size_t>(std::min<std::uint64_t>(frame / step_, samples_.size() - 1));
  return samples_[i];
}

void MpegFrameScanner::feed(std::span<const unsigned char> bytes) {
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  scan(false);
}

void MpegFrameScanner::finish() { scan(true); }

void MpegFrameScanner::scan(bool final) {
  std::size_t p = 0;
  while (p < pending_.size()) {
    const std::span<const unsigned char> here = std::span<const unsigned char>(pending_).subspan(p);
    if (found_) {
      // Frame after frame, each one that a header follows (or that ends the audio); those
      // of another stream are passed. A frame cut short by a gap has none after it.
      const std::size_t length = frameLength(FrameKind::Mpeg, here);
      if (length > 0) {
        if (here.size() < length + 4 && !final) break;  // the rest is still to come
        const bool last = here.size() == length;
        if (here.size() >= length && (last || frameLength(FrameKind::Mpeg, here.subspan(length)) > 0)) {
          if (sameStream(here, index_.first())) index_.add(at_ + p, length, here);
          p += length;
          continue;
        }
      } else if (here.size() < 4 && !final) {
        break;
      }
      if (length > 0) {
        ++p;  // no frame after it: not one either
        continue;
      }
    }
    // No frame here: the next header that the one after it confirms.
    const std::size_t bound = std::min(here.size(), kSyncBound);
    const FrameSearch search = findFrameStart(FrameKind::Mpeg, here, bound, final);
    if (search.result == FrameSearch::NeedMore) break;
    if (search.result == FrameSearch::NotFound) {
      p += final ? here.size() : bound;
      continue;
    }
    p += search.offset;
    if (!found_) {
      // A confirmed header: its frame and the next header are there.
      found_ = true;
      const std::size_t length = frameLength(FrameKind::Mpeg, here.subspan(search.offset));
      index_.add(at_ + p, length, here.subspan(search.offset));
      p += length;
    }
  }
  if (final) p = pending_.size();
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(p));
  at_ += p;
}

std::vector<unsigned char> xingFrame(const MpegFrameIndex& frames) {
  if (frames.count() == 0) return {};
  const std::array<unsigned char, 4>& first = frames.first();
  if (layerOf(first) != 3) return {};
  const std::size_t fields = sideInfo(first);
  const bool vbr = !frames.sameBitrate();
  const std::size_t needed = 4 + fields + 4 + 4 + 4 + 4 + (vbr ? 100 : 0);
  std::array<unsigned char, 4> header = first;
  header[1] |= 0x01;                              // no CRC
  header[2] &= 0x0D;                              // padding off; bitrate set below
  header[3] &= 0xCF;                              // no mode extension
  std::size_t length = 0;
  const auto lengthAt = [&header](int index) {
    std::array<unsigned char, 4> h = header;
    h[2] = static_cast<unsigned char>((h[2] & 0x0F) | (index << 4));
    return frameLength(FrameKind::Mpeg, h);
  };
  const int own = first[2] >> 4;
  int index = !vbr && lengthAt(own) >= needed ? own : 0;
  if (index == 0)
    for (int i = 1; i <= 14 && index == 0; ++i)
      if (lengthAt(i) >= needed) index = i;
  if (index == 0) return {};
  header[2] = static_cast<unsigned char>((header[2] & 0x0F) | (index << 4));
  length = lengthAt(index);

  std::vector<unsigned char> frame(length, 0);
  std::copy(header.begin(), header.end(), frame.begin());
  std::size_t at = 4 + fields;
  std::memcpy(frame.data() + at, vbr ? "Xing" : "Info", 4);
  const std::uint64_t total = length + frames.end();
  const bool withBytes = total <= 0xFFFFFFFFu;
  const std::uint32_t flags = 0x01 | (withBytes ? 0x02 : 0) | (vbr ? 0x04 : 0);
  putBig32(frame, at + 4, flags);
  at += 8;
  putBig32(frame, at, static_cast<std::uint32_t>(std::min<std::uint64_t>(frames.count(), 0xFFFFFFFFu)));
  at += 4;
  if (withBytes) {
    putBig32(frame, at, static_cast<std::uint32_t>(total));
    at += 4;
  }
  if (vbr) {
    // Entry i: where the audio i percent into the song starts, in 256ths of the whole.
    for (std::size_t i = 0; i < 100; ++i) {
      const std::uint64_t offset = length + frames.offsetNear(frames.count() * i / 100);
      frame[at + i] = static_cast<unsigned char>(std::min<std::uint64_t>(255, offset * 256 / total));
    }
  }
  return frame;
}

std::size_t id3v2Length(std::span<const unsigned char> bytes) {
  if (bytes.size() < 10 || bytes[0] != 'I' || bytes[1] != 'D' || bytes[2] != '3' || bytes[3] == 0xFF ||
      bytes[4] == 0xFF)
    return 0;
  std::size_t size = 0;
  for (std::size_t i = 6; i < 10; ++i) {
    if (bytes[i] & 0x80) return 0;  // no syncsafe integer: no tag
    size = size << 7 | bytes[i];
  }
  const bool footer = (bytes[5] & 0x10) != 0;
  return 10 + size + (footer ? 10 : 0);
}
