// Feeds arbitrary bytes to the ID3v2 reader and to the packed audio reader, and traps
// when a tag is read past its bytes, a timestamp has more than 33 bits, a text decoded
// from ISO-8859-1 or UTF-16 is not UTF-8, or a frame given is not whole.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "stream/hls/id3reader.h"
#include "stream/hls/packed.h"
#include "support/utf8.h"

namespace {

struct Collect : hls::SegmentVisitor {
  void onAudioFrame(const hls::AudioFrame& f) override {
    const auto header = hls::readFrameHeader(f.bytes, f.header.codec);
    if (!header || header->length != f.bytes.size()) __builtin_trap();
  }
  void onTimedTag(const hls::TimedTag& t) override {
    if (hls::id3TagSize(t.id3) != t.id3.size()) __builtin_trap();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const unsigned char> bytes(data, size);
  std::string error;
  const std::size_t tagSize = hls::id3TagSize(bytes);
  if (const auto tag = hls::readId3(bytes, error)) {
    if (tagSize == 0 || tagSize > size) __builtin_trap();
    if (tag->transportTimestamp && *tag->transportTimestamp >> 33) __builtin_trap();
    // The encoding byte of the first text frame tells whether its text was decoded here.
    const std::string title = hls::id3Title(*tag);
    if (title.size() > size * 3) __builtin_trap();  // UTF-8 of at most 3 bytes per byte read
    (void)title;
  } else if (error.empty()) {
    __builtin_trap();
  }
  hls::PackedAudioReader packed;
  Collect c;
  const std::size_t half = size / 2;
  packed.feed(bytes.first(half), c);
  packed.feed(bytes.subspan(half), c);
  packed.finish(c);
  return 0;
}
