// The MPEG-TS demuxer of HLS segments: 188-byte packets, the PAT and the PMT of the
// first program, the PES of its first audio stream (ADTS AAC, stream type 0x0F; MPEG
// audio, 0x03 and 0x04) cut into whole frames with their timestamps (audioframes.h),
// and the PES of its ID3 timed metadata (stream type 0x15) given whole with their PTS.
// Fed the segment's bytes in any pieces; no socket, clock or file. Robust to what a
// server or a network gets wrong: packets out of sync are skipped until two packets
// in a row start with the sync byte again, a PES whose length lies ends at the next
// one (or is cut at its length), a section whose CRC is wrong is ignored, a gap in the
// audio's continuity counter drops the frame it broke, and every buffer is bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "stream/hls/audioframes.h"

namespace hls {

inline constexpr std::size_t kTsPacket = 188;
// The largest timed-metadata PES kept; a longer one is dropped.
inline constexpr std::size_t kMaxMetadataPes = 256 * 1024;

// The MPEG-2 CRC-32 of PSI sections: polynomial 0x04C11DB7, initial value 0xFFFFFFFF,
// most significant bit first, no final inversion. A section with its CRC gives 0.
std::uint32_t mpegCrc(std::span<const unsigned char> bytes);

// What a demuxer met, for the log and the statistics.
struct TsCounts {
  std::uint64_t packets = 0;        // packets read
  std::uint64_t resyncs = 0;        // times the sync was lost and found again
  std::uint64_t skipped = 0;        // bytes skipped to find the sync
  std::uint64_t continuity = 0;     // continuity counter gaps on the audio or metadata
  std::uint64_t badSections = 0;    // PSI sections refused (CRC, length)
  std::uint64_t scrambled = 0;      // packets of the streams read that were scrambled
  std::uint64_t droppedTags = 0;    // metadata PES dropped (too long, no PES header)
  std::uint64_t overrun = 0;        // payload bytes past a PES's length, dropped
  std::uint64_t badPes = 0;         // audio PES without a readable header, dropped
};

class TsDemuxer {
 public:
  // Takes the next bytes and gives the visitor every frame and tag they complete. A
  // demuxer may read segment after segment of one stream, finish() after each.
  void feed(std::span<const unsigned char> bytes, SegmentVisitor& visitor);
  // The segment ends: the PES being gathered is complete, the last frame is given, and
  // a partial packet is dropped. The program found is kept for the next segment.
  void finish(SegmentVisitor& visitor);

  // The audio stream's kind, once the PMT named one.
  std::optional<AudioCodec> audioCodec() const { return codec_; }
  // The stream type of the PMT's first stream when none of them is audio Tunro can
  // record (0x81 AC-3, 0x0F under SAMPLE-AES as 0xCF, ...); 0 while there is none.
  unsigned unsupportedStreamType() const { return unsupported_; }
  const TsCounts& counts() const { return counts_; }
  // Bytes of audio dropped by the frame splitter.
  std::uint64_t droppedAudio() const { return splitter_.dropped(); }

 private:
  struct Pid {
    int pid = -1;
    int continuity = -1;  // the last counter seen
  };
  struct Section {
    std::vector<unsigned char> bytes;
    bool started = false;
  };

  void packet(std::span<const unsigned char> p, SegmentVisitor& visitor);
  void psi(std::span<const unsigned char> payload, bool start, Section& section, bool pmt);
  void table(std::span<const unsigned char> section, bool pmt);
  void audio(std::span<const unsigned char> payload, bool start, SegmentVisitor& visitor);
  void feedAudio(std::span<const unsigned char> data, SegmentVisitor& visitor);
  void metadata(std::span<const unsigned char> payload, bool start, SegmentVisitor& visitor);
  void endMetadata(SegmentVisitor& visitor);
  bool continuityGap(Pid& pid, unsigned counter, bool hasPayload, bool discontinuity);

  std::vector<unsigned char> pending_;  // a partial packet, or bytes to sync on
  bool synced_ = false;
  int pmtPid_ = -1;
  Section pat_, pmt_;
  Pid audio_, metadata_;
  std::optional<AudioCodec> codec_;
  unsigned unsupported_ = 0;
  FrameSplitter splitter_;
  // The audio PES being read: its header bytes until it is whole, then what of its
  // payload is left by its length (none: up to the next PES).
  std::vector<unsigned char> audioHeader_;
  bool inAudioPes_ = false;
  std::optional<std::size_t> audioLeft_;
  // The metadata PES being gathered.
  std::vector<unsigned char> tag_;
  bool inTag_ = false;
  TsCounts counts_;
};

// A PES header: its PTS, where its payload starts, and how long the payload is by its
// PES_packet_length.
struct PesHeader {
  std::optional<std::uint64_t> pts;
  std::size_t payloadStart = 0;
  std::optional<std::size_t> payloadLength;  // none when the length is 0 (unbounded)
};
enum class PesRead { Whole, NeedMore, Invalid };
// Reads the header at the start of `pes` (from its start code 00 00 01 on) into
// `header`: Whole, NeedMore when the bytes end inside it, Invalid when they are no PES
// header (no start code, no marker bits, a length shorter than its own header).
PesRead readPesHeader(std::span<const unsigned char> pes, PesHeader& header);

}  // namespace hls
