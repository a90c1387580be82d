/*
 * Reads MPEG audio and ADTS headers straight from their bits and turns them into frame lengths and
 * playing times. Everything rests on frameLength, where 0 means "no valid header here": the
 * search, the walk over a file's tail and the duration all test it before they go on. A sync
 * pattern can occur by chance inside audio data, so findFrameStart accepts a header only when a
 * matching one follows exactly one frame length later. Nothing is kept between calls, so a caller
 * told NeedMore searches again with a longer buffer.
 */
#include "recording/frames.h"

#include <array>
#include <cstdint>

namespace {

// Bitrates in kbit/s by bitrate index 1 to 14.
constexpr std::array<std::array<std::uint16_t, 14>, 5> kBitrates = {{
    {32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},  // MPEG-1 layer I
    {32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},     // MPEG-1 layer II
    {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},      // MPEG-1 layer III
    {32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},     // MPEG-2/2.5 layer I
    {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},          // MPEG-2/2.5 II, III
}};
// MPEG-1 rates; MPEG-2 uses half of each and MPEG-2.5 a quarter.
constexpr std::array<std::uint32_t, 3> kMpeg1Rates = {44100, 48000, 32000};
constexpr std::array<std::uint32_t, 13> kAdtsRates = {96000, 88200, 64000, 48000, 44100, 32000,
                                                      24000, 22050, 16000, 12000, 11025, 8000,
                                                      7350};
constexpr std::size_t kLongestFrame = 8191;  // ADTS; MPEG audio frames stay below 2882

std::size_t mpegFrameLength(std::span<const unsigned char> h) {
  if (h.size() < 4 || h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return 0;
  const int version = (h[1] >> 3) & 3;  // 0: MPEG-2.5, 1: reserved, 2: MPEG-2, 3: MPEG-1
  const int layer = 4 - ((h[1] >> 1) & 3);  // 4: reserved
  const int bitrateIndex = h[2] >> 4;
  const int rateIndex = (h[2] >> 2) & 3;
  // These refusals also keep the table lookups below within bounds: bitrate index 1 to 14, rate
  // index 0 to 2.
  if (version == 1 || layer == 4 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3 ||
      (h[3] & 3) == 2)
    return 0;
  const bool mpeg1 = version == 3;
  const std::size_t table = mpeg1 ? static_cast<std::size_t>(layer - 1) : (layer == 1 ? 3 : 4);
  const std::uint32_t bitrate = kBitrates[table][static_cast<std::size_t>(bitrateIndex - 1)] * 1000u;
  std::uint32_t rate = kMpeg1Rates[static_cast<std::size_t>(rateIndex)];
  if (version == 2) rate /= 2;
  if (version == 0) rate /= 4;
  const std::uint32_t padding = (h[2] >> 1) & 1;
  if (layer == 1) return (12 * bitrate / rate + padding) * 4;
  // The factor is the frame's samples divided by 8. MPEG-1 layer III at 128 kbit/s and 44100 Hz
  // gives 144 * 128000 / 44100 = 417 bytes, or 418 with padding.
  const std::uint32_t factor = layer == 3 && !mpeg1 ? 72 : 144;
  return factor * bitrate / rate + padding;
}

std::size_t adtsFrameLength(std::span<const unsigned char> h) {
  if (h.size() < 7 || h[0] != 0xFF || (h[1] & 0xF6) != 0xF0) return 0;
  if (((h[2] >> 2) & 0xF) >= kAdtsRates.size()) return 0;
  // The 13-bit length is spread over three bytes: 2 bits, 8 bits, 3 bits. With 0, 0x2E and 0x80 it
  // is 46 * 8 + 4 = 372.
  const std::size_t length = (static_cast<std::size_t>(h[3] & 3) << 11) |
                             (static_cast<std::size_t>(h[4]) << 3) | (h[5] >> 5);
  const std::size_t headerSize = (h[1] & 1) ? 7 : 9;  // without or with CRC
  return length >= headerSize ? length : 0;
}

// True when two headers belong to the same stream: the fields that cannot change from
// one frame to the next agree (a bitrate may, in a VBR stream).
bool sameStream(FrameKind kind, std::span<const unsigned char> a, std::span<const unsigned char> b) {
  // The lowest bit of the second byte, which tells whether a CRC is present, is masked out and may
  // differ between frames.
  if (kind == FrameKind::Mpeg) return (a[1] & 0xFE) == (b[1] & 0xFE) && (a[2] & 0x0C) == (b[2] & 0x0C);
  return (a[1] & 0xFE) == (b[1] & 0xFE) && (a[2] & 0xFC) == (b[2] & 0xFC);
}

}  // namespace

std::size_t frameHeaderSize(FrameKind kind) { return kind == FrameKind::Mpeg ? 4 : 7; }

std::size_t frameLength(FrameKind kind, std::span<const unsigned char> bytes) {
  return kind == FrameKind::Mpeg ? mpegFrameLength(bytes) : adtsFrameLength(bytes);
}

FrameSearch findFrameStart(FrameKind kind, std::span<const unsigned char> audio,
                           std::size_t bound, bool final) {
  const std::size_t header = frameHeaderSize(kind);
  for (std::size_t off = 0; off < bound; ++off) {
    if (off + header > audio.size()) {
      if (final) break;
      return {FrameSearch::NeedMore};
    }
    const std::span<const unsigned char> here = audio.subspan(off);
    const std::size_t length = frameLength(kind, here);
    if (length == 0) continue;
    // An earlier candidate is settled before later offsets are tried: a 417-byte MPEG frame at
    // offset 0 needs 421 bytes.
    if (off + length + header > audio.size()) {
      if (final) continue;
      return {FrameSearch::NeedMore};
    }
    const std::span<const unsigned char> next = audio.subspan(off + length);
    if (frameLength(kind, next) != 0 && sameStream(kind, here, next)) return {FrameSearch::Found, off};
  }
  return {FrameSearch::NotFound};
}

// The furthest byte count needed is bound - 1 + 8191 + 7, just below this sum.
std::size_t frameSearchSpan(std::size_t bound) { return bound + kLongestFrame + 9; }

std::size_t unfinishedFrameBytes(FrameKind kind, std::span<const unsigned char> tail) {
  const FrameSearch first = findFrameStart(kind, tail, tail.size(), /*final=*/true);
  if (first.result != FrameSearch::Found) return 0;
  const std::size_t header = frameHeaderSize(kind);
  for (std::size_t at = first.offset;;) {
    const std::size_t rest = tail.size() - at;
    if (rest == 0) return 0;
    if (rest < header) {
      // The start of a header: its sync bits, as far as they came.
      const unsigned char second = kind == FrameKind::Mpeg ? 0xE0 : 0xF0;
      // A lone 0xFF at the very end counts as a begun header.
      const bool begun = tail[at] == 0xFF && (rest < 2 || (tail[at + 1] & second) == second);
      return begun ? rest : 0;
    }
    const std::size_t length = frameLength(kind, tail.subspan(at));
    if (length == 0) {
      // Bytes that are no frame (a gap in the stream): followed again from the next
      // confirmed header, if any.
      const FrameSearch again = findFrameStart(kind, tail.subspan(at), rest, /*final=*/true);
      if (again.result != FrameSearch::Found) return 0;
      // The offset is above 0, since no header starts at `at`, so the loop always advances.
      at += again.offset;
      continue;
    }
    // In a 1000-byte tail of 417-byte frames, the third starts at 834 and 166 bytes are returned.
    // A frame that fits exactly leaves rest at 0 next time.
    if (length > rest) return rest;
    at += length;
  }
}

std::optional<FrameDuration> frameDuration(FrameKind kind, std::span<const unsigned char> h) {
  // A nonzero length guarantees enough header bytes and valid rate indexes for the lookups below.
  if (frameLength(kind, h) == 0) return std::nullopt;
  if (kind == FrameKind::Adts) {
    // The header stores the number of blocks less one.
    const std::uint32_t blocks = (h[6] & 3u) + 1;
    return FrameDuration{1024 * blocks, kAdtsRates[(h[2] >> 2) & 0xF]};
  }
  const int version = (h[1] >> 3) & 3;  // 0: MPEG-2.5, 2: MPEG-2, 3: MPEG-1
  const int layer = 4 - ((h[1] >> 1) & 3);
  std::uint32_t rate = kMpeg1Rates[(h[2] >> 2) & 3];
  if (version == 2) rate /= 2;
  if (version == 0) rate /= 4;
  const std::uint32_t samples = layer == 1 ? 384 : (layer == 3 && version != 3 ? 576 : 1152);
  return FrameDuration{samples, rate};
}

double frameSeconds(FrameKind kind, std::span<const unsigned char> bytes) {
  const std::optional<FrameDuration> d = frameDuration(kind, bytes);
  // The cast prevents integer division: 1152 samples at 44100 Hz last about 0.026 s, not 0.
  return d ? static_cast<double>(d->samples) / d->rate : 0;
}
