// The Ogg page reader and the comment header reader.
#include "stream/ogg.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace {

constexpr std::size_t kHeaderSize = 27;
constexpr unsigned char kCapture[4] = {'O', 'g', 'g', 'S'};

// Each entry is what one byte, placed in the top eight bits, leaves after eight shifts. Entry 1
// starts as 0x01000000, reaches 0x80000000 after seven shifts, and the eighth drops that bit and
// leaves 0x04C11DB7.
constexpr std::array<std::uint32_t, 256> makeCrcTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t r = i << 24;
    for (int bit = 0; bit < 8; ++bit) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
    table[i] = r;
  }
  return table;
}
constexpr std::array<std::uint32_t, 256> kCrcTable = makeCrcTable();

// The caller guarantees four readable bytes. Each byte is widened before its shift, since p[3] <<
// 24 on a plain int could run into the sign bit.
std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint64_t le64(const unsigned char* p) {
  return static_cast<std::uint64_t>(le32(p)) | static_cast<std::uint64_t>(le32(p + 4)) << 32;
}

// The length of the longest end of `bytes` that begins the capture pattern (at most 3).
std::size_t capturePrefixAtEnd(std::span<const unsigned char> bytes) {
  // Three is enough because the caller has already searched for the whole pattern. The longest
  // match is tried first: an end of "xOg" fails at 3 and gives 2.
  for (std::size_t keep = std::min<std::size_t>(3, bytes.size()); keep > 0; --keep)
    if (std::equal(bytes.end() - static_cast<std::ptrdiff_t>(keep), bytes.end(), kCapture)) return keep;
  return 0;
}

bool sameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds ASCII letters only, independent of the locale; UTF-8 bytes above 0x7F must match
    // exactly.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::uint32_t oggCrc(std::span<const unsigned char> bytes, std::uint32_t crc) {
  // The byte leaving the top of `crc` is combined with the next input byte to pick the entry.
  // Since the state is only `crc`, a checksum can be continued over separate pieces.
  for (const unsigned char b : bytes) crc = (crc << 8) ^ kCrcTable[((crc >> 24) ^ b) & 0xFF];
  return crc;
}

void OggPageReader::feed(std::span<const unsigned char> bytes, OggVisitor& visitor) {
  // New bytes join the kept ones, so a page split over several calls lies in one piece when it is
  // checked.
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  while (step(visitor)) {
  }
  // What was handed over is dropped from the front once it outweighs what is kept.
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  } else if (start_ >= buffer_.size() - start_) {
    // The bytes moved are never more than the bytes dropped, which keeps the copying in proportion
    // to the input. With 100 bytes and start_ at 60, 40 move; with start_ at 40, nothing does yet.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
}

void OggPageReader::finish(OggVisitor& visitor) {
  if (start_ < buffer_.size()) other(buffer_.size() - start_, visitor);
  buffer_.clear();
  start_ = 0;
  // Without this, a serial of the broken stream could still match pages of the next one. settled_
  // is left alone, so offsets keep counting across the break.
  group_.clear();
  lastBeginning_ = false;
}

bool OggPageReader::step(OggVisitor& visitor) {
  const std::span<const unsigned char> kept(buffer_.data() + start_, buffer_.size() - start_);
  if (kept.empty()) return false;
  const auto found = std::search(kept.begin(), kept.end(), std::begin(kCapture), std::end(kCapture));
  if (found != kept.begin()) {
    // Bytes before a capture pattern (or all of them, but for what may begin one).
    const std::size_t n = found != kept.end() ? static_cast<std::size_t>(found - kept.begin())
                                              : kept.size() - capturePrefixAtEnd(kept);
    // Zero means that all the kept bytes may begin a pattern. From "abcOg" the first step hands
    // over "abc"; the next finds only "Og" and waits.
    if (n == 0) return false;
    other(n, visitor);
    return true;
  }
  // kept[4] and kept[26] below are read only once the fixed header is complete.
  if (kept.size() < kHeaderSize) return false;
  if (kept[4] != 0) {  // a version this reader does not know: no page
    // Gives up one byte instead of the whole supposed header, so a page that starts inside it is
    // still found.
    other(1, visitor);
    return true;
  }
  const std::size_t segments = kept[26];
  if (kept.size() < kHeaderSize + segments) return false;
  // The size follows from the segment table: two segments of 255 and 10 bytes make 27 + 2 + 265 =
  // 294. Nothing is handed over until that many bytes are here.
  std::size_t size = kHeaderSize + segments;
  for (std::size_t i = 0; i < segments; ++i) size += kept[kHeaderSize + i];
  if (kept.size() < size) return false;
  static constexpr unsigned char kZero[4] = {};
  // The checksum runs over bytes 0 to 21, four zeros in place of the stored CRC, and then byte 26
  // to the end. The buffer itself stays unchanged, so the visitor gets the page as it came.
  std::uint32_t crc = oggCrc(kept.first(22));
  crc = oggCrc(kZero, crc);
  crc = oggCrc(kept.subspan(26, size - 26), crc);
  if (crc != le32(kept.data() + 22)) {
    // Not a page: the capture pattern is an ordinary byte, and the search goes on after it.
    other(1, visitor);
    return true;
  }
  page(size, visitor);
  return true;
}

void OggPageReader::other(std::size_t n, OggVisitor& visitor) {
  // The visitor is called before the counters move, so settled() does not include these bytes
  // during the call.
  visitor.onOggOther(std::span<const unsigned char>(buffer_.data() + start_, n));
  start_ += n;
  settled_ += n;
}

void OggPageReader::page(std::size_t n, OggVisitor& visitor) {
  const unsigned char* p = buffer_.data() + start_;
  OggPage page;
  // Everything before this page has been handed over by now, so settled_ is its position in the
  // stream.
  page.offset = settled_;
  page.bytes = std::span<const unsigned char>(p, n);
  page.continued = (p[5] & 1) != 0;
  page.beginning = (p[5] & 2) != 0;
  page.end = (p[5] & 4) != 0;
  page.granule = le64(p + 6);
  page.serial = le32(p + 14);
  page.sequence = le32(p + 18);
  page.lacing = std::span<const unsigned char>(p + kHeaderSize, p[26]);
  page.body = std::span<const unsigned char>(p + kHeaderSize + p[26], n - kHeaderSize - p[26]);

  // Beginning pages in a row share one group. In the order beginning, beginning, other, beginning,
  // the first and the fourth start a group, and the fourth drops the streams of the first two.
  page.groupStart = page.beginning && !lastBeginning_;
  if (page.groupStart) group_.clear();
  auto stream = std::find_if(group_.begin(), group_.end(),
                             [&](const Stream& s) { return s.serial == page.serial; });
  if (page.beginning) {
    // A serial already in the group has its entry reset below. Once the group is full a new serial
    // gets no entry: its pages still reach the visitor, but with `header` false and without
    // packets.
    if (stream == group_.end() && group_.size() < kOggGroupMost) stream = group_.emplace(group_.end());
    if (stream != group_.end()) {
      *stream = Stream{};
      stream->serial = page.serial;
      stream->nextSequence = page.sequence;
    }
  }
  if (stream != group_.end() && stream->inHeaders) {
    // A granule of 0 or kOggNoGranule still counts as a header page. The first other value ends
    // the headers for this stream until a new beginning page resets its entry.
    if (!page.beginning && page.granule != 0 && page.granule != kOggNoGranule) {
      stream->inHeaders = false;  // the first page of the audio
    } else {
      page.header = true;
    }
  }
  lastBeginning_ = page.beginning;

  visitor.onOggPage(page);
  // `header` is set only where an entry was found, so `stream` can be dereferenced here.
  if (page.header) {
    // A missing page of the stream leaves its packets unknown: none are given from here.
    if (page.sequence != stream->nextSequence) stream->wantPackets = false;
    stream->nextSequence = page.sequence + 1;
    packets(page, *stream, visitor);
  }
  // Done after packets(), so packets that end on the last page are still delivered.
  if (stream != group_.end() && page.end) {
    stream->inHeaders = false;
    stream->wantPackets = false;
  }
  start_ += n;
  settled_ += n;
}

void OggPageReader::packets(const OggPage& page, Stream& stream, OggVisitor& visitor) {
  if (!stream.wantPackets) return;
  if (stream.midPacket && !page.continued) {  // the rest of a packet never came
    stream.wantPackets = false;
    return;
  }
  // The end of a packet whose start this reader never saw is passed over.
  bool skipping = page.continued && !stream.midPacket;
  std::size_t at = 0;
  for (const unsigned char length : page.lacing) {
    const std::span<const unsigned char> segment = page.body.subspan(at, length);
    at += length;
    if (skipping) {
      // A length below 255 ends a packet and 255 carries it on: 255, 255, 10 is one packet of 520
      // bytes, and 255, 0 is one of exactly 255.
      skipping = length == 255;
      continue;
    }
    stream.midPacket = true;
    // The packet never grows past kOggPacketMost, so this cannot wrap. A packet that is too long
    // is still followed to its end, adding nothing, so that the next one starts in the right
    // place.
    const std::size_t room = kOggPacketMost - stream.packet.size();
    if (segment.size() > room) stream.packetCut = true;
    stream.packet.insert(stream.packet.end(), segment.begin(),
                         segment.begin() + static_cast<std::ptrdiff_t>(std::min(room, segment.size())));
    // If the page ends here, midPacket stays true and the next page has to be marked as continued.
    if (length == 255) continue;
    const bool more = visitor.onOggHeaderPacket(page, stream.index, stream.packet, !stream.packetCut);
    ++stream.index;
    stream.packet.clear();
    stream.packetCut = false;
    stream.midPacket = false;
    if (!more) {
      stream.wantPackets = false;
      // clear() keeps the capacity; this asks for the memory back, as no more packets of this
      // stream will be gathered.
      stream.packet.shrink_to_fit();
      return;
    }
  }
}

std::optional<OggComments> readOggComments(std::span<const unsigned char> packet) {
  const std::string_view bytes(reinterpret_cast<const char*>(packet.data()), packet.size());
  std::size_t at = 0;
  if (bytes.starts_with(std::string_view("\x03vorbis", 7)))
    at = 7;
  else if (bytes.starts_with("OpusTags"))
    at = 8;
  else
    return std::nullopt;
  OggComments comments;
  // Each length is checked against what is left, so no read goes past the packet.
  const auto length = [&](std::size_t& n) {
    // `at` never exceeds the packet size, so the subtraction cannot wrap.
    if (bytes.size() - at < 4) return false;
    n = le32(packet.data() + at);
    at += 4;
    return n <= bytes.size() - at;
  };
  std::size_t n = 0;
  // The kind of packet is already known, so a cut one gives empty comments and not nullopt.
  if (!length(n)) return comments;
  at += n;  // the vendor string
  std::size_t count = 0;
  if (bytes.size() - at < 4) return comments;
  count = le32(packet.data() + at);
  at += 4;
  // `count` comes from the packet unchecked, but each round uses at least four bytes or breaks, so
  // the packet's size bounds the loop.
  for (std::size_t i = 0; i < count; ++i) {
    if (!length(n)) break;
    const std::string_view field = bytes.substr(at, n);
    at += n;
    const std::size_t equals = field.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view name = field.substr(0, equals);
    // Only the first '=' separates: "ARTIST=A=B" gives "A=B". An empty value also counts as the
    // first field of its name.
    const std::string_view value = field.substr(equals + 1);
    if (!comments.artist && sameIgnoringCase(name, "artist")) comments.artist.emplace(value);
    if (!comments.title && sameIgnoringCase(name, "title")) comments.title.emplace(value);
  }
  return comments;
}
