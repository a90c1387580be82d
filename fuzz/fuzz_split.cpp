// Feeds arbitrary bytes as held audio to the frame walk and the decision of a tuned song
// cut (the tuning, the cut point and the written part taken from the first bytes), and
// traps when a frame lies outside the audio or out of order, or a cut falls before what
// is written or past what is held, or stays undecided at the end of the audio.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "recording/splitcut.h"

namespace {

constexpr std::size_t kParameters = 8;

void checkFrames(FrameKind kind, std::span<const unsigned char> audio, const std::vector<HeldFrame>& frames) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const HeldFrame& f = frames[i];
    if (f.at < end || f.at + f.length > audio.size()) __builtin_trap();
    if (f.length != frameLength(kind, audio.subspan(f.at)) || f.length == 0 || f.seconds <= 0) __builtin_trap();
    if (f.joined != (i > 0 && f.at == end)) __builtin_trap();
    end = f.at + f.length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kParameters) return 0;
  const std::span<const unsigned char> audio(data + kParameters, size - kParameters);
  const FrameKind kind = (data[0] & 1) ? FrameKind::Adts : FrameKind::Mpeg;
  const std::vector<HeldFrame> frames = heldFrames(kind, audio);
  checkFrames(kind, audio, frames);

  SplitRequest r;
  r.audio = audio;
  r.cutPoint = audio.size() * data[1] / 255;
  r.unwritten = r.cutPoint * data[2] / 255;
  r.tuning.offsetMs = (static_cast<int>(data[3]) - 128) * 78;  // about -10 s to 10 s
  r.tuning.silenceMs = data[4] * 39;                           // 0 to about 10 s
  r.bytesPerSecond = data[5] * 250.0;                          // 0 (not known) to about 64 kB/s
  r.frames = (data[0] & 2) ? std::optional<FrameKind>(kind) : std::nullopt;
  r.frameBound = 8192;
  r.search = (data[0] & 4) != 0;
  r.final = (data[0] & 8) != 0;
  const unsigned char seed = data[6];
  const bool measures = (data[7] & 1) != 0;
  // Levels from the frames' own bytes, of as many frames as asked, or nothing measured.
  const FrameLevels levels = [&](std::span<const unsigned char> run, std::size_t count) -> std::optional<std::vector<double>> {
    if (!measures) return std::nullopt;
    if (run.size() > audio.size() || run.data() < audio.data() || run.data() + run.size() > audio.data() + audio.size())
      __builtin_trap();
    std::vector<double> out(count);
    for (std::size_t i = 0; i < count; ++i)
      out[i] = run.empty() ? -1 : static_cast<double>(run[(i * 131 + seed) % run.size()] ^ seed) / 255.0 - 0.1;
    return out;
  };
  const SplitDecision d = decideSplit(r, levels);
  if (r.final && !d.decided) __builtin_trap();
  if (d.decided && (d.at < r.unwritten || d.at > audio.size())) __builtin_trap();
  return 0;
}
