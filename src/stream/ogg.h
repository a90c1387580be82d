// Ogg pages in a byte stream. An Ogg stream is a run of pages, each a 27-byte header
// ("OggS", version 0, header type, granule position, serial, sequence, CRC, segment
// count), its segment table and its body; a logical stream begins with a page flagged
// beginning-of-stream, and a chained stream (a new song, on a radio) is a new logical
// stream after the last page of the one before. The reader is fed the stream's bytes in
// any pieces and hands each page whose CRC is right to a visitor, with the bytes that
// belong to no such page between them, in stream order; it also gathers the first
// packets of each logical stream (the codec's identification and comment headers), and
// reads the comment header of Vorbis and Opus streams. No socket, no clock, no file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The Ogg CRC-32 of `bytes` continued from `crc`: polynomial 0x04C11DB7, most
// significant bit first, initial value 0, no final inversion. A page holds the CRC of
// all its bytes computed with the CRC field (bytes 22 to 25) zeroed.
std::uint32_t oggCrc(std::span<const unsigned char> bytes, std::uint32_t crc = 0);

// The granule position of a page on which no packet ends.
// The capture pattern every page begins with.
inline constexpr std::string_view kOggCapture = "OggS";

inline constexpr std::uint64_t kOggNoGranule = ~std::uint64_t{0};
// The longest page: the header, 255 segments of 255 bytes.
inline constexpr std::size_t kOggLongestPage = 27 + 255 + 255 * 255;
// The longest header packet gathered; a longer one is given cut to this length.
inline constexpr std::size_t kOggPacketMost = 65536;
// The most logical streams of one group of beginning pages that are followed.
inline constexpr std::size_t kOggGroupMost = 16;

// One page whose CRC is right. Its spans point into the reader's buffer and are valid
// only during the visitor's call.
struct OggPage {
  std::uint64_t offset = 0;                // where its "OggS" stands in the stream
  std::span<const unsigned char> bytes;    // the whole page, header included
  bool continued = false;                  // its first packet began on an earlier page
  bool beginning = false;                  // the first page of a logical stream
  bool end = false;                        // the last page of a logical stream
  std::uint64_t granule = kOggNoGranule;
  std::uint32_t serial = 0;
  std::uint32_t sequence = 0;
  std::span<const unsigned char> lacing;   // the segment table
  std::span<const unsigned char> body;
  // A header page: the beginning page of a logical stream of the latest group, or a page
  // of such a stream after it and before its first page with a granule position (other
  // than 0 or none), which is where its audio starts. Headers are what a decoder needs
  // before the audio of a logical stream.
  bool header = false;
  // The first beginning page of a group (a beginning page after a page that is not one,
  // or the first page of the stream): a new set of logical streams starts here.
  bool groupStart = false;
};

class OggVisitor {
 public:
  virtual ~OggVisitor() = default;
  // Bytes that belong to no page whose CRC is right: before the first page, between two,
  // or a page that failed its check.
  virtual void onOggOther(std::span<const unsigned char> bytes) = 0;
  // A page whose CRC is right.
  virtual void onOggPage(const OggPage& page) = 0;
  // Packet `index` (from 0) of a logical stream of the latest group, from its header
  // pages, right after onOggPage of the page on which it ends; `whole` false when it was
  // cut at kOggPacketMost bytes. Return true to be given the next packet of that stream.
  // A page of the stream that is missing (its sequence number skipped) ends the packets.
  virtual bool onOggHeaderPacket(const OggPage& page, std::size_t index,
                                 std::span<const unsigned char> packet, bool whole) {
    (void)page, (void)index, (void)packet, (void)whole;
    return false;
  }
};

class OggPageReader {
 public:
  // Takes `bytes`, the stream's next ones, and calls `visitor` for every page and every
  // stretch of other bytes that they complete. Bytes that may still be the start of a
  // page are kept until they are known to be one or not (at most kOggLongestPage).
  void feed(std::span<const unsigned char> bytes, OggVisitor& visitor);
  // The stream ends or breaks off: the bytes kept are no page (onOggOther), and the
  // next byte fed starts a new stream.
  void finish(OggVisitor& visitor);

  // Bytes fed so far, and bytes handed to the visitor so far.
  std::uint64_t fed() const { return settled_ + (buffer_.size() - start_); }
  std::uint64_t settled() const { return settled_; }

 private:
  struct Stream {
    std::uint32_t serial = 0;
    std::uint32_t nextSequence = 0;
    bool inHeaders = true;
    bool wantPackets = true;
    std::size_t index = 0;             // of the packet being gathered
    std::vector<unsigned char> packet;
    bool packetCut = false;
    bool midPacket = false;            // a packet is being gathered
  };

  // Hands over what the kept bytes from start_ on complete; false when more are needed.
  bool step(OggVisitor& visitor);
  void other(std::size_t n, OggVisitor& visitor);
  void page(std::size_t n, OggVisitor& visitor);
  void packets(const OggPage& page, Stream& stream, OggVisitor& visitor);

  std::vector<unsigned char> buffer_;  // the bytes kept from start_ on
  std::size_t start_ = 0;
  std::uint64_t settled_ = 0;
  std::vector<Stream> group_;          // the logical streams of the latest group
  bool lastBeginning_ = false;         // the page before was a beginning page
};

// The ARTIST and TITLE fields of a comment header: a Vorbis comment header (packet type
// 3, "vorbis") or an Opus one ("OpusTags"). Field names compare without regard to case;
// the first field of each name counts, and a field that the end of the packet cuts off
// is not read. Values as the packet holds them (UTF-8 by the format, not checked here).
struct OggComments {
  std::optional<std::string> artist;
  std::optional<std::string> title;
};
// None when the packet is neither kind of comment header.
std::optional<OggComments> readOggComments(std::span<const unsigned char> packet);
