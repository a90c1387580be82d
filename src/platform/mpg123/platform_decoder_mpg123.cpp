// The MP3 decoder module (tunro-mpg123.so): the loudness of MPEG audio frames through
// libmpg123, behind the table of platform_decoder_module.h. Each call decodes its frames
// with a decoder of its own, fed from memory, in 16-bit samples. No C++ runtime is used
// (the module is built without exceptions), so it needs libmpg123 and the C library only.
#include <mpg123.h>

#include <cstdio>
#include <cstring>

#include "platform/platform_decoder_module.h"

namespace {

struct Handle {
  mpg123_handle* mh = nullptr;
  ~Handle() {
    if (mh != nullptr) mpg123_delete(mh);
  }
};

// The mean square of `bytes` bytes of 16-bit samples, full scale 1.
double meanSquare(const unsigned char* audio, std::size_t bytes) {
  const std::size_t samples = bytes / 2;
  if (samples == 0) return -1;
  double sum = 0;
  for (std::size_t i = 0; i < samples; ++i) {
    short sample;
    std::memcpy(&sample, audio + 2 * i, sizeof sample);
    sum += static_cast<double>(sample) * sample;
  }
  return sum / static_cast<double>(samples) / (32768.0 * 32768.0);
}

int frameLevels(const unsigned char* data, std::size_t size, double* levels, std::size_t count, char* reason,
                std::size_t reasonSize) {
  for (std::size_t i = 0; i < count; ++i) levels[i] = -1;
  int error = MPG123_OK;
  Handle h;
  h.mh = mpg123_new(nullptr, &error);
  if (h.mh == nullptr) {
    std::snprintf(reason, reasonSize, "mpg123: %s", mpg123_plain_strerror(error));
    return -1;
  }
  // Frame i of the output is frame i of the input: no resync past damage, no info frame
  // taken for a tag, no samples trimmed for gapless playback; and nothing printed.
  mpg123_param(h.mh, MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_NO_RESYNC | MPG123_IGNORE_INFOFRAME, 0);
  mpg123_param(h.mh, MPG123_REMOVE_FLAGS, MPG123_GAPLESS, 0);
  mpg123_format_none(h.mh);
  const long* rates = nullptr;
  std::size_t rateCount = 0;
  mpg123_rates(&rates, &rateCount);
  for (std::size_t i = 0; i < rateCount; ++i)
    mpg123_format(h.mh, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
  if (mpg123_open_feed(h.mh) != MPG123_OK || mpg123_feed(h.mh, data, size) != MPG123_OK) {
    std::snprintf(reason, reasonSize, "mpg123: %s", mpg123_strerror(h.mh));
    return -1;
  }
  for (;;) {
    off_t number = 0;
    unsigned char* audio = nullptr;
    std::size_t bytes = 0;
    const int result = mpg123_decode_frame(h.mh, &number, &audio, &bytes);
    if (result == MPG123_NEW_FORMAT) continue;
    if (result != MPG123_OK) break;  // the end of the frames, or damage: the rest stays unknown
    if (number >= 0 && static_cast<std::size_t>(number) < count) levels[number] = meanSquare(audio, bytes);
  }
  return 0;
}

const TunroMp3Interface kInterface = {kTunroMp3InterfaceVersion, frameLevels};

}  // namespace

extern "C" __attribute__((visibility("default"))) const TunroMp3Interface* tunro_mp3_interface() {
  return &kInterface;
}
