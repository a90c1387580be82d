// The audio of the local test station: an endless, deterministic MPEG stream whose
// bytes depend only on their offset, so that a test can tell which stretch of the
// stream a recording holds and check it byte for byte.
//
// The stream is a run of identical-format MPEG-1 Layer III frames, 128 kbit/s, 48 kHz,
// mono, no CRC, no padding: every frame is 384 bytes and lasts 24 ms. Frame k covers
// the offsets [384k, 384k + 384). Byte p of frame k (0 <= p < 384) is:
//
//   p 0..3     the frame header FF FB 94 C4
//   p 4..20    the side information, all zero: no main data, so the frame decodes
//              to silence and the rest of the frame is ancillary data
//   p 21..28   the frame number k, 32 bits as 8 hexadecimal digits, most significant
//              first, one digit per byte (values 0x00..0x0F)
//   p 29..383  (k + p) mod 128
//
// Outside the header no byte is 0x80 or above, so no sync word, "ID3" or "TAG" can
// appear where a decoder hunting for a frame after a cut would take it for one.
// A recording is the station's audio at offsets [a, b) exactly when it equals
// stationAudio(a, b - a); locateStationAudio finds a from the recording itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::size_t kStationFrameSize = 384;
inline constexpr std::size_t kStationFrameNumberAt = 21;  // first of the 8 digits of k
inline constexpr unsigned char kStationFrameHeader[4] = {0xFF, 0xFB, 0x94, 0xC4};

// The byte at absolute stream offset `offset`.
unsigned char stationAudioByte(std::uint64_t offset);

// The `n` audio bytes that start at absolute stream offset `offset`.
std::string stationAudio(std::uint64_t offset, std::size_t n);

// The offset a such that `bytes` == stationAudio(a, bytes.size()); none when `bytes`
// is not one contiguous stretch of the station's audio, or holds no complete frame
// header and frame number to find a from (it must span at least 29 bytes from a frame
// start, so at most 412 bytes are needed).
std::optional<std::uint64_t> locateStationAudio(std::string_view bytes);

// One stretch of a recording that is the station's audio: bytes [at, at + length) of
// the recording equal stationAudio(offset, length).
struct AudioStretch {
  std::size_t at = 0;
  std::size_t length = 0;
  std::uint64_t offset = 0;
};

// The recording split into the longest stretches of station audio, in order; the bytes
// between and around them (tags, headers other programs add, damage) belong to none.
// A stretch is found from a frame header with its frame number, and reaches back over
// the end of the frame before it as far as the bytes match.
std::vector<AudioStretch> splitStationAudio(std::string_view bytes);
