// A real HTTP proxy for the tests: Debian's tinyproxy, started on a free port of
// 127.0.0.1 with a configuration of its own in a scratch folder (Basic authentication
// when asked for), forwarding plain requests and opening CONNECT tunnels to any port.
// It never outlives the test: the destructor kills it, and it runs under `timeout`, so
// it ends after its lifetime even when the test process dies.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "tests/support/subprocess.h"

namespace testsupport {

// Where Debian installs tinyproxy (package tinyproxy-bin).
inline constexpr const char* kTinyproxyBinary = "/usr/bin/tinyproxy";

struct TinyproxyOptions {
  std::optional<std::string> user;  // with `password`: BasicAuth (letters and digits only)
  std::string password;
  std::chrono::seconds lifetime = std::chrono::seconds(300);
};

class Tinyproxy {
 public:
  // Starts it and waits until it accepts connections (at most 20 s); throws
  // std::runtime_error when it does not come up (the message holds its output).
  explicit Tinyproxy(const TinyproxyOptions& options = {});
  Tinyproxy(const Tinyproxy&) = delete;
  Tinyproxy& operator=(const Tinyproxy&) = delete;

  // True when the binary is installed (tests skip otherwise).
  static bool available();

  int port() const { return port_; }
  // "http://127.0.0.1:PORT", or with "USER:PASSWORD@" in front of the host.
  std::string url() const;
  std::string url(const std::string& user, const std::string& password) const;
  // Its log so far: one "Request (file descriptor N): LINE" for every request line it took.
  std::string log() const { return readFile(dir_.file("tinyproxy.log")); }

 private:
  ScratchDir dir_{"tinyproxy"};
  int port_ = 0;
  std::optional<Process> process_;
};

}  // namespace testsupport
