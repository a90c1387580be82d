// MP3 audio for tests, made by Debian's lame from generated tones and silences, and
// read back by Debian's mpg123: audio whose quiet stretches a test knows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

inline constexpr int kMp3Rate = 44100;  // samples a second (mono)

// A stretch of the audio: a 440 Hz sine of `amplitude` (full scale 1), or silence at 0.
struct AudioPiece {
  double seconds;
  double amplitude;
};

// The MP3 of the pieces in turn: MPEG-1 layer III, 44.1 kHz mono, 128 kbit/s CBR (16000
// bytes a second, frames of 1152 samples, 417 or 418 bytes), with no tag and no info
// frame, so that its bytes are frames only. Throws std::runtime_error when lame fails.
std::string makeMp3(const std::vector<AudioPiece>& pieces);

// The same at a variable bitrate (lame -V 2), still with no tag and no info frame: its
// frames take several bitrates.
std::string makeVbrMp3(const std::vector<AudioPiece>& pieces);

// The 16-bit samples that mpg123 decodes from `mp3` (written to `path` for it); a test
// failure when it cannot.
std::vector<std::int16_t> decodeMp3(std::string_view mp3, const std::string& path);

// The mean square (full scale 1) of samples [from, to) of `pcm`, cut to its size.
double meanSquare(const std::vector<std::int16_t>& pcm, std::size_t from, std::size_t to);

}  // namespace testsupport
