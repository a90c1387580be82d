// Where a song cut falls when it is tuned: moved by an offset (splitoffset), then to the
// quietest stretch of audio within a window around it (splitsilence), on a frame
// boundary. The output (output.h) holds the audio around a cut point until the cut can
// be decided; these are the pure pieces of the decision: the frames of the held audio,
// the bytes a time amounts to, how much audio must be held, and the quietest boundary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "recording/frames.h"

// How song cuts are moved; both in milliseconds.
struct SplitTuning {
  int offsetMs = 0;   // later when positive (the finishing song keeps that much more), earlier when negative
  int silenceMs = 0;  // the search window on either side of the offset cut; 0: no search
  bool active() const { return offsetMs != 0 || silenceMs != 0; }
};

// One frame of held audio.
struct HeldFrame {
  std::size_t at = 0;      // where its header starts
  std::size_t length = 0;  // header included
  double seconds = 0;      // how long it plays
  bool joined = true;      // false for the first frame of a run: the start, or after a break
};

// The whole frames of `audio`: from its first confirmed header on, each frame followed
// through its length. Where no header follows a frame (a break: damage, another
// connection), the next confirmed header starts a new run.
std::vector<HeldFrame> heldFrames(FrameKind kind, std::span<const unsigned char> audio);

// The bytes per second of `frames`, their lengths over their durations; none without frames.
std::optional<double> framesByteRate(std::span<const HeldFrame> frames);

// The bytes that `ms` milliseconds amount to at `bytesPerSecond`, rounded to the
// nearest, with the sign of `ms`.
std::int64_t splitBytes(int ms, double bytesPerSecond);

// The audio measured around each candidate boundary, centred on it.
inline constexpr int kQuietStretchMs = 100;

// The audio that must be held unwritten behind the stream at all times, so that a cut
// can move back into it: the silence window (when `search`) less the offset, in bytes.
std::size_t splitHoldBack(const SplitTuning& tuning, double bytesPerSecond, bool search);

// The audio written already that is kept for the decoder before the held audio: what
// the first frames of a run need to decode whole, and half a stretch.
std::size_t decoderLeadIn(double bytesPerSecond);

// The first frames that a decoder is given decode without the bit reservoir and the
// overlap of the frames before them, so their levels say nothing: the first two of a run,
// and those that start within this many bytes of it.
inline constexpr std::size_t kDecoderWarmUp = 2048;

// The boundary in [from, to] (offsets in the held audio) of a frame whose stretch of
// `stretch` bytes centred on its start is the quietest: the lowest mean level of the
// frames the stretch touches, levels[i] being the mean square of frames[i]'s samples (a
// negative level is not known, and counts as louder than any). Ties go to the boundary
// nearest `target`, then to the earlier one. None when no frame starts in [from, to].
std::optional<std::size_t> quietestBoundary(std::span<const HeldFrame> frames, std::span<const double> levels,
                                            std::size_t from, std::size_t to, std::size_t target,
                                            std::size_t stretch);

// Measures a run of MPEG audio frames: given its bytes (from its first header to the end
// of its last frame) and the number of frames, the mean square of each frame's samples
// (0 silence, up to 1), negative for a frame that gave none. None when nothing can be
// measured (no decoder).
using FrameLevels =
    std::function<std::optional<std::vector<double>>(std::span<const unsigned char> frames, std::size_t count)>;

// A cut to decide within the held audio.
struct SplitRequest {
  std::span<const unsigned char> audio;  // written already (kept for the decoder), then held
  std::size_t unwritten = 0;             // where the held audio begins: no cut falls before it
  std::size_t cutPoint = 0;              // where the title changed
  SplitTuning tuning;
  double bytesPerSecond = 0;             // the stream's rate; 0: not known (nothing is moved)
  std::optional<FrameKind> frames;       // the cut falls on the first confirmed frame header
  std::size_t frameBound = 0;            //   at or after the (offset) cut, within this many bytes
  bool search = false;                   // MPEG audio with a decoder: look for the quietest stretch
  bool final = false;                    // no more audio will come
};

// Where the cut falls, once the audio it needs is held.
struct SplitDecision {
  bool decided = false;  // false: more audio is needed first (never when final)
  std::size_t at = 0;    // the offset in the held audio where the next file begins
};

// The cut point moved by the offset (never before `unwritten`, nor past the held audio
// when final); with `search`, once the window on both sides of that and half a stretch
// are held, the quietest boundary in the window, the levels measured by `levels`; else
// (no frame there, no levels), and without search, the first confirmed frame header from
// there when the cut falls on frames, or that point itself.
SplitDecision decideSplit(const SplitRequest& request, const FrameLevels& levels);
