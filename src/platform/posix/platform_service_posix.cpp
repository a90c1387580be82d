// POSIX side of the service interface: the systemd unit runs a station as a service and
// the journal takes its log, both from outside the program, so there is nothing to do
// here and every call says where to look instead.
#include "platform/platform_service.h"

namespace platform {

namespace {
constexpr const char* kNoServices =
    "Windows services exist on Windows only; on Linux the systemd unit tunro@NAME records a station as a "
    "service (see tunro(1))";
}  // namespace

bool openEventLog(const std::string&, std::string& why) {
  why = "this system has no Windows Event Log (under systemd the journal takes the log: logfile = \"-\")";
  return false;
}

void reportEvent(int, std::string_view) {}

ServiceOutcome installService(const std::string& service, const std::string&, const std::string&) {
  return {false, "Cannot install the service `" + service + "': " + kNoServices + ".\n"};
}

ServiceOutcome removeService(const std::string& service) {
  return {false, "Cannot remove the service `" + service + "': " + kNoServices + ".\n"};
}

std::optional<int> runService(const std::string&, const std::string&, const std::string&, const std::function<int()>&,
                              std::string& why) {
  why = kNoServices;
  return std::nullopt;
}

bool runningAsService() { return false; }

void serviceRunning() {}

}  // namespace platform
