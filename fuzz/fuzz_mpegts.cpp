// Feeds arbitrary bytes to the MPEG-TS demuxer, whole and in pieces the input chooses,
// and traps when a frame it gives is not a whole frame, when a tag is larger than its
// bound, or when what comes out depends on the pieces. An odd first byte puts a PAT and
// a PMT (ADTS audio on PID 0x101, ID3 on 0x102) before the input, whose CRCs the
// fuzzer would hardly ever find, so that it reaches the PES of both streams.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "stream/hls/mpegts.h"

namespace {

struct Collect : hls::SegmentVisitor {
  std::string out;
  void onAudioFrame(const hls::AudioFrame& f) override {
    const auto header = hls::readFrameHeader(f.bytes, f.header.codec);
    if (!header || header->length != f.bytes.size() || f.bytes.size() != f.header.length) __builtin_trap();
    if (f.timestamp && *f.timestamp >= hls::kTimestampModulo) __builtin_trap();
    out += "a" + std::to_string(f.bytes.size()) + ":" + (f.timestamp ? std::to_string(*f.timestamp) : "-");
    out.append(reinterpret_cast<const char*>(f.bytes.data()), f.bytes.size());
  }
  void onTimedTag(const hls::TimedTag& t) override {
    if (t.id3.empty() || t.id3.size() > hls::kMaxMetadataPes) __builtin_trap();
    out += "t" + std::to_string(t.id3.size());
    out.append(reinterpret_cast<const char*>(t.id3.data()), t.id3.size());
  }
};

std::string demux(std::span<const unsigned char> bytes, std::size_t piece) {
  hls::TsDemuxer demuxer;
  Collect c;
  for (std::size_t at = 0; at < bytes.size(); at += piece) demuxer.feed(bytes.subspan(at, std::min(piece, bytes.size() - at)), c);
  demuxer.finish(c);
  // A second segment on the same demuxer.
  demuxer.feed(bytes, c);
  demuxer.finish(c);
  return c.out;
}

// A packet of `pid` whose payload is the pointer field and `section` with its CRC.
std::string sectionPacket(int pid, std::string section) {
  const std::uint32_t crc =
      hls::mpegCrc({reinterpret_cast<const unsigned char*>(section.data()), section.size()});
  for (int shift = 24; shift >= 0; shift -= 8) section += static_cast<char>(crc >> shift & 0xFF);
  std::string p = {'\x47', static_cast<char>(0x40 | pid >> 8), static_cast<char>(pid & 0xFF), '\x10', '\0'};
  p += section;
  p.resize(hls::kTsPacket, '\xFF');
  return p;
}

const std::string& tables() {
  static const std::string t =
      sectionPacket(0, std::string("\x00\xB0\x0D\x00\x01\xC1\x00\x00\x00\x01\xE1\x00", 12)) +
      sectionPacket(0x100, std::string("\x02\xB0\x17\x00\x01\xC1\x00\x00\xE1\x01\xF0\x00"
                                       "\x0F\xE1\x01\xF0\x00\x15\xE1\x02\xF0\x00", 22));
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t piece = 1 + (data[0] >> 1) % 128;
  std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) input.insert(0, tables());
  const std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(input.data()), input.size());
  if (demux(bytes, bytes.size() + 1) != demux(bytes, piece)) __builtin_trap();
  return 0;
}
