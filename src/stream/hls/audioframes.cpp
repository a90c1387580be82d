// Frame headers, the AudioSpecificConfig, 90 kHz timestamps and the frame splitter.
#include "stream/hls/audioframes.h"

#include <algorithm>

#include "stream/hls/id3reader.h"

namespace hls {

namespace {

// Bitrates in kbit/s by bitrate index 1 to 14.
constexpr std::array<std::array<std::uint16_t, 14>, 5> kBitrates = {{
    {32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},  // MPEG-1 layer I
    {32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},     // MPEG-1 layer II
    {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},      // MPEG-1 layer III
    {32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},     // MPEG-2/2.5 layer I
    {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},          // MPEG-2/2.5 II, III
}};
constexpr std::array<std::uint32_t, 3> kMpeg1Rates = {44100, 48000, 32000};
constexpr std::array<std::uint32_t, 13> kAacRates = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                     22050, 16000, 12000, 11025, 8000,  7350};

// The most marks kept: a stream that marks timestamps and brings no frame for long
// cannot make the list grow without bound.
constexpr std::size_t kMostMarks = 64;

// True when two headers belong to one stream: what cannot change between frames agrees.
bool sameStream(const FrameHeader& a, std::span<const unsigned char> ah, std::span<const unsigned char> bh) {
  if (a.codec == AudioCodec::Mpeg) return (ah[1] & 0xFE) == (bh[1] & 0xFE) && (ah[2] & 0x0C) == (bh[2] & 0x0C);
  return (ah[1] & 0xF6) == (bh[1] & 0xF6) && (ah[2] & 0xFC) == (bh[2] & 0xFC);
}

}  // namespace

std::int64_t timestampDifference(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t d = (a - b) & (kTimestampModulo - 1);
  return d >= kTimestampModulo / 2 ? static_cast<std::int64_t>(d) - static_cast<std::int64_t>(kTimestampModulo)
                                   : static_cast<std::int64_t>(d);
}

std::uint64_t timestampPlus(std::uint64_t t, std::uint64_t samples, std::uint32_t rate) {
  if (rate == 0) return t & (kTimestampModulo - 1);
  // samples * 90000 stays far inside 64 bits for any count a stream reaches (2^44 samples).
  const std::uint64_t ticks = (samples % (std::uint64_t{1} << 40)) * kTicksPerSecond / rate;
  return (t + ticks) & (kTimestampModulo - 1);
}

std::optional<FrameHeader> readAdtsHeader(std::span<const unsigned char> h) {
  if (h.size() < 7 || h[0] != 0xFF || (h[1] & 0xF6) != 0xF0) return std::nullopt;
  const unsigned index = (h[2] >> 2) & 0xF;
  if (index >= kAacRates.size()) return std::nullopt;
  const std::size_t length =
      (static_cast<std::size_t>(h[3] & 3) << 11) | (static_cast<std::size_t>(h[4]) << 3) | (h[5] >> 5);
  const std::size_t headerSize = (h[1] & 1) ? 7 : 9;  // without or with CRC
  if (length < headerSize) return std::nullopt;
  return FrameHeader{AudioCodec::Aac, length, 1024 * ((h[6] & 3u) + 1), kAacRates[index]};
}

std::optional<FrameHeader> readMpegAudioHeader(std::span<const unsigned char> h) {
  if (h.size() < 4 || h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return std::nullopt;
  const int version = (h[1] >> 3) & 3;      // 0: MPEG-2.5, 1: reserved, 2: MPEG-2, 3: MPEG-1
  const int layer = 4 - ((h[1] >> 1) & 3);  // 4: reserved
  const int bitrateIndex = h[2] >> 4;
  const int rateIndex = (h[2] >> 2) & 3;
  if (version == 1 || layer == 4 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3 || (h[3] & 3) == 2)
    return std::nullopt;
  const bool mpeg1 = version == 3;
  const std::size_t table = mpeg1 ? static_cast<std::size_t>(layer - 1) : (layer == 1 ? 3 : 4);
  const std::uint32_t bitrate = kBitrates[table][static_cast<std::size_t>(bitrateIndex - 1)] * 1000u;
  std::uint32_t rate = kMpeg1Rates[static_cast<std::size_t>(rateIndex)];
  if (version == 2) rate /= 2;
  if (version == 0) rate /= 4;
  const std::uint32_t padding = (h[2] >> 1) & 1;
  std::size_t length = 0;
  if (layer == 1) {
    length = (12 * bitrate / rate + padding) * 4;
  } else {
    length = (layer == 3 && !mpeg1 ? 72 : 144) * bitrate / rate + padding;
  }
  const std::uint32_t samples = layer == 1 ? 384 : (layer == 3 && !mpeg1 ? 576 : 1152);
  return FrameHeader{AudioCodec::Mpeg, length, samples, rate};
}

std::optional<FrameHeader> readFrameHeader(std::span<const unsigned char> bytes, std::optional<AudioCodec> codec) {
  // Layer bits 00 tell ADTS from MPEG audio, whose layer is never 00.
  if (codec != AudioCodec::Mpeg)
    if (auto h = readAdtsHeader(bytes)) return h;
  if (codec != AudioCodec::Aac) return readMpegAudioHeader(bytes);
  return std::nullopt;
}

std::optional<AacConfig> readAudioSpecificConfig(std::span<const unsigned char> b, std::string& error) {
  if (b.size() < 2) {
    error = "AAC configuration shorter than 2 bytes";
    return std::nullopt;
  }
  // Bits: object type (5, 31 escapes to 6 more), sampling index (4, 15 escapes to 24
  // bits of rate), channel configuration (4).
  std::size_t bit = 0;
  const auto take = [&](unsigned n) -> std::optional<unsigned> {
    unsigned v = 0;
    for (unsigned i = 0; i < n; ++i, ++bit) {
      if (bit / 8 >= b.size()) return std::nullopt;
      v = (v << 1) | ((b[bit / 8] >> (7 - bit % 8)) & 1u);
    }
    return v;
  };
  const auto objectType = [&]() -> std::optional<unsigned> {
    auto t = take(5);
    if (t && *t == 31) {
      const auto more = take(6);
      if (!more) return std::nullopt;
      t = 32 + *more;
    }
    return t;
  };
  AacConfig c;
  const auto type = objectType();
  const auto index = take(4);
  if (!type || !index) {
    error = "AAC configuration cut short";
    return std::nullopt;
  }
  if (*index >= kAacRates.size()) {
    error = "AAC configuration with an explicit sample rate, which ADTS cannot carry";
    return std::nullopt;
  }
  const auto channels = take(4);
  if (!channels) {
    error = "AAC configuration cut short";
    return std::nullopt;
  }
  c.objectType = *type;
  c.samplingIndex = *index;
  c.channels = *channels;
  // Explicit HE-AAC (SBR, PS): the extension's rate, then the core's object type.
  if (c.objectType == 5 || c.objectType == 29) {
    const auto extensionIndex = take(4);
    if (extensionIndex && *extensionIndex == 15) take(24);
    const auto core = objectType();
    if (!extensionIndex || !core) {
      error = "AAC configuration cut short";
      return std::nullopt;
    }
    c.objectType = *core;
  }
  if (c.objectType < 1 || c.objectType > 4) {
    error = "AAC object type " + std::to_string(c.objectType) + " cannot be written as ADTS";
    return std::nullopt;
  }
  if (c.channels == 0 || c.channels > 7) {
    error = "AAC configuration with channel configuration " + std::to_string(c.channels) +
            ", which ADTS cannot carry without a program config element";
    return std::nullopt;
  }
  c.rate = kAacRates[c.samplingIndex];
  return c;
}

std::optional<std::array<unsigned char, 7>> adtsHeader(const AacConfig& c, std::size_t payload) {
  const std::size_t length = payload + 7;
  if (length > 8191) return std::nullopt;
  std::array<unsigned char, 7> h{};
  h[0] = 0xFF;
  h[1] = 0xF1;  // MPEG-4, layer 0, no CRC
  h[2] = static_cast<unsigned char>(((c.objectType - 1) & 3) << 6 | (c.samplingIndex & 0xF) << 2 | (c.channels >> 2 & 1));
  h[3] = static_cast<unsigned char>((c.channels & 3) << 6 | (length >> 11 & 3));
  h[4] = static_cast<unsigned char>(length >> 3 & 0xFF);
  h[5] = static_cast<unsigned char>((length & 7) << 5 | 0x1F);  // buffer fullness 0x7FF
  h[6] = 0xFC;                                                   // and one raw data block
  return h;
}

// ---- the frame splitter

void FrameSplitter::markTimestamp(std::uint64_t timestamp) {
  markAt(position_ + (buffer_.size() - start_), timestamp);
}

void FrameSplitter::markAt(std::uint64_t offset, std::uint64_t timestamp) {
  timestamp &= kTimestampModulo - 1;
  auto it = std::lower_bound(marks_.begin(), marks_.end(), offset,
                             [](const auto& mark, std::uint64_t at) { return mark.first < at; });
  if (it != marks_.end() && it->first == offset) {
    it->second = timestamp;
    return;
  }
  marks_.insert(it, {offset, timestamp});
  if (marks_.size() > kMostMarks) marks_.erase(marks_.begin());
}

void FrameSplitter::feed(std::span<const unsigned char> bytes, SegmentVisitor& visitor) {
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  run(visitor, false);
}

void FrameSplitter::discontinuity(SegmentVisitor& visitor) { finish(visitor); }

void FrameSplitter::finish(SegmentVisitor& visitor) {
  run(visitor, true);
  drop(buffer_.size() - start_);
  inStep_ = false;
}

void FrameSplitter::drop(std::size_t n) {
  start_ += n;
  position_ += n;
  dropped_ += n;
}

void FrameSplitter::emit(std::size_t length, const FrameHeader& header, SegmentVisitor& visitor) {
  // The last mark at or before the frame's start that no frame took yet gives its time.
  std::optional<std::uint64_t> marked;
  while (!marks_.empty() && marks_.front().first <= position_) {
    marked = marks_.front().second;
    marks_.erase(marks_.begin());
  }
  if (marked) next_ = marked;
  AudioFrame frame{std::span<const unsigned char>(buffer_.data() + start_, length), header, next_};
  if (next_) next_ = timestampPlus(*next_, header.samples, header.rate);
  start_ += length;
  position_ += length;
  if (!codec_) codec_ = header.codec;
  visitor.onAudioFrame(frame);
}

int FrameSplitter::tag(SegmentVisitor& visitor, bool final) {
  const std::span<const unsigned char> rest(buffer_.data() + start_, buffer_.size() - start_);
  if (rest.size() < 10) {
    const std::string_view id3 = "ID3";
    const bool maybe = std::equal(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(rest.size(), 3)),
                                  id3.begin());
    return maybe && !final ? -1 : 0;
  }
  const std::size_t size = id3TagSize(rest);
  if (size == 0 || size > kMaxId3Tag) return 0;
  if (rest.size() < size) return final ? 0 : -1;
  const std::span<const unsigned char> bytes = rest.first(size);
  std::string ignored;
  const auto read = readId3(bytes, ignored);
  std::optional<std::uint64_t> at = next_;
  if (read && read->transportTimestamp) {
    at = read->transportTimestamp;
    markAt(position_ + size, *at);  // for the frame after the tag
  }
  start_ += size;
  position_ += size;
  visitor.onTimedTag(TimedTag{bytes, at});
  return 1;
}

void FrameSplitter::run(SegmentVisitor& visitor, bool final) {
  while (true) {
    const std::span<const unsigned char> rest(buffer_.data() + start_, buffer_.size() - start_);
    if (rest.empty()) break;
    if (tags_ && rest[0] == 'I') {
      const int taken = tag(visitor, final);
      if (taken < 0) break;
      if (taken > 0) continue;
    }
    const auto header = readFrameHeader(rest, codec_);
    if (!header) {
      // Too few bytes to tell yet, or no header here.
      if (!final && rest.size() < 7 && rest[0] == 0xFF) break;
      drop(1);
      inStep_ = false;
      continue;
    }
    if (rest.size() < header->length) {
      if (final) {
        drop(1);
        inStep_ = false;
        continue;
      }
      break;
    }
    if (!inStep_) {
      // Out of step: the next frame's header must confirm this one, unless the stream
      // ends with this frame.
      const std::span<const unsigned char> after = rest.subspan(header->length);
      const auto next = readFrameHeader(after, header->codec);
      if (!next || !sameStream(*header, rest, after)) {
        const bool unknowable = after.size() < 7 && (after.empty() || after[0] == 0xFF);
        if (!final && unknowable) break;  // wait for the next header
        if (!(final && after.empty())) {
          drop(1);
          continue;
        }
      }
      inStep_ = true;
    }
    emit(header->length, *header, visitor);
  }
  // Keep the buffer small: move the unread bytes to its front.
  if (start_ > 0 && (start_ >= 65536 || start_ == buffer_.size())) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
}

}  // namespace hls
