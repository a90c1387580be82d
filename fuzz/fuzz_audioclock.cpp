// Feeds arbitrary audio to the cue sheets' position counter, MPEG and ADTS alike, in
// pieces that the input chooses, and traps when the position depends on how the bytes
// were cut or runs backwards.
#include <cstddef>
#include <cstdint>
#include <span>

#include "recording/cuesheet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const FrameKind kind = (data[0] & 1) != 0 ? FrameKind::Adts : FrameKind::Mpeg;
  const std::size_t piece = 1 + data[1];
  const std::span<const unsigned char> audio(data + 2, size - 2);
  AudioClock whole(kind, 128), cut(kind, 128);
  whole.feed(audio);
  std::uint64_t last = 0;
  for (std::size_t at = 0; at < audio.size(); at += piece) {
    cut.feed(audio.subspan(at, std::min(piece, audio.size() - at)));
    const std::uint64_t now = *cut.position();
    if (now < last) __builtin_trap();
    last = now;
  }
  if (whole.position() != cut.position()) __builtin_trap();
  return 0;
}
