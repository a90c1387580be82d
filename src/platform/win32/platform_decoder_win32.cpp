// Windows has no MP3 decoder module (there is no libmpg123 for it here): the silence
// search of song cuts is refused at start-up, and no module is ever looked for.
#include "platform/platform_decoder.h"

namespace platform {

namespace {

constexpr char kNoDecoder[] = "Windows has no libmpg123";

}  // namespace

std::vector<std::string> mp3ModulePaths(const std::optional<std::string>&) { return {}; }

bool mp3DecoderAvailable(std::string& reason) {
  reason = kNoDecoder;
  return false;
}

std::optional<Mp3Decoder> Mp3Decoder::loadFrom(const std::string& path, std::string& error) {
  error = path + ": " + kNoDecoder;
  return std::nullopt;
}

std::optional<Mp3Decoder> Mp3Decoder::load(std::string& error) {
  error = std::string("cannot load the MP3 decoder: ") + kNoDecoder;
  return std::nullopt;
}

std::optional<std::vector<double>> Mp3Decoder::frameLevels(std::span<const unsigned char>, std::size_t,
                                                           std::string& error) const {
  // No decoder is ever loaded here (loadFrom refuses every module).
  error = kNoDecoder;
  return std::nullopt;
}

}  // namespace platform
