// Audio frame headers, for cuts that fall between two frames: the header of an MPEG
// audio frame (MPEG-1, 2 and 2.5, layers I to III) or of an ADTS AAC frame, its frame
// length, and the search for the first header after a cut point that the header of the
// next frame confirms. Pure functions over bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

// The kinds of frames a cut can fall between; which one a stream has is part of its
// StreamFormat (streamformat.h).
enum class FrameKind { Mpeg, Adts };

// Bytes a header of `kind` needs to be read: 4 for MPEG audio, 7 for ADTS.
std::size_t frameHeaderSize(FrameKind kind);

// The length in bytes of the frame whose header starts at bytes[0] (header included),
// or 0 when the bytes do not start a valid header of `kind` or are too few to tell.
// MPEG audio: 11 sync bits, a known version, layer, bitrate (free format refused) and
// sample rate, emphasis not reserved. ADTS: 12 sync bits, layer 0, a known sample rate,
// a frame length that holds the header.
std::size_t frameLength(FrameKind kind, std::span<const unsigned char> bytes);

// The outcome of a search for a frame start.
struct FrameSearch {
  enum Result { Found, NeedMore, NotFound } result;
  std::size_t offset = 0;  // Found: where the frame starts
};

// Looks in `audio`, the bytes from a cut point on, for the first offset below `bound`
// where a frame header starts whose frame is followed by another header of the same
// version, layer and sample rate (a false sync in the data is not taken). NeedMore when
// the bytes end before such a header is found and before `bound` is passed, or while a
// candidate waits for its confirmation; NotFound when there is no confirmed header below
// `bound`. With `final`, nothing more will come: unconfirmable candidates are passed
// over and the answer is Found or NotFound.
FrameSearch findFrameStart(FrameKind kind, std::span<const unsigned char> audio,
                           std::size_t bound, bool final = false);

// The most bytes findFrameStart can want before it answers: a bound, the longest frame
// and the next header.
std::size_t frameSearchSpan(std::size_t bound);

// The bytes at the end of `tail` (the last bytes of a file) that belong to a frame that
// did not arrive whole: the frames are followed from the first confirmed header on (and
// from the next one after bytes that are no frame, a gap in the stream), and the count
// is that of the last frame when it runs past the end, or of the few bytes of a header
// begun at the end. 0 when the tail ends on a whole frame, or when its frames cannot be
// followed to its end: nothing is known to be unfinished then. kUnfinishedFrameTail
// bytes are enough to follow any stream to its end.
std::size_t unfinishedFrameBytes(FrameKind kind, std::span<const unsigned char> tail);
inline constexpr std::size_t kUnfinishedFrameTail = 3 * 8192;

// How long the frame whose header starts at bytes[0] plays: its samples (384, 1152 or
// 576 for MPEG audio by layer and version; 1024 per raw data block for ADTS) at its
// sample rate. None when the bytes do not start a valid header of `kind` (frameLength 0).
struct FrameDuration {
  std::uint32_t samples = 0;
  std::uint32_t rate = 0;  // samples per second
};
std::optional<FrameDuration> frameDuration(FrameKind kind, std::span<const unsigned char> bytes);

// The same in seconds; 0 when the bytes do not start a valid header of `kind`.
double frameSeconds(FrameKind kind, std::span<const unsigned char> bytes);
