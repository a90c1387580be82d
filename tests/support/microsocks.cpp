// The microsocks harness of the tests.
#include "tests/support/microsocks.h"

#include <unistd.h>

#include <stdexcept>

#include "tests/support/station_process.h"

namespace testsupport {

bool Microsocks::available() { return ::access(kMicrosocksBinary, X_OK) == 0; }

Microsocks::Microsocks(const MicrosocksOptions& options) {
  // It cannot bind port 0 and tell the port it got: a port below the system's range.
  port_ = pickServerPort();
  if (port_ == 0) throw std::runtime_error("no free port for microsocks");
  std::vector<std::string> args = {std::to_string(options.lifetime.count()), kMicrosocksBinary, "-i", "127.0.0.1",
                                   "-p", std::to_string(port_)};
  if (options.user) args.insert(args.end(), {"-u", *options.user, "-P", options.password});
  process_.emplace("timeout", args);
  waitUntilAccepting(*process_, port_, "microsocks");
}

std::string Microsocks::url(const std::string& scheme) const {
  return scheme + "://127.0.0.1:" + std::to_string(port_);
}

std::string Microsocks::url(const std::string& scheme, const std::string& user, const std::string& password) const {
  return scheme + "://" + user + ":" + password + "@127.0.0.1:" + std::to_string(port_);
}

}  // namespace testsupport
