#include "tests/support/station_process.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

#include "platform/platform_net.h"

namespace testsupport {

bool haveIpv6Loopback() {
  int port = 0;
  return platform::listenOnLoopback(platform::Family::IPv6, port).valid();
}

void waitUntilAccepting(Process& process, int port, const std::string& name) {
  using namespace std::chrono_literals;
  const auto accepts = [port] {
    const platform::Socket socket = platform::tcpSocket();
    const auto addresses = platform::resolve("127.0.0.1", static_cast<std::uint16_t>(port), 1s);
    return !addresses.empty() && platform::connectWithin(socket, addresses.front(), 1s);
  };
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!accepts()) {
    if (!process.running() || std::chrono::steady_clock::now() > end)
      throw std::runtime_error(name + " did not start: " + process.stderrText() + process.stdoutText());
    std::this_thread::sleep_for(50ms);
  }
}

int pickServerPort() {
  // The first port that the system gives for port 0 (Linux's default: 32768).
  int first = 32768;
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  range >> first;
  constexpr int kLowest = 10000;
  if (first <= kLowest + 1000) return platform::pickFreeLoopbackPort();  // no room below it
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> below(kLowest, first - 1);
  for (int attempt = 0; attempt < 50; ++attempt) {
    int port = below(random);
    if (platform::listenOnLoopback(platform::Family::IPv4, port).valid()) return port;
  }
  return 0;
}

namespace {

std::optional<ScratchDir> ownDirFor(const std::string& dir) {
  std::optional<ScratchDir> own;
  if (dir.empty()) own.emplace("station");
  return own;
}

std::vector<std::string> stationArgs(const std::string& requests,
                                     const std::vector<std::string>& args) {
  // The time limit keeps a forgotten station from outliving the test run; --fast
  // because tests read as fast as they can.
  std::vector<std::string> all{"--port", "0", "--requests", requests, "--timeout", "120", "--fast"};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

ProcessOptions outputIn(const std::string& dir) {
  ProcessOptions options;
  options.outputDir = dir;
  return options;
}

}  // namespace

StationProcess::StationProcess(const std::vector<std::string>& args, const std::string& dir)
    : StationProcess(ownDirFor(dir), dir, args) {}

StationProcess::StationProcess(std::optional<ScratchDir> own, const std::string& dir,
                               const std::vector<std::string>& args)
    : ownDir_(std::move(own)),
      requestsPath_((ownDir_ ? ownDir_->path() : dir) + "/requests.txt"),
      process_(STATION_BIN, stationArgs(requestsPath_, args),
               outputIn(ownDir_ ? ownDir_->path() : dir)) {
  tls_ = std::find(args.begin(), args.end(), "--tls-cert") != args.end();
  ipv6_ = std::find(args.begin(), args.end(), "--ipv6") != args.end();
  if (!process_.waitForStdout("\n", std::chrono::seconds(20))) {
    throw std::runtime_error("the station did not start: " + process_.stderrText());
  }
  std::string out = process_.stdoutText();
  const std::string prefix = "PORT ";
  auto end = out.find('\n');
  if (out.compare(0, prefix.size(), prefix) != 0 ||
      std::from_chars(out.data() + prefix.size(), out.data() + end, port_).ec != std::errc() ||
      port_ <= 0) {
    throw std::runtime_error("unexpected first line from the station: " + out.substr(0, end));
  }
}

std::string StationProcess::url(const std::string& mount) const {
  return urlFor(ipv6_ ? "[::1]" : "127.0.0.1", mount);
}

std::string StationProcess::urlFor(const std::string& host, const std::string& mount) const {
  return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_) + mount;
}

}  // namespace testsupport
