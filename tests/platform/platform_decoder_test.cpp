#include "platform/platform_decoder.h"

#include <gtest/gtest.h>

#include "platform/platform_decoder_module.h"
#include "recording/splitcut.h"
#include "tests/support/mp3_audio.h"
#include "tests/support/subprocess.h"

namespace {

std::span<const unsigned char> bytesOf(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// The module is taken only with its entry function and this interface version; every
// refusal says why, in one line. It lies in the TLS module's folders.
TEST(Mp3Decoder, LoadsOnlyAModuleOfThisInterface) {
  struct Case {
    std::string path;
    std::string reason;  // a part of the error line
  };
  const Case cases[] = {
      {"/nonexistent/tunro-mpg123.so", "/nonexistent/tunro-mpg123.so: cannot open shared object file"},
      {TUNRO_TLS_MODULE, "undefined symbol: tunro_mp3_interface"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string error;
    EXPECT_FALSE(platform::Mp3Decoder::loadFrom(c.path, error).has_value());
    EXPECT_NE(std::string::npos, error.find(c.reason)) << error;
    EXPECT_EQ(std::string::npos, error.find('\n')) << error;
  }
  std::string error;
  EXPECT_TRUE(platform::Mp3Decoder::loadFrom(TUNRO_MP3_MODULE, error).has_value()) << error;
  EXPECT_TRUE(platform::Mp3Decoder::load(error).has_value()) << error;  // beside the test, as beside the program
  EXPECT_TRUE(platform::mp3DecoderAvailable(error)) << error;

  const auto paths = platform::mp3ModulePaths(std::string("/opt/t/bin"));
  ASSERT_EQ(3u, paths.size());
  EXPECT_EQ("/opt/t/bin/tunro-mpg123.so", paths[0]);
  EXPECT_EQ(0u, paths[1].rfind("/opt/t/bin/../", 0)) << paths[1];
  EXPECT_EQ(std::string(TUNRO_TLS_MODULE_INSTALLED).substr(0, std::string(TUNRO_TLS_MODULE_INSTALLED).rfind('/')) +
                "/tunro-mpg123.so",
            paths[2]);
}

// A second of a 440 Hz tone at half scale (mean square 0.125; lame's filters take a
// tenth of it), a second of silence, and the tone again: each frame's level, frame by
// frame, from lame's MP3 of it.
TEST(Mp3Decoder, MeasuresEachFrame) {
  const std::string mp3 = testsupport::makeMp3({{1, 0.5}, {1, 0}, {1, 0.5}});
  const std::vector<HeldFrame> frames = heldFrames(FrameKind::Mpeg, bytesOf(mp3));
  ASSERT_GE(frames.size(), 114u);  // 3 s of frames of 1152 samples
  EXPECT_EQ(0u, frames.front().at);
  std::string error;
  const std::optional<platform::Mp3Decoder> decoder = platform::Mp3Decoder::loadFrom(TUNRO_MP3_MODULE, error);
  ASSERT_TRUE(decoder) << error;
  const std::optional<std::vector<double>> levels = decoder->frameLevels(bytesOf(mp3), frames.size(), error);
  ASSERT_TRUE(levels) << error;
  ASSERT_EQ(frames.size(), levels->size());
  // Frame k holds samples [1152 k, 1152 k + 1152) of the decoder's output, which lame
  // delays by less than a frame.
  const auto tone = [&](std::size_t k) { return (*levels)[k] > 0.1 && (*levels)[k] < 0.13; };
  for (std::size_t k = 2; k < 36; ++k) EXPECT_TRUE(tone(k)) << k << ": " << (*levels)[k];
  for (std::size_t k = 41; k < 74; ++k) EXPECT_DOUBLE_EQ(0, (*levels)[k]) << k;
  for (std::size_t k = 79; k < 112; ++k) EXPECT_TRUE(tone(k)) << k << ": " << (*levels)[k];
  // Bytes that hold no frame give no level.
  const std::string junk(4000, '\x11');
  const std::optional<std::vector<double>> none = decoder->frameLevels(bytesOf(junk), 3, error);
  ASSERT_TRUE(none) << error;
  EXPECT_EQ(std::vector<double>(3, -1.0), *none);
}

}  // namespace
