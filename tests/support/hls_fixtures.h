// HLS segments built by hand for the tests, for what no tool makes: ADTS and MPEG audio
// frames that number themselves, ID3v2 tags of any frames (titles in each text
// encoding, TXXX, PRIV, the transport stream timestamp of packed audio), MPEG-TS
// segments with their PAT, PMT, audio PES and timed-metadata PES, and fMP4 boxes, init
// segments and fragments. Bytes are std::string, as the tests compare them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

inline std::span<const unsigned char> bytesOf(std::string_view s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// ---- audio frames

// An ADTS frame (MPEG-4, AAC LC, no CRC) of `payload` bytes after its 7-byte header, at
// sampling index `index` (4: 44100 Hz) with `channels`; the payload bytes are `fill`
// then its index, so that every frame of a test differs.
std::string adtsFrame(std::size_t payload, unsigned char fill, unsigned index = 4, unsigned channels = 2);
// An MPEG-1 Layer III frame of 128 kbit/s at 44100 Hz (417 bytes, 1152 samples), its
// body `fill` after the 4-byte header.
std::string mpegFrame(unsigned char fill);

// ---- ID3v2.4 tags

// One frame: its 4-character id and body (the encoding byte and text, say).
std::string id3Frame(std::string_view id, std::string_view body);
// A text frame's body: the encoding byte and `text` as already encoded.
std::string id3Text(unsigned char encoding, std::string_view text);
// A PRIV frame's body: the owner, NUL, the data.
std::string id3Priv(std::string_view owner, std::string_view data);
// The PRIV frame of packed audio: the 33-bit timestamp in 8 bytes, big-endian.
std::string transportTimestamp(std::uint64_t pts);
// A tag of version `version` (3 or 4) holding `frames` (each made by id3Frame).
std::string id3Tag(std::initializer_list<std::string> frames, unsigned version = 4);
// `text` in UTF-16 with a byte-order mark (little-endian), from ASCII or BMP code points
// given as UTF-8.
std::string utf16le(std::u16string_view text);

// ---- MPEG-TS

// Builds a TS segment packet by packet: PIDs 0x100 (PMT), 0x101 (audio), 0x102 (ID3).
class TsSegment {
 public:
  static constexpr int kPmtPid = 0x100, kAudioPid = 0x101, kId3Pid = 0x102;
  // The PAT naming the PMT, and the PMT with an audio stream of `audioType` (0x0F ADTS,
  // 0x03 MPEG-1 audio) and, when `id3`, a timed-metadata stream (0x15).
  TsSegment& tables(unsigned audioType = 0x0F, bool id3 = true);
  // A PES of `payload` on `pid` (stream id 0xC0 for audio, 0xBD for metadata) with its
  // PTS, split over packets, the last one stuffed by its adaptation field. `lengthDelta`
  // makes the PES_packet_length lie by that much; `zeroLength` writes 0 (unbounded).
  TsSegment& pes(int pid, std::string_view payload, std::optional<std::uint64_t> pts, int lengthDelta = 0,
                 bool zeroLength = false);
  // Raw bytes between packets (garbage, to lose the sync).
  TsSegment& raw(std::string_view bytes);
  // Skips the next continuity counter of `pid` (a packet lost).
  TsSegment& skipCounter(int pid);
  const std::string& bytes() const { return bytes_; }

 private:
  void packet(int pid, bool start, std::string_view payload);
  std::string bytes_;
  unsigned counters_[0x2000] = {};
};

// ---- fMP4

// A box of `type` and `body`; `large` writes its size in 64 bits (size field 1).
std::string box(std::string_view type, std::string_view body, bool large = false);
// A full box: version, flags (24 bits), then `body`.
std::string fullBox(std::string_view type, unsigned version, std::uint32_t flags, std::string_view body);
std::string be32(std::uint32_t v);
std::string be64(std::uint64_t v);
// An init segment of one AAC track (`trackId`, `timescale`) whose esds holds `config`
// (the AudioSpecificConfig bytes); `entry` names its sample entry ("mp4a", "enca").
std::string initSegment(std::uint32_t trackId, std::uint32_t timescale, std::string_view config,
                        std::string_view entry = "mp4a");
// A moof with one traf for `trackId` (tfhd with default-base-is-moof, tfdt of `time`)
// and one trun of sample sizes and durations, its data offset pointing at the body of
// the mdat that follows; then that mdat with `samples` joined.
std::string fragment(std::uint32_t trackId, std::uint64_t time, const std::vector<std::string>& samples,
                     std::uint32_t duration = 1024);

}  // namespace testsupport

#include "stream/hls/audioframes.h"

namespace testsupport {

// A visitor that keeps everything it is given: the frames joined and one by one with
// their timestamps, and the tags.
struct CollectingVisitor : hls::SegmentVisitor {
  std::string audio;
  std::vector<std::string> frames;
  std::vector<std::optional<std::uint64_t>> times;
  std::vector<std::string> tags;
  std::vector<std::optional<std::uint64_t>> tagTimes;
  void onAudioFrame(const hls::AudioFrame& f) override {
    frames.emplace_back(f.bytes.begin(), f.bytes.end());
    audio += frames.back();
    times.push_back(f.timestamp);
  }
  void onTimedTag(const hls::TimedTag& t) override {
    tags.emplace_back(t.id3.begin(), t.id3.end());
    tagTimes.push_back(t.timestamp);
  }
};

}  // namespace testsupport
