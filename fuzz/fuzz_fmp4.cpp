// Feeds arbitrary bytes to the box reader, the init segment reader and the reader of
// media segments (under a fixed AAC init segment, whole and in pieces), and traps when
// a box is read outside its bytes, an init segment holds what ADTS cannot carry, a
// frame given is not a valid ADTS frame of its sample, or the result depends on the
// pieces.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "stream/hls/fmp4.h"

namespace {

struct Collect : hls::SegmentVisitor {
  std::string out;
  void onAudioFrame(const hls::AudioFrame& f) override {
    const auto header = hls::readAdtsHeader(f.bytes);
    if (!header || header->length != f.bytes.size()) __builtin_trap();
    out += std::to_string(f.bytes.size()) + ":" + std::to_string(f.timestamp.value_or(0)) + ";";
    out.append(reinterpret_cast<const char*>(f.bytes.data()), f.bytes.size());
  }
};

std::string read(const hls::InitSegment& init, std::span<const unsigned char> bytes, std::size_t piece) {
  hls::Fmp4Reader reader(init);
  Collect c;
  for (std::size_t at = 0; at < bytes.size(); at += piece)
    if (!reader.feed(bytes.subspan(at, std::min(piece, bytes.size() - at)), c)) {
      c.out += "!" + reader.error();
      break;
    }
  reader.finish();
  return c.out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t piece = 1 + data[0] % 128;
  const std::span<const unsigned char> bytes(data + 1, size - 1);
  hls::BoxReader boxes(bytes);
  std::size_t end = 0;
  while (const auto box = boxes.next()) {
    if (box->offset != end || box->body.data() + box->body.size() > bytes.data() + bytes.size()) __builtin_trap();
    end = static_cast<std::size_t>(box->body.data() + box->body.size() - bytes.data());
  }
  std::string error;
  if (const auto init = hls::readInitSegment(bytes, error)) {
    if (init->config.objectType < 1 || init->config.objectType > 4 || init->config.channels == 0 ||
        init->config.channels > 7 || init->config.samplingIndex > 12 || init->timescale == 0)
      __builtin_trap();
  } else if (error.empty()) {
    __builtin_trap();
  }
  hls::InitSegment init;
  init.trackId = 1;
  init.timescale = 44100;
  init.config = hls::AacConfig{2, 4, 2, 44100};
  if (read(init, bytes, bytes.size() + 1) != read(init, bytes, piece)) __builtin_trap();
  return 0;
}
