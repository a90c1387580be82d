// Where the POSIX program looks for its TLS module: beside itself, in the install's
// module folder relative to itself, and in the folder fixed when it was built.
#include "platform/platform_tls.h"

// Where the install puts the module relative to the installed executable, and the
// absolute folder of the install the build was configured for (CMakeLists.txt).
#if !defined(TUNRO_TLS_MODULE_RELATIVE) || !defined(TUNRO_TLS_MODULE_DIR)
#error "the build names the TLS module's folders"
#endif

namespace platform {

const char kTlsModuleName[] = "tunro-tls.so";

std::vector<std::string> tlsModulePaths(const std::optional<std::string>& executableFolder) {
  std::vector<std::string> paths;
  if (executableFolder) {
    paths.push_back(*executableFolder + "/" + kTlsModuleName);
    paths.push_back(*executableFolder + "/" TUNRO_TLS_MODULE_RELATIVE "/" + kTlsModuleName);
  }
  paths.push_back(std::string(TUNRO_TLS_MODULE_DIR "/") + kTlsModuleName);
  return paths;
}

}  // namespace platform
