// The microsocks harness of the tests.
#include "tests/support/microsocks.h"

#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "platform/platform_net.h"
#include "tests/support/station_process.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

bool accepts(int port) {
  const platform::Socket socket = platform::tcpSocket();
  const auto addresses = platform::resolve("127.0.0.1", static_cast<std::uint16_t>(port), 1s);
  return !addresses.empty() && platform::connectWithin(socket, addresses.front(), 1s);
}

}  // namespace

bool Microsocks::available() { return ::access(kMicrosocksBinary, X_OK) == 0; }

Microsocks::Microsocks(const MicrosocksOptions& options) {
  // It cannot bind port 0 and tell the port it got: a port below the system's range.
  port_ = pickServerPort();
  if (port_ == 0) throw std::runtime_error("no free port for microsocks");
  std::vector<std::string> args = {std::to_string(options.lifetime.count()), kMicrosocksBinary, "-i", "127.0.0.1",
                                   "-p", std::to_string(port_)};
  if (options.user) args.insert(args.end(), {"-u", *options.user, "-P", options.password});
  process_.emplace("timeout", args);
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!accepts(port_)) {
    if (!process_->running() || std::chrono::steady_clock::now() > end)
      throw std::runtime_error("microsocks did not start: " + process_->stderrText() + process_->stdoutText());
    std::this_thread::sleep_for(50ms);
  }
}

std::string Microsocks::url(const std::string& scheme) const {
  return scheme + "://127.0.0.1:" + std::to_string(port_);
}

std::string Microsocks::url(const std::string& scheme, const std::string& user, const std::string& password) const {
  return scheme + "://" + user + ":" + password + "@127.0.0.1:" + std::to_string(port_);
}

}  // namespace testsupport
