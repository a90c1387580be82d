// The platform's MP3 decoder, for the silence search of song cuts (splitsilence): how
// loud each frame of a run of MPEG audio frames is. Where the platform has one, it is a
// module of its own (on POSIX tunro-mpg123.so over libmpg123, platform_decoder_module.h),
// loaded only when a cut first searches, so that a process that never searches never
// maps the decoder.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/platform.h"

struct TunroMp3Interface;

namespace platform {

// The decoder module's file name, looked for in the folders of the TLS module
// (tlsModulePaths, platform_tls.h), in that order.
inline constexpr char kMp3ModuleName[] = "tunro-mpg123.so";
std::vector<std::string> mp3ModulePaths(const std::optional<std::string>& executableFolder);

// True when the platform has a decoder for this process: a module file in one of
// mp3ModulePaths (not loaded here). Else false, with one line in `reason` ("no
// tunro-mpg123.so in FOLDERS", or that the platform has none).
bool mp3DecoderAvailable(std::string& reason);

// A loaded decoder module. Move-only; the destructor unloads it.
class Mp3Decoder {
 public:
  // Loads the module at `path` and checks its interface version. None on failure, with
  // one line in `error` (the system's reason, a missing entry function or another
  // interface version).
  static std::optional<Mp3Decoder> loadFrom(const std::string& path, std::string& error);
  // The first of mp3ModulePaths that loads; none when none does, with the reason of each
  // module found, or the folders looked in.
  static std::optional<Mp3Decoder> load(std::string& error);

  // The mean square of each frame's samples (0 silence, full scale 1; -1 for a frame
  // that gave none) for the `count` frames of `frames`, consecutive MPEG audio frames
  // from a header on. None when no decoder could be made, with the reason in `error`.
  std::optional<std::vector<double>> frameLevels(std::span<const unsigned char> frames, std::size_t count,
                                                 std::string& error) const;

 private:
  Mp3Decoder(Module module, const TunroMp3Interface& api) : module_(std::move(module)), api_(&api) {}
  Module module_;
  const TunroMp3Interface* api_;
};

}  // namespace platform
