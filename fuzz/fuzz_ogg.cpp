// Feeds arbitrary bytes to the Ogg page reader, cut into pieces the input chooses, reads
// every header packet as a comment header, and traps when the result depends on the cuts
// or when the reader loses, adds or reorders a byte.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "stream/ogg.h"

namespace {

// Rebuilds the stream in bytes and logs pages and header packets in events. Other bytes leave no
// event, so the pieces they arrive in may differ with the cuts.
struct Collect : OggVisitor {
  std::string bytes, events;
  void onOggOther(std::span<const unsigned char> b) override {
    if (b.empty()) __builtin_trap();
    bytes.append(reinterpret_cast<const char*>(b.data()), b.size());
  }
  void onOggPage(const OggPage& p) override {
    // The offset must equal the bytes received so far, so anything before the page has to be
    // delivered first. 27 bytes is the fixed part of an Ogg page header.
    if (p.offset != bytes.size() || p.bytes.size() > kOggLongestPage || p.bytes.size() < 27) __builtin_trap();
    if (p.header && !p.beginning && p.granule != 0 && p.granule != kOggNoGranule) __builtin_trap();
    bytes.append(reinterpret_cast<const char*>(p.bytes.data()), p.bytes.size());
    // A header page at offset 0 that starts a group gives "p0hg".
    events += "p" + std::to_string(p.offset) + (p.header ? "h" : "") + (p.groupStart ? "g" : "");
  }
  bool onOggHeaderPacket(const OggPage&, std::size_t index, std::span<const unsigned char> packet,
                         bool whole) override {
    // A packet may be incomplete only because it was cut at kOggPacketMost, so its size is then
    // exactly that.
    if (packet.size() > kOggPacketMost || (!whole && packet.size() != kOggPacketMost)) __builtin_trap();
    events += "k" + std::to_string(index) + ":" + std::to_string(packet.size());
    if (const auto c = readOggComments(packet)) {
      if (c->artist) events += "a" + *c->artist;
      if (c->title) events += "t" + *c->title;
    }
    return true;
  }
};

Collect read(std::span<const unsigned char> stream, std::size_t piece) {
  OggPageReader reader;
  Collect c;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    reader.feed(stream.subspan(at, std::min(piece, stream.size() - at)), c);
    // For 10 bytes in pieces of 4, fed() must be 4, 8 and then 10.
    if (reader.fed() != std::min(stream.size(), at + piece) || reader.settled() > reader.fed()) __builtin_trap();
  }
  // Bytes the reader still holds must come out here, or the comparison with the original traps.
  reader.finish(c);
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // From 1 to 64: a first byte of 63 gives 64, and 64 gives 1 again.
  const std::size_t piece = 1 + data[0] % 64;
  const std::span<const unsigned char> stream(data + 1, size - 1);
  const Collect whole = read(stream, stream.size() + 1);
  const Collect cut = read(stream, piece);
  const std::string original(reinterpret_cast<const char*>(stream.data()), stream.size());
  if (whole.bytes != original || cut.bytes != original || whole.events != cut.events) __builtin_trap();
  return 0;
}
