// The frame that tells players the length of an MP3 file: an Info frame (constant
// bitrate) or a Xing frame (variable bitrate, with its seek table), put before the first
// audio frame of a finished song so that players and taggers show its length from the
// frame count, and seek in it. Pure functions over bytes: the frames of the audio are
// found as they come (MpegFrameScanner), gathered (MpegFrameIndex), and the frame is built
// from them (xingFrame). The file around it is the caller's to write.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// What the frames of a stretch of MPEG audio are, in order: their count and bytes, the
// header of the first one, whether all of them have the same bitrate, and the offsets
// of a sample of them for the seek table (every `step`-th frame; the sample is kept
// small however long the audio, the step doubling as needed).
class MpegFrameIndex {
 public:
  // One frame that starts at `offset` (from the start of the audio) and is `length`
  // bytes long, its header at `header` (4 bytes). Frames are given in order.
  void add(std::uint64_t offset, std::size_t length, std::span<const unsigned char> header);

  std::uint64_t count() const { return count_; }
  // Where the last frame ends, from the start of the audio; 0 without frames.
  std::uint64_t end() const { return end_; }
  const std::array<unsigned char, 4>& first() const { return first_; }
  bool sameBitrate() const { return sameBitrate_; }
  // The offset of the frame of index `frame` (below count()), or of the nearest one
  // before it that the sample holds.
  std::uint64_t offsetNear(std::uint64_t frame) const;

 private:
  static constexpr std::size_t kMostSamples = 4096;
  std::uint64_t count_ = 0;
  std::uint64_t end_ = 0;
  std::array<unsigned char, 4> first_{};
  bool sameBitrate_ = true;
  std::uint64_t step_ = 1;
  std::vector<std::uint64_t> samples_;  // the offsets of frames 0, step, 2 step, ...
};

// Finds the MPEG audio frames of a stretch of audio fed to it in pieces, as a decoder
// finds them: from the first header that the next one confirms (frames.h), frame after
// frame; bytes that start no frame (a frame cut off by a reconnection, a part before the
// first frame) are passed over until the next confirmed header. Only frames of the first
// frame's version, layer, sample rate and channel mode are counted. Holds no more than a
// few frames of the audio.
class MpegFrameScanner {
 public:
  void feed(std::span<const unsigned char> bytes);
  // No more audio comes: a last frame cut short is no frame.
  void finish();
  const MpegFrameIndex& frames() const { return index_; }

 private:
  void scan(bool final);
  std::vector<unsigned char> pending_;  // bytes from offset `at_` on, not yet taken
  std::uint64_t at_ = 0;
  bool found_ = false;                  // the first frame was found
  MpegFrameIndex index_;
};

// The Info frame (every frame of one bitrate) or Xing frame (else, with its seek table of
// 100 offsets) for `frames`, to go just before their audio: a Layer III frame of the
// first frame's version, sample rate and channel mode, without CRC, of the first frame's
// bitrate (Info) or the smallest one that holds the fields (Xing), with the frame count
// and the byte count of the whole (the new frame included; left out past 4 GiB). Empty
// when there are no frames or they are not Layer III (Xing frames exist for Layer III
// only).
std::vector<unsigned char> xingFrame(const MpegFrameIndex& frames);

// The bytes of the ID3v2 tag at the start of `bytes` (its header, frames and footer):
// the offset where the audio of a file starts. 0 when there is no tag (or too little to
// tell).
std::size_t id3v2Length(std::span<const unsigned char> bytes);
