// Feeds arbitrary bytes to the metadata splitter, cut into pieces the input chooses, and
// traps when the result depends on the cuts or breaks the splitter's contract (the block
// after a boundary comes from the same input exactly when holdsBlock said it is whole).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "stream/icydemux.h"

namespace {

struct Result {
  std::string audio, blocks;
  std::size_t boundaries = 0;
};

// Splits `stream`, each read at most `piece` bytes and never past maxRead when `bounded`.
Result split(std::int64_t metaint, std::string_view stream, std::size_t piece, bool bounded) {
  IcyDemuxer demux(metaint);
  Result r;
  while (!stream.empty()) {
    const std::size_t most = demux.maxRead(piece);
    if (most == 0 || most > piece) __builtin_trap();
    std::size_t n = bounded ? most : piece;
    if (n > stream.size()) n = stream.size();
    std::string_view input = stream.substr(0, n);
    stream.remove_prefix(n);
    int blockDue = -1;  // after a boundary: 1 when holdsBlock said its block is whole in `input`
    for (IcyDemuxer::Event e = demux.next(input);; e = demux.next(input)) {
      if (blockDue != -1 && blockDue != (e.kind == IcyDemuxer::Kind::Block ? 1 : 0)) __builtin_trap();
      blockDue = -1;
      if (e.kind == IcyDemuxer::Kind::NeedMore) break;
      if (e.kind == IcyDemuxer::Kind::Audio) {
        if (e.bytes.empty()) __builtin_trap();
        r.audio.append(e.bytes);
      } else if (e.kind == IcyDemuxer::Kind::Boundary) {
        ++r.boundaries;
        blockDue = demux.holdsBlock(input) ? 1 : 0;
        if (!input.empty() && bounded) __builtin_trap();  // a bounded read ends at the boundary
      } else if (e.kind == IcyDemuxer::Kind::Block) {
        if (e.bytes.size() % 16 != 0 || e.bytes.size() > 16 * 255) __builtin_trap();
        if (e.emptyBlock != e.bytes.empty()) __builtin_trap();
        r.blocks.append(e.bytes);
        r.blocks += '|';
      }
    }
    if (metaint > 0 && demux.audioInInterval() > metaint) __builtin_trap();
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::int64_t metaint = data[0] | (data[1] & 0x3F) << 8;  // 0 to 16383
  const std::size_t piece = 1 + data[2] * 3;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 3, size - 3);
  const Result whole = split(metaint, stream, stream.size() + 1, false);
  const Result bounded = split(metaint, stream, piece, true);
  const Result crossing = split(metaint, stream, piece, false);
  if (whole.audio != bounded.audio || whole.audio != crossing.audio) __builtin_trap();
  if (whole.blocks != bounded.blocks || whole.blocks != crossing.blocks) __builtin_trap();
  if (metaint == 0 && whole.audio != stream) __builtin_trap();
  if (whole.audio.size() > stream.size()) __builtin_trap();
  return 0;
}
