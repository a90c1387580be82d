// MP3 test audio through lame and mpg123.
#include "tests/support/mp3_audio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <stdexcept>

#include "tests/support/subprocess.h"

namespace testsupport {

namespace {

// Samples are counted in `n` across the pieces, silences included, so the sine keeps its phase
// from one piece to the next and a joint between equal amplitudes has no jump.
std::string encode(const std::vector<AudioPiece>& pieces, const std::vector<std::string>& rate) {
  std::string pcm;
  std::size_t n = 0;
  for (const AudioPiece& piece : pieces) {
    // The fraction of a sample is dropped for each piece: 0.5 s gives 22050 samples.
    const auto count = static_cast<std::size_t>(piece.seconds * kMp3Rate);
    for (std::size_t i = 0; i < count; ++i, ++n) {
      const double value = piece.amplitude * std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(n) / kMp3Rate);
      // Scaling by 32767 keeps amplitude 1 within 16 bits; a larger amplitude would not fit.
      const auto sample = static_cast<std::int16_t>(std::lround(value * 32767));
      char bytes[2];
      std::memcpy(bytes, &sample, 2);  // little-endian on the machines the tests run on
      pcm.append(bytes, 2);
    }
  }
  ScratchDir dir("mp3");
  writeFile(dir.file("in.raw"), pcm);
  // Raw PCM has no header, so these options must match `kMp3Rate` and the sample format written
  // above.
  std::vector<std::string> args = {"-r", "-s", "44.1", "--bitwidth", "16", "--signed", "--little-endian", "-m", "m"};
  args.insert(args.end(), rate.begin(), rate.end());
  // `-t` keeps lame from writing its info frame, which would break the promise of audio frames
  // only.
  args.insert(args.end(), {"-t", "--quiet", dir.file("in.raw"), dir.file("out.mp3")});
  const RunResult lame = runProcess("lame", args);
  if (!lame.status.exitedWith(0))
    throw std::runtime_error("lame failed (" + lame.status.describe() + "): " + lame.err);
  return readFile(dir.file("out.mp3"));
}

}  // namespace

std::string makeMp3(const std::vector<AudioPiece>& pieces) { return encode(pieces, {"-b", "128", "--cbr"}); }

std::string makeVbrMp3(const std::vector<AudioPiece>& pieces) { return encode(pieces, {"-V", "2"}); }

std::vector<std::int16_t> decodeMp3(std::string_view mp3, const std::string& path) {
  writeFile(path, mp3);
  const RunResult run = runProcess("mpg123", {"-q", "-s", path});
  // A failed expectation does not return: the caller still gets the samples decoded so far.
  EXPECT_TRUE(run.status.exitedWith(0)) << run.status.describe() << " " << run.err;
  std::vector<std::int16_t> pcm(run.out.size() / 2);
  std::memcpy(pcm.data(), run.out.data(), pcm.size() * 2);
  return pcm;
}

double meanSquare(const std::vector<std::int16_t>& pcm, std::size_t from, std::size_t to) {
  to = std::min(to, pcm.size());
  // An empty range, or one past the end, counts as silence and never divides by zero.
  if (from >= to) return 0;
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(pcm[i]) * pcm[i];
  // A sine of amplitude 0.5 comes to about 0.125, half its amplitude squared.
  return sum / static_cast<double>(to - from) / (32768.0 * 32768.0);
}

}  // namespace testsupport
