// The server connection, the stream request and the response reader.
#include "mynet.h"

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "cmdline.h"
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

// Failure of getHeaders: the connection is not used again.
std::optional<std::string> failHeaders() {
  server_close();
  return std::nullopt;
}

}  // namespace

platform::WaitResult Connection::waitReadable(std::chrono::milliseconds limit) {
  return platform::waitReadable(socket_.fd(), limit);
}

ssize_t Connection::read(void* buffer, std::size_t size) {
  if (!isOpen()) return -1;
  const ssize_t n = platform::recvNow(socket_.fd(), buffer, size);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return kNothingYet;
  return n < 0 ? -1 : n;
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
  const auto addresses =
      platform::resolve(host, static_cast<std::uint16_t>(port & 0xFFFF), std::chrono::seconds(kWaitSeconds));
  if (addresses.empty()) {
    _DEBUG(__LINE__, "mynet", 1, "Error with gethostbyname. exiting.\n");
    return -1;
  }
  // Each address in turn (IPv6 and IPv4 as the system orders them), each connect bounded.
  bool created = false;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const platform::Address& address = addresses[i];
    platform::Socket socket = platform::tcpSocket(address.family());
    if (!socket.valid()) continue;
    created = true;
    _DEBUG(__LINE__, "mynet", 3, "Socket Creation Sucessful.\n");
    _DEBUG(__LINE__, "mynet", 3, "Connection in progress...\n");
    if (platform::connectWithin(socket, address, std::chrono::seconds(kWaitSeconds))) {
      _DEBUG(__LINE__, "mynet", 3, "Connected.\n");
      server_socket = Connection(std::move(socket));
      return server_socket.fd();
    }
    // The socket closes here, as it goes out of scope.
    if (i + 1 < addresses.size())
      _DEBUG(__LINE__, "mynet", 2, "No connection to %s, trying the next address.\n", address.text().c_str());
  }
  if (!created) {
    _DEBUG(__LINE__, "mynet", 1, "Error creating shoutcast socket. Exiting.\n");
    return -2;
  }
  _DEBUG(__LINE__, "mynet", 1, "Remote host connection failed.\n");
  return -3;
}

int server_close() {
  _DEBUG(__LINE__, "mynet", 3, "Closing server connection.\n");
  server_socket.close();
  _DEBUG(__LINE__, "mynet", 3, "Server connection closed.\n");
  return -1;
}

ssize_t sendHeaders(Connection& connection, const ServSettings& server, int metaFlag) {
  const std::string request = buildRequest(server, metaFlag, cmdLine ? cmdLine->userAgent : kVersion);
  return connection.send(request.data(), request.size());
}

ServSettings& currentServer() {
  static ServSettings server;
  return server;
}

std::optional<std::string> getHeaders(std::string* whole) {
  using Clock = std::chrono::steady_clock;
  for (int hops = 0;; ++hops) {
    HeaderScanner scanner;
    // Every byte, the status line's too, is awaited for at most kWaitSeconds, and the
    // whole answer has one deadline: a server that trickles its answer is given up.
    const auto deadline = Clock::now() + std::chrono::seconds(kAnswerSeconds);
    // One byte of the answer: 1, 0 or -1 as a read gives them, kTimedOut when it did not
    // come in time (logged when the deadline has passed).
    const auto nextByte = [&](char& c) -> ssize_t {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      const ssize_t n = left.count() > 0 ? readWithin(server_socket, &c, 1, std::min(kWait, left)) : kTimedOut;
      if (n == kTimedOut && Clock::now() >= deadline)
        _DEBUG(__LINE__, "mynet", 1, "No complete answer within %d seconds.\n", kAnswerSeconds);
      return n;
    };
    for (bool statusDone = false; !statusDone;) {
      char c = 0;
      const ssize_t n = nextByte(c);
      if (n == kTimedOut || (n < 0 && platform::stopRequested())) {
        _DEBUG(__LINE__, "mynet", 1, "Erreur de connexion in getHeaders().\n");
        return failHeaders();
      }
      if (n <= 0) break;
      statusDone = scanner.feed(c) == HeaderScanner::Step::StatusDone;
    }
    const int code = getHTTPCode(scanner.statusLine());
    if (code != 200 && !isRedirect(code)) {
      _DEBUG(__LINE__, "mynet", 1, "Unknown error code received: %d\n", code);
      return failHeaders();
    }
    for (bool done = false; !done;) {
      char c = 0;
      const ssize_t n = nextByte(c);
      if (n == kTimedOut || (n < 0 && platform::stopRequested())) {
        _DEBUG(__LINE__, "mynet", 1, "Connection error in select (getHeaders).\n");
        return failHeaders();
      }
      if (n != 1) {
        _DEBUG(__LINE__, "mynet", 1, "Error reading data in getHeaders()\n");
        return failHeaders();
      }
      const HeaderScanner::Step step = scanner.feed(c);
      if (step == HeaderScanner::Step::TooLong) {
        _DEBUG(__LINE__, "mynet", 1, "Header block longer than %zu bytes.\n", HeaderScanner::kBlockLimit);
        return failHeaders();
      }
      done = step == HeaderScanner::Step::Done;
    }
    const std::string block(scanner.block());
    if (!isRedirect(code)) {
      // An empty block would leave a connection nobody reads: close it.
      if (block.empty() || block.front() == '\0') return failHeaders();
      // Server text, cleaned: it must not drive the terminal or pose as a front-end line.
      std::printf("\n\n%s\n\n", echoHeaderBlock(block).c_str());
      if (whole != nullptr) *whole = scanner.wholeBlock();
      return block;
    }
    // Nothing of a redirect answer is stream: follow it on a new connection.
    const auto location = headerValue(scanner.wholeBlock(), "Location");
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
      _DEBUG(__LINE__, "mynet", 1, "Cannot follow redirect to `%s'.\n", cleanServerText(*location).c_str());
      return failHeaders();
    }
    currentServer() = *target;
    _DEBUG(__LINE__, "mynet", 2, "Redirected to %s\n", cleanServerText(urlOf(*target)).c_str());
    if (server_connect(target->host, target->port) < 0) return std::nullopt;
    if (sendHeaders(server_socket, *target, 1) <= 0) {
      _DEBUG(__LINE__, "mynet", 1, "Error sending headers: 0 byte sent.\n");
      return failHeaders();
    }
  }
}

std::unique_ptr<StreamInfo> readStreamInfo() {
  std::string whole;
  std::optional<std::string> kept = getHeaders(&whole);
  std::string_view beyond;
  if (kept && whole.size() > kept->size()) {
    // From the line that straddles the cut on: the lines before it are in the record.
    const std::size_t lineEnd = kept->rfind('\n');
    beyond = std::string_view(whole).substr(lineEnd == std::string::npos ? 0 : lineEnd + 1);
  }
  auto info = readicyheaders(std::move(kept), beyond);
  // A refused record (e.g. a negative icy-metaint) leaves a connection nobody reads.
  if (!info && server_socket.isOpen()) server_close();
  return info;
}

int reconnect(int delay, int limit, int headerFlag, std::unique_ptr<StreamInfo>* record,
              bool atOnce, ConsoleNotices* notices) {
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
  const auto say = [notices](const std::string& line) {
    if (notices != nullptr) notices->say(line);
  };
  int failed = 0;
  bool wait = !atOnce;
  if (wait) {
    // A connection is replaced: say so, the retry comes only after the delay.
    _DEBUG(__LINE__, "mynet", 2, "Reconnecting to %s [try 0] in %d sec.\n", urlOf(*settings).c_str(), delay);
    say("Reconnecting to " + urlOf(*settings) + " [try 0] in " + std::to_string(delay) + " sec.");
  }
  for (;;) {
    if (wait) platform::sleepSeconds(delay);
    wait = true;
    if (stopped()) return -1;
    currentServer() = *settings;
    // Whatever fails in this attempt (connect, request, answer) has logged why.
    DebugErrorWatch why;
    bool connected = server_connect(settings->host, settings->port) >= 0;
    if (connected) {
      _DEBUG(__LINE__, "mynet", 3, "Time spent to reconnect: %d seconds, %d tentatives.\n", delay * failed, failed);
      if (sendHeaders(server_socket, *settings, 1) <= 0) {
        _DEBUG(__LINE__, "mynet", 1, "Error sending headers: 0 byte sent.\n");
        server_socket.close();
        connected = false;
      }
    }
    if (connected && headerFlag != 0) {
      auto info = readStreamInfo();
      if (info) {
        if (record != nullptr) *record = std::move(info);
      } else {
        connected = false;
      }
    }
    if (connected) {
      ++tunroStats.reconnections;
      return server_socket.fd();
    }
    if (stopped()) return -1;
    // Every failed attempt, whatever failed, moves on in the pool: a server that answers
    // 404 (a mount without its source) must not keep a working second server unused.
    ++failed;
    say((why.last().empty() ? std::string("Connection failed.") : why.last()) + " (" +
        urlOf(currentServer()) + ", try " + std::to_string(failed) + ")");
    settings = getSettings(serversPool, poolPosition);
    if (settings == nullptr) {
      _DEBUG(__LINE__, "mynet", 1, "No valid settings in urlPool.\n");
      std::exit(1);
    }
    if (failed > limit && limit != -1) {
      _DEBUG(__LINE__, "mynet", 2, "Too many tentatives. Exiting program.\n");
      std::exit(-2);
    }
    _DEBUG(__LINE__, "mynet", 2, "Reconnecting to %s [try %d] in %d sec.\n", urlOf(*settings).c_str(), failed,
           delay);
    say("Reconnecting to " + urlOf(*settings) + " [try " + std::to_string(failed) + "] in " +
        std::to_string(delay) + " sec.");
  }
}

std::unique_ptr<StreamInfo> connectStream(bool atOnce, ConsoleNotices* notices) {
  std::unique_ptr<StreamInfo> info;
  // With the answer read, reconnect returns only with a record, or once stopped.
  if (reconnect(5, -1, 1, &info, atOnce, notices) >= 0 && info) return info;
  server_socket.close();
  return nullptr;
}
