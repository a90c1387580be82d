// The server connection, the stream request and the response reader.
#include "stream/mynet.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "stream/playlist.h"
#include "support/debug.h"
#include "support/socks.h"
#include "support/tool.h"
#include "support/version.h"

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

// An answer that is neither a stream nor a redirect to follow: its code and what the
// server (`peer`) says of it, or that it said nothing (`closed`).
void logUnknownCode(int code, std::string_view statusLine, bool closed = false,
                    std::string_view peer = "the server") {
  _DEBUG(__LINE__, "mynet", 1, "Unknown error code received: %d%s\n", code,
         unknownCodeNote(statusLine, closed, peer).c_str());
}

}  // namespace

platform::WaitResult Connection::waitReadable(std::chrono::milliseconds limit) {
  if (!isOpen() || platform::stopRequested()) return platform::WaitResult::Error;
  if (!unread_.empty()) return platform::WaitResult::Ready;
  if (tls_.isOpen()) return tls_.waitReadable(limit);
  return platform::waitReadable(socket_.fd(), limit);
}

ssize_t Connection::read(void* buffer, std::size_t size) {
  if (!isOpen()) return -1;
  if (!unread_.empty()) {
    const std::size_t n = std::min(size, unread_.size());
    std::memcpy(buffer, unread_.data(), n);
    unread_.erase(0, n);
    return static_cast<ssize_t>(n);
  }
  if (tls_.isOpen()) {
    const ssize_t n = tls_.read(buffer, size);
    // The reader logs the lost connection; OpenSSL's reason is told here, once.
    if (n == -1) _DEBUG(__LINE__, "mynet", 1, "TLS read failed: %s\n", tls_.lastError().c_str());
    return n == platform::TlsSession::kNothingYet ? kNothingYet : n;
  }
  const ssize_t n = platform::recvNow(socket_.fd(), buffer, size);
  if (n == platform::kWouldBlock) return kNothingYet;
  return n < 0 ? -1 : n;
}

ssize_t Connection::readWaiting(void* buffer, std::size_t size, std::chrono::milliseconds limit) {
  if (!socket_.valid() || !unread_.empty()) return ByteSource::readWaiting(buffer, size, limit);
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (platform::stopRequested()) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return kTimedOut;
    if (left != receiveTimeout_) {
      if (!platform::setReceiveTimeout(socket_.fd(), left)) return ByteSource::readWaiting(buffer, size, limit);
      receiveTimeout_ = left;
    }
    const ssize_t n = platform::recvWaiting(socket_.fd(), buffer, size);
    if (n >= 0) return n;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return kTimedOut;
    if (errno != EINTR) return -1;
    // A signal: a stop ends the read, any other goes on with the time that is left.
  }
}

bool Connection::setWakeAmount(int bytes) {
  if (bytes == wakeAmount_) return true;
  if (!platform::setReceiveLowWater(fd(), bytes)) return false;
  wakeAmount_ = bytes;
  return true;
}

ssize_t Connection::send(const void* data, std::size_t size) {
  if (!isOpen()) return -1;
  if (tls_.isOpen()) {
    const ssize_t n = tls_.write(data, size, kWait);
    if (n < 0 && !platform::stopRequested())
      _DEBUG(__LINE__, "mynet", 1, "TLS write failed: %s\n", tls_.lastError().c_str());
    return n;
  }
  return platform::sendAll(socket_.fd(), data, size);
}

int server_connect(const std::string& host, int port) {
  // The connection being replaced is never read again: close it rather than leak it.
  server_socket.close();
  _DEBUG(__LINE__, "mynet", 3, "Using %s sockets\n", platform::socketLayerName());
  // A socket layer that cannot start is said, and the attempt goes on.
  if (const std::optional<std::string> failed = platform::startSockets()) std::printf("%s\n", failed->c_str());
  _DEBUG(__LINE__, "mynet", 3, "Entring Server_connect\n");
  _DEBUG(__LINE__, "mynet", 3, "Servername: %s\n", cleanServerText(host).c_str());
  _DEBUG(__LINE__, "mynet", 3, "Port: %d\n", port);
  std::string unresolved;
  const auto addresses = platform::resolve(host, static_cast<std::uint16_t>(port & 0xFFFF),
                                           std::chrono::seconds(kWaitSeconds), &unresolved);
  // A lookup or connect cut short by a stop failed for no fault of the server: the
  // failure is not logged. Despite its words, the message ends nothing: it says so.
  if (addresses.empty()) {
    if (!platform::stopRequested())
      _DEBUG(__LINE__, "mynet", 1, "Error with gethostbyname. exiting. (%s: %s; Tunro tries again)\n",
             cleanServerText(host).c_str(), unresolved.c_str());
    return -1;
  }
  // Each address in turn (IPv6 and IPv4 as the system orders them), each connect bounded.
  bool created = false;
  platform::SystemError connectError;  // why the last connect failed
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
    connectError = platform::lastError();
    // The socket closes here, as it goes out of scope.
    if (platform::stopRequested()) return -3;
    if (i + 1 < addresses.size())
      _DEBUG(__LINE__, "mynet", 2, "No connection to %s, trying the next address.\n", address.text().c_str());
  }
  if (!created) {
    _DEBUG(__LINE__, "mynet", 1, "Error creating shoutcast socket. Exiting.\n");
    return -2;
  }
  _DEBUG(__LINE__, "mynet", 1, "Remote host connection failed. (%s)\n",
         connectError.code != 0 ? connectError.text.c_str() : "no reason given");
  platform::setLastError(connectError);
  return -3;
}

namespace {

// The proxy that forwards plain requests to `server`, which then asks it in absolute form;
// null for a direct connection and for an https server (its requests go through a tunnel).
const Proxy* forwardingProxy(const ConnectOptions& options, const ServSettings& server) {
  const Proxy* proxy = server.tls() ? nullptr : proxyFor(options.proxy, server);
  // A SOCKS proxy only carries the bytes: the request is the one of a direct connection.
  return proxy != nullptr && proxy->kind == ProxyKind::Http ? proxy : nullptr;
}

// True for a host written as an IPv4 or IPv6 address: a SOCKS request carries it as one.
bool addressLiteral(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return true;
  return !host.empty() && host.find_first_not_of("0123456789.") == std::string_view::npos;
}

// The SOCKS5 handshake with the proxy connected on server_socket, for a tunnel to
// `server`: true once the proxy has connected it, nothing of the tunnel read. On failure
// the reason is logged (priority 1); the caller closes.
bool openSocksTunnel(const ServSettings& server, const Proxy& proxy) {
  using Clock = std::chrono::steady_clock;
  const std::string via = shownProxy(proxy);
  const std::string where = cleanServerText(urlHost(server) + ":" + std::to_string(server.port));
  const auto deadline = Clock::now() + std::chrono::seconds(kAnswerSeconds);
  const auto refused = [&](const std::string& why) {
    _DEBUG(__LINE__, "mynet", 1, "The proxy %s refused the tunnel to %s: %s\n", via.c_str(), where.c_str(),
           why.c_str());
    return false;
  };
  // Sends `request`, then reads its answer a byte at a time (the tunnel's first byte is
  // the station's) until `parse` tells what it is.
  const auto exchange = [&](const std::string& request, const auto& parse, SocksAnswer& got) {
    if (server_socket.send(request.data(), request.size()) < 0) return refused("connection closed");
    std::string bytes;
    for (got = parse(bytes); got.status == SocksAnswer::NeedMore; got = parse(bytes)) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      char c = 0;
      const ssize_t n = left.count() > 0 ? readWithin(server_socket, &c, 1, std::min(kWait, left)) : kTimedOut;
      if (n == kTimedOut) return refused("no complete answer within " + std::to_string(kAnswerSeconds) + " seconds");
      if (n != 1) return refused("connection closed");
      bytes += c;
    }
    if (got.status == SocksAnswer::Malformed) return refused("the answer is not SOCKS5");
    return true;
  };

  SocksAnswer got;
  const bool password = proxy.user.has_value();
  if (!exchange(socksGreeting(proxy), [password](std::string_view b) { return parseSocksChoice(b, password); }, got))
    return false;
  if (got.status == SocksAnswer::Refused)
    return refused(password ? "it takes neither no authentication nor a user name and password"
                            : "it asks for a user name and password");
  if (got.code == kSocksPassword) {
    if (!exchange(socksPasswordRequest(proxy), parseSocksPasswordAnswer, got)) return false;
    if (got.status == SocksAnswer::Refused) return refused("user name or password refused");
  }
  SocksTarget target;
  if (proxy.kind == ProxyKind::Socks5h && !addressLiteral(server.host)) {
    target.name = server.host;  // the proxy resolves it
  } else {
    const auto addresses = platform::resolve(server.host, static_cast<std::uint16_t>(server.port & 0xFFFF),
                                             std::chrono::seconds(kWaitSeconds));
    if (addresses.empty()) {
      if (!platform::stopRequested()) _DEBUG(__LINE__, "mynet", 1, "Error with gethostbyname. exiting.\n");
      return false;
    }
    target.address = addresses.front().bytes();
  }
  if (!exchange(socksConnectRequest(target, server.port), parseSocksReply, got)) return false;
  if (got.status == SocksAnswer::Refused) return refused(socksReplyReason(got.code));
  _DEBUG(__LINE__, "mynet", 3, "Tunnel to %s through the proxy %s open.\n", where.c_str(), via.c_str());
  return true;
}

// Asks the proxy connected on server_socket for a tunnel to `server`: true once it
// answered with a 2xx status, whose header block is read to its end (nothing of the
// tunnel is read). On failure the reason is logged (priority 1); the caller closes.
bool openTunnel(const ServSettings& server, const Proxy& proxy, const ConnectOptions& options) {
  using Clock = std::chrono::steady_clock;
  const std::string via = shownProxy(proxy);
  const std::string where = cleanServerText(urlHost(server) + ":" + std::to_string(server.port));
  const std::string request = buildConnectRequest(server, options.userAgent, proxy);
  if (server_socket.send(request.data(), request.size()) < 0) {
    const platform::SystemError err = platform::lastError();
    _DEBUG(__LINE__, "mynet", 1, "The proxy %s cannot be reached: %s\n", via.c_str(), err.text.c_str());
    return false;
  }
  HeaderScanner scanner;
  const auto deadline = Clock::now() + std::chrono::seconds(kAnswerSeconds);
  const auto refused = [&](const std::string& why) {
    _DEBUG(__LINE__, "mynet", 1, "The proxy %s refused the tunnel to %s: %s\n", via.c_str(), where.c_str(),
           why.c_str());
    return false;
  };
  // The status line, then the header block to its empty line: the next byte is the
  // tunnel's. A refusal is told by its status line; its headers and body are not read.
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    char c = 0;
    const ssize_t n = left.count() > 0 ? readWithin(server_socket, &c, 1, std::min(kWait, left)) : kTimedOut;
    if (n == kTimedOut) return refused("no complete answer within " + std::to_string(kAnswerSeconds) + " seconds");
    if (n != 1) return refused("connection closed");
    const HeaderScanner::Step step = scanner.feed(c);
    if (step == HeaderScanner::Step::StatusDone) {
      const int code = getHTTPCode(scanner.statusLine());
      if (code < 200 || code > 299) return refused(cleanServerText(scanner.statusLine()));
    } else if (step == HeaderScanner::Step::TooLong) {
      return refused("header block too long");
    } else if (step == HeaderScanner::Step::Done) {
      break;
    }
  }
  _DEBUG(__LINE__, "mynet", 3, "Tunnel to %s through the proxy %s open.\n", where.c_str(), via.c_str());
  return true;
}

// server_connect to the proxy `proxy` on behalf of `server`, with the tunnel for an
// https server.
int connectThroughProxy(const ServSettings& server, const Proxy& proxy, const ConnectOptions& options) {
  const std::string via = shownProxy(proxy);
  // The proxy resolves the name: it must be one, since it stands in the request.
  if (!usableProxyHost(server.host)) {
    _DEBUG(__LINE__, "mynet", 1, "The host of %s cannot be sent to the proxy %s.\n", shownUrl(server).c_str(),
           via.c_str());
    return -1;
  }
  _DEBUG(__LINE__, "mynet", 3, "Connecting to %s through the proxy %s\n", shownUrl(server).c_str(), via.c_str());
  platform::clearLastError();
  const int fd = server_connect(proxy.host, proxy.port);
  if (fd < 0) {
    const platform::SystemError err = platform::lastError();
    const std::string why = fd == -1 ? std::string("its name cannot be resolved")
                                     : (err.code != 0 ? err.text : std::string("connection failed"));
    _DEBUG(__LINE__, "mynet", 1, "The proxy %s cannot be reached: %s\n", via.c_str(), why.c_str());
    return fd;
  }
  if (proxy.kind != ProxyKind::Http) {
    if (!openSocksTunnel(server, proxy)) {
      server_socket.close();
      return -3;
    }
    return fd;
  }
  if (!server.tls()) return fd;
  if (!openTunnel(server, proxy, options)) {
    server_socket.close();
    return -3;
  }
  return fd;
}

}  // namespace

int server_connect(const ServSettings& server, const ConnectOptions& settings) {
  const Proxy* proxy = proxyFor(settings.proxy, server);
  const int fd = proxy != nullptr ? connectThroughProxy(server, *proxy, settings)
                                  : server_connect(server.host, server.port);
  if (fd < 0 || !server.tls()) return fd;
  platform::TlsOptions options;
  options.host = server.host;
  options.verify = settings.tlsVerify;
  options.caFile = settings.caFile;
  const std::string where = shownUrl(server);
  if (!options.verify)
    _DEBUG(__LINE__, "mynet", 1, "TLS certificate check turned off (tlsverify = 0) for %s\n", where.c_str());
  std::string error;
  // The plain connection becomes the TLS session's own.
  auto session = platform::TlsSession::handshake(server_socket.release(), options, kWait, error);
  if (!session) {
    if (!platform::stopRequested())
      _DEBUG(__LINE__, "mynet", 1, "TLS connection to %s failed: %s\n", where.c_str(), error.c_str());
    return -3;
  }
  _DEBUG(__LINE__, "mynet", 3, "TLS session established.\n");
  server_socket = Connection(std::move(*session));
  return server_socket.fd();
}

int server_close() {
  _DEBUG(__LINE__, "mynet", 3, "Closing server connection.\n");
  server_socket.close();
  _DEBUG(__LINE__, "mynet", 3, "Server connection closed.\n");
  return -1;
}

ssize_t sendHeaders(Connection& connection, const ServSettings& server, int metaFlag,
                    std::string_view userAgent, std::optional<std::uint64_t> rangeFrom) {
  const std::string request = buildRequest(server, metaFlag, userAgent, nullptr, rangeFrom);
  return connection.send(request.data(), request.size());
}

namespace {

bool sameServer(const ServSettings& a, const ServSettings& b) {
  return a.scheme == b.scheme && equalsIgnoreCase(a.host, b.host) && a.port == b.port && a.mp == b.mp;
}

}  // namespace

std::optional<std::uint64_t> rangeFor(const ConnectOptions& options, const ServSettings& server) {
  if (!options.range || !sameServer(options.range->server, server)) return std::nullopt;
  return options.range->from;
}

ssize_t sendHeaders(Connection& connection, const ServSettings& server, int metaFlag,
                    const ConnectOptions& options) {
  const std::optional<std::uint64_t> from = rangeFor(options, server);
  const std::string request = buildRequest(server, metaFlag, options.userAgent, forwardingProxy(options, server),
                                           from, from ? std::string_view(options.range->ifRange) : std::string_view());
  return connection.send(request.data(), request.size());
}

ServSettings& currentServer() {
  static ServSettings server;
  return server;
}

namespace {

// What is left of the playlist entries one answer may try (kMaxPlaylistTries at first),
// shared with the playlists that its entries lead to.
using EntryBudget = std::size_t;

std::optional<std::string> followPlaylist(int depth, const std::string& block, std::string head,
                                          const ConnectOptions& options, std::string* whole, int* status,
                                          EntryBudget& budget);

// `limit`, or less when the answer's Content-Length says so.
std::size_t bodyLimit(const std::string& block, std::size_t limit) {
  const auto length = headerValue(block, "Content-Length");
  if (!length) return limit;
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
  return ec == std::errc() ? std::min(limit, n) : limit;
}

// Reads at most `want` bytes of the body on server_socket, until its end; each piece
// awaited at most kWaitSeconds, all of it within kAnswerSeconds.
std::string readBody(std::size_t want) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kAnswerSeconds);
  std::string body;
  char piece[4096];
  while (body.size() < want && std::chrono::steady_clock::now() < deadline) {
    const ssize_t n = readWithin(server_socket, piece, std::min(sizeof piece, want - body.size()), kWait);
    if (n <= 0) break;
    body.append(piece, static_cast<std::size_t>(n));
  }
  return body;
}

// getHeaders for an answer reached through `depth` playlists.
std::optional<std::string> getHeadersAt(int depth, const ConnectOptions& asked, std::string* whole, int* status,
                                        EntryBudget& budget) {
  using Clock = std::chrono::steady_clock;
  // A redirect of a request for a range is asked for the same range.
  ConnectOptions options = asked;
  for (int hops = 0;; ++hops) {
    // The request just sent asked for a range: a partial answer is the one asked for.
    const bool askedRange = rangeFor(options, currentServer()).has_value();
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
    bool closed = false;  // the connection ended before the status line did
    std::size_t received = 0;
    for (bool statusDone = false; !statusDone; ++received) {
      char c = 0;
      const ssize_t n = nextByte(c);
      // An answer cut short by a stop is no failure of the server.
      if (n < 0 && platform::stopRequested()) return failHeaders();
      if (n == kTimedOut) {
        const std::string why = Clock::now() >= deadline ? "no complete answer within " + std::to_string(kAnswerSeconds)
                                : received > 0 ? "nothing more of the answer within " + std::to_string(kWaitSeconds)
                                           : "no answer within " + std::to_string(kWaitSeconds);
        _DEBUG(__LINE__, "mynet", 1, "Erreur de connexion in getHeaders(). (%s seconds)\n", why.c_str());
        return failHeaders();
      }
      if (n <= 0) {
        closed = true;
        break;
      }
      statusDone = scanner.feed(c) == HeaderScanner::Step::StatusDone;
    }
    const int code = getHTTPCode(scanner.statusLine());
    if (code != 200 && !(code == 206 && askedRange) && !isRedirect(code)) {
      // Through a proxy the status may be the proxy's own (407, 502): its reason tells.
      const Proxy* proxy = forwardingProxy(options, currentServer());
      logUnknownCode(code, scanner.statusLine(), closed,
                     proxy != nullptr ? "the proxy " + shownProxy(*proxy) : "the server");
      if (proxy != nullptr && !scanner.statusLine().empty())
        _DEBUG(__LINE__, "mynet", 1, "Answer through the proxy %s: %s\n", shownProxy(*proxy).c_str(),
               cleanServerText(scanner.statusLine()).c_str());
      return failHeaders();
    }
    for (bool done = false; !done;) {
      char c = 0;
      const ssize_t n = nextByte(c);
      if (n < 0 && platform::stopRequested()) return failHeaders();
      if (n == kTimedOut) {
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
      if (block.empty() || block.front() == '\0') {
        _DEBUG(__LINE__, "mynet", 1, "Header block begins with a NUL byte.\n");
        return failHeaders();
      }
      const std::string& all = scanner.wholeBlock();
      AnswerKind kind = classifyAnswer(headerValue(all, "Content-Type").value_or(""), currentServer().mp);
      std::string head;
      if (kind == AnswerKind::MaybePlaylist) {
        // A text answer may be a playlist served with a vague type: look at its start,
        // and give the bytes back when it is the stream after all.
        head = readBody(bodyLimit(all, 32));
        kind = startsLikePlaylist(head) ? AnswerKind::Playlist : AnswerKind::Stream;
        if (kind == AnswerKind::Stream) server_socket.unread(std::move(head));
      }
      if (kind == AnswerKind::Playlist)
        return followPlaylist(depth, all, std::move(head), options, whole, status, budget);
      // Server text, cleaned: it must not drive the terminal or pose as a front-end line.
      std::printf("\n\n%s\n\n", echoHeaderBlock(block).c_str());
      if (whole != nullptr) *whole = scanner.wholeBlock();
      if (status != nullptr) *status = code;
      return block;
    }
    // Nothing of a redirect answer is stream: follow it on a new connection.
    const auto location = headerValue(scanner.wholeBlock(), "Location");
    if (!location) {
      logUnknownCode(code, scanner.statusLine());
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
    if (askedRange) options.range->server = *target;
    currentServer() = *target;
    _DEBUG(__LINE__, "mynet", 2, "Redirected to %s\n", shownUrl(*target).c_str());
    if (server_connect(*target, options) < 0) return std::nullopt;
    if (sendHeaders(server_socket, *target, 1, options) <= 0) {
      if (!platform::stopRequested()) _DEBUG(__LINE__, "mynet", 1, "Error sending headers: 0 byte sent.\n");
      return failHeaders();
    }
  }
}

// The answer was a playlist (its first bytes `head` read already): reads the rest, at
// most kMaxPlaylistBytes, and tries its entries in order as this server's candidates,
// as many as `budget` allows (each one spends it). The header block of the first entry
// that answers with a stream, or none (the connection closed, the playlist's server the
// current one again) when none does.
std::optional<std::string> followPlaylist(int depth, const std::string& block, std::string head,
                                          const ConnectOptions& options, std::string* whole, int* status,
                                          EntryBudget& budget) {
  const ServSettings self = currentServer();
  const std::string where = shownUrl(self);
  const std::size_t limit = bodyLimit(block, kMaxPlaylistBytes);
  head += readBody(limit - std::min(head.size(), limit));
  // Nothing of a playlist is stream: this connection is done.
  server_close();
  // A playlist cut short by a stop is not read: its entries would be a part of them.
  if (platform::stopRequested()) return std::nullopt;
  if (depth >= kMaxPlaylistDepth) {
    _DEBUG(__LINE__, "mynet", 1, "Playlists nested deeper than %d at %s\n", kMaxPlaylistDepth, where.c_str());
    return std::nullopt;
  }
  const PlaylistEntries entries = parsePlaylist(head);
  if (entries.hls) {
    _DEBUG(__LINE__, "mynet", 1, "HLS playlist refused at %s: not an ICY stream.\n", where.c_str());
    return std::nullopt;
  }
  std::vector<ServSettings> candidates;
  for (const auto& url : entries.urls) {
    auto parsed = parseURL(url);
    if (!parsed || parsed->host.empty()) continue;
    if (sameServer(*parsed, self)) {
      _DEBUG(__LINE__, "mynet", 1, "The playlist at %s names itself.\n", where.c_str());
      return std::nullopt;
    }
    candidates.push_back(std::move(*parsed));
  }
  if (candidates.empty()) {
    _DEBUG(__LINE__, "mynet", 1, "No stream URL in the playlist at %s\n", where.c_str());
    return std::nullopt;
  }
  _DEBUG(__LINE__, "mynet", 2, "Playlist at %s: %zu entries.\n", where.c_str(), candidates.size());
  // However long the playlist, one answer costs a few connections: the entries after
  // the budget are not tried (every attempt starts again at the first entry), and the
  // pool's next server is not held back.
  std::size_t tried = 0;
  for (std::size_t i = 0; i < candidates.size() && budget > 0; ++i) {
    --budget;
    ++tried;
    const ServSettings& entry = candidates[i];
    _DEBUG(__LINE__, "mynet", 2, "Trying playlist entry %zu of %zu: %s\n", i + 1, candidates.size(),
           shownUrl(entry).c_str());
    if (platform::stopRequested()) return std::nullopt;
    currentServer() = entry;
    if (server_connect(entry, options) < 0) continue;
    if (sendHeaders(server_socket, entry, 1, options) <= 0) {
      if (!platform::stopRequested()) _DEBUG(__LINE__, "mynet", 1, "Error sending headers: 0 byte sent.\n");
      server_close();
      continue;
    }
    if (auto answer = getHeadersAt(depth + 1, options, whole, status, budget)) return answer;
  }
  if (tried < candidates.size())
    _DEBUG(__LINE__, "mynet", 2, "Playlist at %s: %zu of its %zu entries skipped (at most %zu tried an attempt).\n",
           where.c_str(), candidates.size() - tried, candidates.size(), kMaxPlaylistTries);
  _DEBUG(__LINE__, "mynet", 1, "No entry of the playlist at %s answered.\n", where.c_str());
  server_socket.close();
  currentServer() = self;  // the failed attempt is the playlist's
  return std::nullopt;
}

}  // namespace

std::optional<std::string> getHeaders(const ConnectOptions& options, std::string* whole, int* status) {
  EntryBudget budget = kMaxPlaylistTries;
  return getHeadersAt(0, options, whole, status, budget);
}

std::unique_ptr<StreamInfo> readStreamInfo(const ConnectOptions& options) {
  std::string whole;
  int status = 0;
  std::optional<std::string> kept = getHeaders(options, &whole, &status);
  std::string_view beyond;
  if (kept && whole.size() > kept->size()) {
    // From the line that straddles the cut on: the lines before it are in the record.
    const std::size_t lineEnd = kept->rfind('\n');
    beyond = std::string_view(whole).substr(lineEnd == std::string::npos ? 0 : lineEnd + 1);
  }
  auto info = readicyheaders(std::move(kept), beyond);
  if (info) info->partial = status == 206;
  // A refused record (e.g. a negative icy-metaint) leaves a connection nobody reads.
  if (!info && server_socket.isOpen()) server_close();
  return info;
}

int reconnect(int delay, int limit, int headerFlag, std::unique_ptr<StreamInfo>* record,
              const Reconnection& with, bool atOnce) {
  if (delay == 0) delay = 2;
  if (!with.nextServer) {
    _DEBUG(__LINE__, "mynet", 1, "Error: not any server defined.\n");
    std::exit(1);
  }
  const ServSettings* settings = with.nextServer();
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
  const auto say = [&with](const std::string& line) {
    if (with.say) with.say(line);
  };
  int failed = 0;
  bool wait = !atOnce;
  if (wait) {
    // A connection is replaced: say so, the retry comes only after the delay.
    _DEBUG(__LINE__, "mynet", 2, "Reconnecting to %s [try 0] in %d sec.\n", shownUrl(*settings).c_str(), delay);
    say("Reconnecting to " + shownUrl(*settings) + " [try 0] in " + std::to_string(delay) + " sec.");
  }
  for (;;) {
    if (wait) platform::sleepSeconds(delay);
    wait = true;
    if (stopped()) return -1;
    currentServer() = *settings;
    // Whatever fails in this attempt (connect, request, answer) has logged why.
    DebugErrorWatch why;
    bool connected = server_connect(*settings, with.options) >= 0;
    if (connected) {
      _DEBUG(__LINE__, "mynet", 3, "Time spent to reconnect: %d seconds, %d tentatives.\n", delay * failed, failed);
      if (sendHeaders(server_socket, *settings, 1, with.options) <= 0) {
        if (!platform::stopRequested()) _DEBUG(__LINE__, "mynet", 1, "Error sending headers: 0 byte sent.\n");
        server_socket.close();
        connected = false;
      }
    }
    if (connected && headerFlag != 0) {
      auto info = readStreamInfo(with.options);
      if (info) {
        if (record != nullptr) *record = std::move(info);
      } else {
        connected = false;
      }
    }
    if (connected) {
      if (with.connections != nullptr) ++*with.connections;
      return server_socket.fd();
    }
    if (stopped()) return -1;
    // Every failed attempt, whatever failed, moves on in the pool: a server that answers
    // 404 (a mount without its source) must not keep a working second server unused.
    ++failed;
    const std::string failure = (why.last().empty() ? std::string("Connection failed.") : why.last()) + " (" +
                                shownUrl(currentServer()) + ", try " + std::to_string(failed) + ")";
    if (with.lastFailure != nullptr) *with.lastFailure = failure;
    say(failure);
    settings = with.nextServer();
    if (settings == nullptr) {
      _DEBUG(__LINE__, "mynet", 1, "No valid settings in urlPool.\n");
      std::exit(1);
    }
    if (failed > limit && limit != -1) {
      _DEBUG(__LINE__, "mynet", 2, "Too many tentatives. Exiting program.\n");
      std::exit(-2);
    }
    _DEBUG(__LINE__, "mynet", 2, "Reconnecting to %s [try %d] in %d sec.\n", shownUrl(*settings).c_str(), failed,
           delay);
    say("Reconnecting to " + shownUrl(*settings) + " [try " + std::to_string(failed) + "] in " +
        std::to_string(delay) + " sec.");
  }
}

std::unique_ptr<StreamInfo> connectStream(const Reconnection& with, bool atOnce) {
  std::unique_ptr<StreamInfo> info;
  // With the answer read, reconnect returns only with a record, or once stopped.
  if (reconnect(5, -1, 1, &info, with, atOnce) >= 0 && info) return info;
  server_socket.close();
  return nullptr;
}
