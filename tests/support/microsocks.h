// A real SOCKS5 proxy for the tests: Debian's microsocks, started on a free port of
// 127.0.0.1 (with a user and a password when asked for). It never outlives the test: the
// destructor kills it, and it runs under `timeout`, so it ends after its lifetime even
// when the test process dies.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "tests/support/subprocess.h"

namespace testsupport {

// Where Debian installs microsocks (package microsocks).
inline constexpr const char* kMicrosocksBinary = "/usr/bin/microsocks";

struct MicrosocksOptions {
  std::optional<std::string> user;  // with `password`: RFC 1929 authentication required
  std::string password;
  std::chrono::seconds lifetime = std::chrono::seconds(300);
};

class Microsocks {
 public:
  // Starts it and waits until it accepts connections (at most 20 s); throws
  // std::runtime_error when it does not come up (the message holds its output).
  explicit Microsocks(const MicrosocksOptions& options = {});
  Microsocks(const Microsocks&) = delete;
  Microsocks& operator=(const Microsocks&) = delete;

  // True when the binary is installed (tests skip otherwise).
  static bool available();

  int port() const { return port_; }
  // "SCHEME://127.0.0.1:PORT", or with "USER:PASSWORD@" in front of the host.
  std::string url(const std::string& scheme) const;
  std::string url(const std::string& scheme, const std::string& user, const std::string& password) const;
  // Its output so far: one "client[N] ADDRESS: connected to HOST:PORT" for every tunnel
  // it opened, HOST as the request named it (a name, or an address).
  std::string log() const { return process_->stderrText() + process_->stdoutText(); }

 private:
  int port_ = 0;
  std::optional<Process> process_;
};

}  // namespace testsupport
