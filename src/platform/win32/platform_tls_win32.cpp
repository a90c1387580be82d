// Where the Windows program looks for its TLS module: beside itself only, where the zip
// and the build put it (there is no install folder of modules on Windows).
#include "platform/platform_tls.h"

namespace platform {

const char kTlsModuleName[] = "tunro-tls.dll";

std::vector<std::string> tlsModulePaths(const std::optional<std::string>& executableFolder) {
  if (!executableFolder) return {};
  return {*executableFolder + "\\" + kTlsModuleName};
}

}  // namespace platform
