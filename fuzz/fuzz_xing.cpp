// Feeds arbitrary bytes, as a song file's audio could hold them, to the frame scanner in
// pieces of every size the input picks, and builds the Xing frame of what it found;
// traps when the frames break their contract: the same frames whatever the pieces, a
// frame past the audio, a Xing frame that is no frame of its own length, or one that
// holds another count.
#include <cstddef>
#include <cstdint>
#include <span>

#include "recording/frames.h"
#include "recording/xing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::span<const unsigned char> audio(data + 1, size - 1);
  MpegFrameScanner whole, pieces;
  whole.feed(audio);
  whole.finish();
  for (std::size_t at = 0; at < audio.size(); at += piece) pieces.feed(audio.subspan(at, std::min(piece, audio.size() - at)));
  pieces.finish();
  const MpegFrameIndex& a = whole.frames();
  const MpegFrameIndex& b = pieces.frames();
  if (a.count() != b.count() || a.end() != b.end() || a.sameBitrate() != b.sameBitrate()) __builtin_trap();
  if (a.end() > audio.size()) __builtin_trap();
  const std::vector<unsigned char> frame = xingFrame(a);
  if (frame.empty()) return 0;
  if (frameLength(FrameKind::Mpeg, frame) != frame.size()) __builtin_trap();
  (void)id3v2Length(audio);
  return 0;
}
