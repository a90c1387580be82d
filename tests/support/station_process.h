// The local test station (tunro-station) run by a test: started on a free port of
// 127.0.0.1 with the test's options, always with a time limit of its own, and killed
// at the latest when the test ends.
#pragma once

#include "tests/support/subprocess.h"

#include <chrono>
#include <string>
#include <vector>

namespace testsupport {

// Whether a socket can be bound to the IPv6 loopback [::1] on this machine.
bool haveIpv6Loopback();

// A free TCP port of 127.0.0.1 for a server that cannot bind port 0 and say which port it
// got, as the station does (Icecast, tinyproxy): picked at random below the system's
// range of ports for port 0 (net.ipv4.ip_local_port_range), so that no server of another
// test that binds port 0 can take it between the pick and the server's start. 0 when
// none was found.
int pickServerPort();

// Waits until a server started as `process` accepts connections on port `port` of
// 127.0.0.1 (at most 20 s); throws std::runtime_error naming `name` and holding its
// output when it ends or does not come up in time.
void waitUntilAccepting(Process& process, int port, const std::string& name);

class StationProcess {
 public:
  // Starts STATION_BIN with "--port 0 --requests FILE --timeout 120 --fast" followed by
  // `args` (a later --timeout or --rate in `args` wins), and waits for its "PORT n" line.
  // The requests file and the output files go to `dir` (a scratch folder of its own when
  // empty). Throws std::runtime_error when the station does not come up within 20 s
  // (the message holds its stderr).
  explicit StationProcess(const std::vector<std::string>& args = {}, const std::string& dir = "");

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" + mount, e.g. url("/stream"); "https://" when the station
  // speaks TLS (--tls-cert), "[::1]" when it listens on IPv6 (--ipv6).
  std::string url(const std::string& mount = "/stream") const;
  // The same with another host name, e.g. "localhost" for the certificate check.
  std::string urlFor(const std::string& host, const std::string& mount = "/stream") const;
  // The file to which the station appends every request it receives, verbatim.
  const std::string& requestsPath() const { return requestsPath_; }
  // Its content so far.
  std::string requests() const { return readFile(requestsPath_); }
  // The station's per-connection log lines so far.
  std::string log() const { return process_.stderrText(); }

  // Waits for the station to end by itself (--connections, --total or its time limit).
  std::optional<ExitStatus> waitFor(std::chrono::milliseconds timeout) {
    return process_.waitFor(timeout);
  }
  Process& process() { return process_; }

 private:
  StationProcess(std::optional<ScratchDir> own, const std::string& dir,
                 const std::vector<std::string>& args);

  std::optional<ScratchDir> ownDir_;
  std::string requestsPath_;
  Process process_;
  int port_ = 0;
  bool tls_ = false;
  bool ipv6_ = false;
};

}  // namespace testsupport
