// The server connection, the stream request and the response reader.
#include "mynet.h"

#include <cerrno>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "debug.h"
#include "platform.h"
#include "stats.h"
#include "tool.h"
#include "version.h"

Connection server_socket;

namespace {

bool isRedirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  return true;
}

// Failure of getHeaders: the connection is not used again.
std::optional<std::string> failHeaders() {
  server_close();
  return std::nullopt;
}

}  // namespace

platform::WaitResult Connection::waitReadable(int seconds) {
  return platform::waitReadable(socket_.fd(), std::chrono::seconds(seconds));
}

ssize_t Connection::recv(void* buffer, std::size_t size) {
  if (!isOpen()) return -1;
  return platform::recv(socket_.fd(), buffer, size);
}

ssize_t Connection::recvWithin(void* buffer, std::size_t size, int seconds) {
  if (!isOpen()) return -1;
  const ssize_t n = platform::recvNow(socket_.fd(), buffer, size);
  if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return n;
  if (waitReadable(seconds) != platform::WaitResult::Ready) return kTimedOut;
  return platform::recv(socket_.fd(), buffer, size);
}

ssize_t Connection::send(const void* data, std::size_t size) {
  if (!isOpen()) return -1;
  return platform::sendAll(socket_.fd(), data, size);
}

int server_connect(const std::string& host, int port) {
  // The connection being replaced is never read again: close it rather than leak it.
  server_socket.close();
  _DEBUG(__LINE__, "mynet", 3, "Using POSIX sockets\n");
  _DEBUG(__LINE__, "mynet", 3, "Entring Server_connect\n");
  _DEBUG(__LINE__, "mynet", 3, "Servername: %s\n", host.c_str());
  _DEBUG(__LINE__, "mynet", 3, "Port: %d\n", port);
  const auto address = platform::resolveIPv4(host);
  if (!address) {
    _DEBUG(__LINE__, "mynet", 1, "Error with gethostbyname. exiting.\n");
    return -1;
  }
  platform::Socket socket = platform::tcpSocket();
  if (!socket.valid()) {
    _DEBUG(__LINE__, "mynet", 1, "Error creating shoutcast socket. Exiting.\n");
    return -2;
  }
  _DEBUG(__LINE__, "mynet", 3, "Socket Creation Sucessful.\n");
  _DEBUG(__LINE__, "mynet", 3, "Connection in progress...\n");
  if (!platform::connectWithin(socket, *address, static_cast<std::uint16_t>(port & 0xFFFF),
                               std::chrono::seconds(kWaitSeconds))) {
    // The socket closes here, as it goes out of scope.
    _DEBUG(__LINE__, "mynet", 1, "Remote host connection failed.\n");
    return -3;
  }
  _DEBUG(__LINE__, "mynet", 3, "Connected.\n");
  server_socket = Connection(std::move(socket));
  return server_socket.fd();
}

int server_close() {
  _DEBUG(__LINE__, "mynet", 3, "Closing server connection.\n");
  server_socket.close();
  _DEBUG(__LINE__, "mynet", 3, "Server connection closed.\n");
  return -1;
}

std::string buildRequest(const ServSettings& server, int metaFlag) {
  std::string request = "GET ";
  request += server.mp.empty() ? std::string("/") : server.mp;
  request += " HTTP/1.0\r\n";
  request += metaFlag != 0 ? "Icy-MetaData:1\r\n" : "Icy-MetaData:0\r\n";
  request += "User-Agent:";
  request += kVersion;
  request += "\r\n";
  // HTTP/1.0 does not require Host, but virtual-hosted servers answer 404 without it.
  request += "Host: " + server.host;
  if (server.port != 80) request += ":" + std::to_string(server.port);
  request += "\r\n\r\n";
  return request;
}

ssize_t sendHeaders(Connection& connection, const ServSettings& server, int metaFlag) {
  const std::string request = buildRequest(server, metaFlag);
  return connection.send(request.data(), request.size());
}

int getHTTPCode(std::string_view statusLine) {
  if (statusLine.size() > 256) return 0;
  const std::size_t first = statusLine.find(' ');
  if (first == std::string_view::npos) return 0;
  const std::string_view rest = statusLine.substr(first + 1);
  return icyDecimal(rest.substr(0, rest.find(' ')));
}

HeaderScanner::Step HeaderScanner::feed(char c) {
  if (inStatus_) {
    if (c == '\r') return Step::More;
    // A byte past the area ends the line too (and is dropped), as LF does.
    if (c == '\n' || status_.size() == kStatusArea) {
      inStatus_ = false;
      return Step::StatusDone;
    }
    status_ += c;
    return Step::More;
  }
  block_ += c;
  if (c == '\n') {
    if (lineEmpty_) return Step::Done;
    lineEmpty_ = true;
  } else if (c != '\r') {
    lineEmpty_ = false;
  }
  return block_.size() == kBlockArea ? Step::Done : Step::More;
}

std::optional<std::string> headerValue(std::string_view block, std::string_view name) {
  while (!block.empty()) {
    const std::size_t end = block.find('\n');
    std::string_view line = block.substr(0, end);
    block = end == std::string_view::npos ? std::string_view() : block.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !equalsIgnoreCase(line.substr(0, colon), name)) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return std::string(value);
  }
  return std::nullopt;
}

std::optional<ServSettings> resolveLocation(const ServSettings& current, std::string_view location) {
  if (location.empty()) return std::nullopt;
  std::string absolute;
  if (const std::size_t scheme = location.find("://"); scheme != std::string_view::npos) {
    // Only plain HTTP can be spoken here.
    if (!equalsIgnoreCase(location.substr(0, scheme), "http")) return std::nullopt;
    absolute = location;
  } else if (location.substr(0, 2) == "//") {
    absolute = "http:" + std::string(location);
  }
  if (!absolute.empty()) {
    const auto parsed = parseURL(absolute);
    if (!parsed || parsed->host.empty()) return std::nullopt;
    return *parsed;
  }
  ServSettings target = current;
  if (location.front() == '/') {
    target.mp = location;
  } else {
    // Relative to the folder of the current mount point, its query left out.
    const std::string path = current.mp.substr(0, current.mp.find('?'));
    const std::size_t slash = path.rfind('/');
    target.mp = (slash == std::string::npos ? std::string("/") : path.substr(0, slash + 1)) + std::string(location);
  }
  return target;
}

ServSettings& currentServer() {
  static ServSettings server;
  return server;
}

std::optional<std::string> getHeaders() {
  for (int hops = 0;; ++hops) {
    HeaderScanner scanner;
    // Every byte, the status line's too, is awaited for at most kWaitSeconds: a server
    // that stalls half-way through its answer is given up.
    bool statusDone = false;
    while (!statusDone) {
      if (server_socket.waitReadable(kWaitSeconds) != platform::WaitResult::Ready) {
        _DEBUG(__LINE__, "mynet", 1, "Erreur de connexion in getHeaders().\n");
        return failHeaders();
      }
      char c = 0;
      if (server_socket.recv(&c, 1) <= 0) break;
      statusDone = scanner.feed(c) == HeaderScanner::Step::StatusDone;
    }
    const int code = getHTTPCode(scanner.statusLine());
    if (code != 200 && !isRedirect(code)) {
      _DEBUG(__LINE__, "mynet", 1, "Unknown error code received: %d\n", code);
      return failHeaders();
    }
    for (bool done = false; !done;) {
      if (server_socket.waitReadable(kWaitSeconds) != platform::WaitResult::Ready) {
        _DEBUG(__LINE__, "mynet", 1, "Connection error in select (getHeaders).\n");
        return failHeaders();
      }
      char c = 0;
      if (server_socket.recv(&c, 1) != 1) {
        _DEBUG(__LINE__, "mynet", 1, "Error reading data in getHeaders()\n");
        return failHeaders();
      }
      done = scanner.feed(c) == HeaderScanner::Step::Done;
    }
    const std::string& block = scanner.block();
    if (!isRedirect(code)) {
      // An empty block would leave a connection nobody reads: close it.
      if (block.empty() || block.front() == '\0') return failHeaders();
      std::printf("\n\n%s\n\n", block.c_str());
      return block;
    }
    // Nothing of a redirect answer is stream: follow it on a new connection.
    const auto location = headerValue(block, "Location");
    if (!location) {
      _DEBUG(__LINE__, "mynet", 1, "Unknown error code received: %d\n", code);
      return failHeaders();
    }
    if (hops == kMaxRedirects) {
      _DEBUG(__LINE__, "mynet", 1, "Too many redirects (%d).\n", hops);
      return failHeaders();
    }
    const auto target = resolveLocation(currentServer(), *location);
    if (!target) {
      _DEBUG(__LINE__, "mynet", 1, "Cannot follow redirect to `%s'.\n", location->c_str());
      return failHeaders();
    }
    currentServer() = *target;
    _DEBUG(__LINE__, "mynet", 2, "Redirected to http://%s:%d%s\n", target->host.c_str(), target->port,
           target->mp.c_str());
    if (server_connect(target->host, target->port) < 0) return std::nullopt;
    if (sendHeaders(server_socket, *target, 1) <= 0) {
      _DEBUG(__LINE__, "mynet", 1, "Error sending headers: 0 byte sent.\n");
      return failHeaders();
    }
  }
}

std::unique_ptr<StreamInfo> readStreamInfo() {
  auto info = readicyheaders(getHeaders());
  // A refused record (e.g. a negative icy-metaint) leaves a connection nobody reads.
  if (!info && server_socket.isOpen()) server_close();
  return info;
}

int reconnect(int delay, int limit, int headerFlag, std::unique_ptr<StreamInfo>* record) {
  if (delay == 0) delay = 2;
  if (serversPool.empty()) {
    _DEBUG(__LINE__, "mynet", 1, "Error: not any server defined.\n");
    std::exit(1);
  }
  const ServSettings* settings = getSettings(serversPool, poolPosition);
  if (settings == nullptr) {
    _DEBUG(__LINE__, "mynet", 1, "No valid settings in urlPool.\n");
    std::exit(1);
  }
  // A stop ends the attempts at once; the caller sees stopRequested().
  const auto stopped = [] {
    if (!platform::stopRequested()) return false;
    server_socket.close();
    return true;
  };
  int failed = 0;
  for (;;) {
    platform::sleepSeconds(delay);
    if (stopped()) return -1;
    currentServer() = *settings;
    while (server_connect(settings->host, settings->port) < 0) {
      if (stopped()) return -1;
      settings = getSettings(serversPool, poolPosition);
      if (settings == nullptr) {
        _DEBUG(__LINE__, "mynet", 1, "No valid settings in urlPool.\n");
        std::exit(1);
      }
      ++failed;
      if (failed > limit && limit != -1) {
        _DEBUG(__LINE__, "mynet", 2, "Too many tentatives. Exiting program.\n");
        std::exit(-2);
      }
      _DEBUG(__LINE__, "mynet", 2, "Reconnecting to http://%s:%d%s [try %d] in %d sec.\n", settings->host.c_str(),
             settings->port, settings->mp.c_str(), failed, delay);
      platform::sleepSeconds(delay);
      if (stopped()) return -1;
      currentServer() = *settings;
    }
    _DEBUG(__LINE__, "mynet", 3, "Time spent to reconnect: %d seconds, %d tentatives.\n", delay * failed, failed);
    if (sendHeaders(server_socket, *settings, 1) <= 0) {
      _DEBUG(__LINE__, "mynet", 1, "Error sending headers: 0 byte sent.\n");
      server_socket.close();
      continue;
    }
    if (headerFlag != 0) {
      auto info = readStreamInfo();
      if (!info) {
        if (stopped()) return -1;
        continue;
      }
      if (record != nullptr) *record = std::move(info);
    }
    ++tunroStats.reconnections;
    return server_socket.fd();
  }
}
