// The MP3 decoder through its module: finding it, loading it, and measuring frames.
#include <unistd.h>

#include <cerrno>

#include "platform/platform_decoder.h"
#include "platform/platform_decoder_module.h"
#include "platform/platform_tls.h"

namespace platform {

namespace {

// Room for one reason line from the module.
constexpr std::size_t kReasonSize = 512;

// A failure other than ENOENT, such as a folder that may not be searched, still counts as present,
// so load() tries the file and reports why it would not open.
bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0 || errno != ENOENT; }

// Cuts at the last slash: "/opt/a/x.so" gives "/opt/a". A path without a slash comes back whole,
// since rfind then gives npos.
std::string folderOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

// The folders looked in, for a message.
std::string foldersOf(const std::vector<std::string>& paths) {
  std::string folders;
  for (const std::string& path : paths) folders += (folders.empty() ? "" : ", ") + folderOf(path);
  return folders;
}

}  // namespace

std::vector<std::string> mp3ModulePaths(const std::optional<std::string>& executableFolder) {
  std::vector<std::string> paths;
  // Keeps the order of the TLS paths and swaps only the file name, so both modules are looked for
  // in the same folders.
  for (const std::string& tls : tlsModulePaths(executableFolder))
    paths.push_back(folderOf(tls) + "/" + kMp3ModuleName);
  return paths;
}

bool mp3DecoderAvailable(std::string& reason) {
  const std::vector<std::string> paths = mp3ModulePaths(executableFolder());
  for (const std::string& path : paths)
    if (exists(path)) return true;
  reason = std::string("no ") + kMp3ModuleName + " in " + foldersOf(paths);
  return false;
}

std::optional<Mp3Decoder> Mp3Decoder::loadFrom(const std::string& path, std::string& error) {
  std::optional<Module> module = Module::load(path, error);
  if (!module) return std::nullopt;
  void* entry = module->symbol(kTunroMp3EntryName, error);
  if (entry == nullptr) return std::nullopt;
  const TunroMp3Interface* api = reinterpret_cast<TunroMp3Entry>(entry)();
  if (api == nullptr) {
    error = path + ": no interface table";
    return std::nullopt;
  }
  // The version is compared before any function pointer of the table is used, because another
  // version may give those pointers other arguments.
  if (api->version != kTunroMp3InterfaceVersion) {
    error = path + ": interface version " + std::to_string(api->version) + ", expected " +
            std::to_string(kTunroMp3InterfaceVersion);
    return std::nullopt;
  }
  // The table lies in the module, so the module moves into the decoder with it and stays loaded as
  // long as api_ is used.
  return Mp3Decoder(std::move(*module), *api);
}

std::optional<Mp3Decoder> Mp3Decoder::load(std::string& error) {
  const std::vector<std::string> paths = mp3ModulePaths(executableFolder());
  std::string reasons;
  for (const std::string& path : paths) {
    if (!exists(path)) continue;
    std::string reason;
    // A module that fails does not end the search; its reason reaches `error` only if no later
    // path loads.
    if (std::optional<Mp3Decoder> decoder = loadFrom(path, reason)) return decoder;
    reasons += (reasons.empty() ? "" : "; ") + reason;
  }
  error = "cannot load the MP3 decoder: " +
          (reasons.empty() ? std::string("no ") + kMp3ModuleName + " in " + foldersOf(paths) : reasons);
  return std::nullopt;
}

std::optional<std::vector<double>> Mp3Decoder::frameLevels(std::span<const unsigned char> frames, std::size_t count,
                                                           std::string& error) const {
  // Starting at -1 makes a frame the module leaves unwritten read as one without samples, not as
  // silence (0).
  std::vector<double> levels(count, -1.0);
  char reason[kReasonSize] = "";
  if (api_->frameLevels(frames.data(), frames.size(), levels.data(), count, reason, sizeof reason) != 0) {
    error = reason;
    return std::nullopt;
  }
  return levels;
}

}  // namespace platform
