#include "tools/station_audio.h"

#include <algorithm>

namespace {

constexpr std::size_t kSideInfoEnd = 21;  // 4 header bytes + 17 bytes of mono side info
constexpr std::size_t kDigits = 8;

unsigned char frameByte(std::uint64_t frame, std::size_t p) {
  if (p < 4) return kStationFrameHeader[p];
  if (p < kSideInfoEnd) return 0;
  if (p < kStationFrameNumberAt + kDigits) {
    unsigned shift = static_cast<unsigned>(4 * (kStationFrameNumberAt + kDigits - 1 - p));
    return static_cast<unsigned char>((frame >> shift) & 0x0F);
  }
  return static_cast<unsigned char>((frame + p) % 128);
}

bool isHeaderAt(std::string_view bytes, std::size_t q) {
  for (std::size_t i = 0; i < 4; ++i) {
    if (static_cast<unsigned char>(bytes[q + i]) != kStationFrameHeader[i]) return false;
  }
  return true;
}

}  // namespace

unsigned char stationAudioByte(std::uint64_t offset) {
  return frameByte(offset / kStationFrameSize, offset % kStationFrameSize);
}

std::string stationAudio(std::uint64_t offset, std::size_t n) {
  std::string out(n, '\0');
  std::uint64_t frame = offset / kStationFrameSize;
  std::size_t p = offset % kStationFrameSize;
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = static_cast<char>(frameByte(frame, p));
    if (++p == kStationFrameSize) {
      p = 0;
      ++frame;
    }
  }
  return out;
}

namespace {

// The frame number written in the frame that starts at q, if its header and digits are there.
std::optional<std::uint64_t> frameNumberAt(std::string_view bytes, std::size_t q) {
  if (q + kStationFrameNumberAt + kDigits > bytes.size() || !isHeaderAt(bytes, q)) return std::nullopt;
  std::uint64_t frame = 0;
  for (std::size_t i = 0; i < kDigits; ++i) {
    const auto d = static_cast<unsigned char>(bytes[q + kStationFrameNumberAt + i]);
    if (d >= 16) return std::nullopt;
    frame = frame * 16 + d;
  }
  return frame;
}

}  // namespace

std::vector<AudioStretch> splitStationAudio(std::string_view bytes) {
  std::vector<AudioStretch> out;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // The next frame start with a readable number.
    std::size_t q = bytes.find(static_cast<char>(kStationFrameHeader[0]), pos);
    std::optional<std::uint64_t> frame;
    for (; q != std::string_view::npos; q = bytes.find(static_cast<char>(kStationFrameHeader[0]), q + 1))
      if ((frame = frameNumberAt(bytes, q))) break;
    if (!frame) break;
    const std::uint64_t at = *frame * kStationFrameSize;
    // Back over the tail of the frame before, as far as it matches.
    std::size_t begin = q;
    while (begin > pos && q - begin < at && q - begin < kStationFrameSize &&
           static_cast<unsigned char>(bytes[begin - 1]) == stationAudioByte(at - (q - begin) - 1))
      --begin;
    // Forward in pieces, then byte by byte inside the piece that differs.
    std::size_t end = q;
    constexpr std::size_t kPiece = 1 << 16;
    while (end < bytes.size()) {
      const std::size_t n = std::min(kPiece, bytes.size() - end);
      const std::string expected = stationAudio(at + (end - q), n);
      const std::string_view got = bytes.substr(end, n);
      if (got == expected) {
        end += n;
        continue;
      }
      std::size_t i = 0;
      while (got[i] == expected[i]) ++i;
      end += i;
      break;
    }
    if (end == q) {  // a false header: look further
      pos = q + 1;
      continue;
    }
    out.push_back({begin, end - begin, at - (q - begin)});
    pos = end;
  }
  return out;
}

std::optional<std::uint64_t> locateStationAudio(std::string_view bytes) {
  const std::size_t need = kStationFrameNumberAt + kDigits;
  // The first frame start lies within the first frame's length; later candidates
  // would only be false headers, which the final comparison rejects anyway.
  for (std::size_t q = 0; q < kStationFrameSize && q + need <= bytes.size(); ++q) {
    if (!isHeaderAt(bytes, q)) continue;
    std::uint64_t frame = 0;
    bool digits = true;
    for (std::size_t i = 0; i < kDigits; ++i) {
      auto d = static_cast<unsigned char>(bytes[q + kStationFrameNumberAt + i]);
      digits = digits && d < 16;
      frame = frame * 16 + d;
    }
    if (!digits || frame * kStationFrameSize < q) continue;
    std::uint64_t a = frame * kStationFrameSize - q;
    if (stationAudio(a, bytes.size()) == bytes) return a;
  }
  return std::nullopt;
}
