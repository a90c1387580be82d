// POSIX sockets for the network layer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/platform.h"
#include "platform/platform_net.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// A unique_ptr calls its deleter only for a non-null pointer. freeaddrinfo releases the whole
// chain, so owning the head of the list is enough.
struct FreeAddrInfo {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

// The descriptor of a socket handle (they are the same number on POSIX).
int fdOf(SocketHandle socket) { return static_cast<int>(socket); }

int systemFamily(Family family) {
  switch (family) {
    case Family::IPv4: return AF_INET;
    case Family::IPv6: return AF_INET6;
    case Family::Unspecified: break;
  }
  return AF_UNSPEC;
}

// poll() on one descriptor until `deadline`; EINTR resumes with the time that is left.
WaitResult pollUntil(SocketHandle fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Looked at on every pass: a stop signal ends poll with EINTR, and the next pass turns that
    // into Error instead of resuming the wait.
    if (stopRequested()) return WaitResult::Error;
    // Rounded up, since poll counts whole milliseconds: with 0.4 ms left, rounding down would give
    // 0 and report a timeout before the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    // Never negative, which poll would take as "wait forever". At or past the deadline, 0 still
    // makes one check, so a descriptor that is already ready is reported even with a limit of
    // zero.
    const int ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    pollfd entry{fdOf(fd), events, 0};
    const int n = ::poll(&entry, 1, ms);
    // poll also counts error and hang-up conditions here, so Ready means that the next call on the
    // descriptor will not block, not that it will succeed.
    if (n > 0) return WaitResult::Ready;
    if (n == 0) return WaitResult::TimedOut;
    if (errno != EINTR) return WaitResult::Error;
  }
}

}  // namespace

// Linux needs no socket-layer start-up.
std::optional<std::string> startSockets() { return std::nullopt; }

const char* socketLayerName() { return "POSIX"; }

// Reads the flags first and changes only O_NONBLOCK, because F_SETFL replaces the whole set of
// status flags.
bool setNonBlocking(SocketHandle fd, bool on) {
  const int flags = ::fcntl(fdOf(fd), F_GETFL);
  if (flags < 0) return false;
  return ::fcntl(fdOf(fd), F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) == 0;
}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();  // shut down before the descriptor is let go
    // The source is left with kNoSocket, so that one object alone owns the descriptor.
    fd_ = std::exchange(other.fd_, kNoSocket);
  }
  return *this;
}

// The shutdown ends the connection itself, even if another process holds a copy of the descriptor.
// The handle is swapped for kNoSocket as it is closed, so a second call cannot close a number that
// has since been reused.
void Socket::close() {
  if (!valid()) return;
  ::shutdown(fdOf(fd_), SHUT_RDWR);
  ::close(fdOf(std::exchange(fd_, kNoSocket)));
}

Address::Address(const void* sockaddrBytes, std::size_t length, std::uint16_t port)
    : length_(std::min(length, storage_.size())) {
  // Comes before the port is set: family() reads the copied bytes to tell which structure they
  // hold. The port is taken in host order and replaces whatever the source carried.
  std::memcpy(storage_.data(), sockaddrBytes, length_);
  if (family() == Family::IPv6)
    reinterpret_cast<sockaddr_in6*>(storage_.data())->sin6_port = htons(port);
  else if (family() == Family::IPv4)
    reinterpret_cast<sockaddr_in*>(storage_.data())->sin_port = htons(port);
}

Family Address::family() const {
  if (length_ == 0) return Family::Unspecified;
  switch (reinterpret_cast<const sockaddr*>(storage_.data())->sa_family) {
    case AF_INET: return Family::IPv4;
    case AF_INET6: return Family::IPv6;
    default: return Family::Unspecified;
  }
}

// Gives the address alone, without the port; with neither IPv4 nor IPv6 inside, the buffer stays
// empty and so does the result.
std::string Address::text() const {
  char buffer[INET6_ADDRSTRLEN] = "";
  if (family() == Family::IPv6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(storage_.data())->sin6_addr, buffer, sizeof buffer);
  else if (family() == Family::IPv4)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(storage_.data())->sin_addr, buffer, sizeof buffer);
  return buffer;
}

// The raw address in network order, 16 or 4 bytes. For any other family p stays null and n stays
// 0, which is a valid empty range and gives an empty vector.
std::vector<unsigned char> Address::bytes() const {
  const unsigned char* p = nullptr;
  std::size_t n = 0;
  if (family() == Family::IPv6) {
    p = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(storage_.data())->sin6_addr);
    n = 16;
  } else if (family() == Family::IPv4) {
    p = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(storage_.data())->sin_addr);
    n = 4;
  }
  return std::vector<unsigned char>(p, p + n);
}

// Compares the stored structure byte by byte, port included, so the same host on two ports is two
// addresses. The lengths are compared first, which keeps memcmp within what both sides hold.
bool Address::operator==(const Address& other) const {
  return length_ == other.length_ && std::memcmp(storage_.data(), other.storage_.data(), length_) == 0;
}

namespace {

// Built on first use. resolve() copies it into each lookup thread, so a lookup already running
// keeps the function it started with.
NameLookup& lookupSeam() {
  static NameLookup seam;
  return seam;
}

// One lookup in its own thread, shared with the waiter; whoever lets go last frees it.
struct Lookup {
  // Guards all the fields below; the lookup thread fills them under it in one go, so a waiter that
  // sees `finished` sees the complete result too.
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  std::vector<Address> addresses;
  std::string error;  // why nothing was found
};

// Keeps the resolver's order and drops repeats and other families. Each entry gets `port`, since
// the lookups here ask for no service.
std::vector<Address> addressesOf(const addrinfo* list, std::uint16_t port) {
  std::vector<Address> out;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_addr == nullptr || (a->ai_family != AF_INET && a->ai_family != AF_INET6)) continue;
    Address address(a->ai_addr, a->ai_addrlen, port);
    if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
  }
  return out;
}

// The addresses of `host` when it is an address literal; none when it is not one.
std::optional<std::vector<Address>> literalAddresses(const std::string& host, std::uint16_t port) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  // inet_aton takes every dotted form the classic numeric parse does ("127.1" too).
  if (::inet_aton(host.c_str(), &v4.sin_addr) != 0) return std::vector<Address>{Address(&v4, sizeof v4, port)};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo would list each address once for every type it knows.
  hints.ai_socktype = SOCK_STREAM;
  // Keeps this call from ever querying a name server: a host that is not a literal fails at once
  // and gives nullopt.
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* numeric = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &numeric) != 0) return std::nullopt;
  const std::unique_ptr<addrinfo, FreeAddrInfo> owned(numeric);
  return addressesOf(numeric, port);
}

// The system's lookup of the name `host`, or the tests' seam in its place.
std::vector<Address> lookUp(const std::string& host, std::uint16_t port, const NameLookup& seam,
                            std::string& error) {
  std::vector<Address> out;
  if (seam) {
    // The seam answers with address literals; an entry that does not parse as one is skipped.
    for (const std::string& literal : seam(host))
      if (auto addresses = literalAddresses(literal, port)) out.insert(out.end(), addresses->begin(), addresses->end());
    if (out.empty()) error = "unknown name";
    return out;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (const int code = ::getaddrinfo(host.c_str(), nullptr, &hints, &list); code != 0) {
    // EAI_SYSTEM means that the reason is in errno, so it is read before any other call can change
    // it.
    error = code == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(code);
    return out;
  }
  const std::unique_ptr<addrinfo, FreeAddrInfo> owned(list);
  out = addressesOf(list, port);
  if (out.empty()) error = "no IPv4 or IPv6 address";
  return out;
}

}  // namespace

void setNameLookup(NameLookup lookup) { lookupSeam() = std::move(lookup); }

// A literal is answered on the spot, without a thread. Every failure returns an empty vector and
// puts its reason in `why` when that is given; on success `why` is left alone.
std::vector<Address> resolve(const std::string& host, std::uint16_t port, std::chrono::milliseconds limit,
                             std::string* why) {
  const auto failed = [why](std::string reason) {
    if (why != nullptr) *why = std::move(reason);
    return std::vector<Address>{};
  };
  if (auto literal = literalAddresses(host, port)) return *literal;
  if (host.empty()) return failed("no host name");

  // Shared, not on the stack: after a timeout this function returns while the thread may still be
  // writing its result.
  auto lookup = std::make_shared<Lookup>();
  try {
    // The resolver has no time limit of its own that we can set: wait for it here, and
    // let a lookup that outlives the wait end in its thread.
    std::thread([lookup, host, port, seam = lookupSeam()] {
      std::string error;
      // Runs before the mutex is taken. Under the lock, it would block the waiter below for the
      // whole lookup, and neither the limit nor a stop would be noticed.
      std::vector<Address> addresses = lookUp(host, port, seam, error);
      const std::lock_guard<std::mutex> lock(lookup->mutex);
      lookup->addresses = std::move(addresses);
      lookup->error = std::move(error);
      lookup->finished = true;
      lookup->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return failed("no thread for the lookup");  // as unresolved as a lookup that failed
  }
  const auto deadline = Clock::now() + limit;
  std::unique_lock<std::mutex> lock(lookup->mutex);
  // The condition is tested again after each wake-up, which may be spurious or just the end of a
  // slice. With a limit of 250 ms the waits end at about 100, 200 and 250 ms.
  while (!lookup->finished && !stopRequested()) {
    const auto now = Clock::now();
    if (now >= deadline) return failed("no answer within " + limitText(limit));
    // In short slices, so that a stop signal is seen soon.
    lookup->done.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(100)));
  }
  // An answer that arrived together with a stop is still used; only an unfinished lookup counts as
  // stopped.
  if (!lookup->finished) return failed("stopped");
  if (lookup->addresses.empty() && why != nullptr) *why = lookup->error;
  return lookup->addresses;
}

Socket tcpSocket(Family family) { return Socket(::socket(systemFamily(family), SOCK_STREAM | SOCK_CLOEXEC, 0)); }

// Connects in non-blocking mode so that the wait can be limited, then puts the socket back in
// blocking mode whatever the outcome. On a failed connection errno holds the reason.
bool connectWithin(const Socket& socket, const Address& address, std::chrono::milliseconds limit) {
  if (!socket.valid() || address.length() == 0 || !setNonBlocking(socket.fd(), true)) return false;
  bool connected = ::connect(fdOf(socket.fd()), static_cast<const sockaddr*>(address.data()),
                             static_cast<socklen_t>(address.length())) == 0;
  int error = connected ? 0 : errno;
  if (!connected && error == EINPROGRESS) {
    // Stands unless the wait reports Ready, so a stop or a failed poll also reaches the caller as
    // ETIMEDOUT.
    error = ETIMEDOUT;
    if (pollUntil(socket.fd(), POLLOUT, Clock::now() + limit) == WaitResult::Ready) {
      // A refused connection makes the socket writable as well. SO_ERROR tells them apart: 0 when
      // connected, otherwise the cause, such as ECONNREFUSED.
      socklen_t length = sizeof error;
      if (::getsockopt(fdOf(socket.fd()), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
      connected = error == 0;
    }
  }
  // The readers expect blocking receives after their readiness wait.
  const bool blocking = setNonBlocking(socket.fd(), false);
  // Set last, because the fcntl calls just before may change errno.
  if (!connected) errno = error;  // why it failed, for the caller's message
  return blocking && connected;
}

WaitResult waitReadable(SocketHandle fd, std::chrono::milliseconds limit) {
  // poll ignores a negative descriptor and would simply sleep through the whole limit.
  if (fd < 0) return WaitResult::Error;
  return pollUntil(fd, POLLIN, Clock::now() + limit);
}

WaitResult waitWritable(SocketHandle fd, std::chrono::milliseconds limit) {
  if (fd < 0) return WaitResult::Error;
  return pollUntil(fd, POLLOUT, Clock::now() + limit);
}

// Returns `size` or -1, never a partial count: after -1 some of the bytes may already have gone
// out.
ssize_t sendAll(SocketHandle fd, const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  std::size_t sent = 0;
  while (sent < size) {
    // With MSG_NOSIGNAL, a peer that has closed gives EPIPE instead of raising SIGPIPE.
    const ssize_t n = ::send(fdOf(fd), bytes + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR && !stopRequested()) continue;
      return -1;
    }
    sent += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(sent);
}

// An interrupted receive is repeated unless a stop was requested; then the caller gets -1 with
// errno EINTR. 0 is the end of the stream.
ssize_t recv(SocketHandle fd, void* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::recv(fdOf(fd), buffer, size, 0);
    if (n >= 0 || errno != EINTR || stopRequested()) return n;
  }
}

// MSG_DONTWAIT applies to this call only, so the descriptor keeps its blocking mode. "Nothing
// there yet" comes back as kWouldBlock, apart from the 0 that ends the stream.
ssize_t recvNow(SocketHandle fd, void* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::recv(fdOf(fd), buffer, size, MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return kWouldBlock;
    if (errno != EINTR || stopRequested()) return n;
  }
}

bool setReceiveTimeout(SocketHandle fd, std::chrono::milliseconds limit) {
  if (fd < 0 || limit.count() < 0) return false;
  // 1500 ms becomes 1 s and 500000 µs. A limit of 0 switches the timeout off, so receives wait
  // without end.
  const timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  return ::setsockopt(fdOf(fd), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

// Unlike recv(), it does not repeat after EINTR. When the time from setReceiveTimeout() runs out,
// it returns -1 with errno EAGAIN.
ssize_t recvWaiting(SocketHandle fd, void* buffer, std::size_t size) { return ::recv(fdOf(fd), buffer, size, 0); }

bool setReceiveLowWater(SocketHandle fd, int bytes) {
  if (fd < 0 || bytes < 1) return false;
  return ::setsockopt(fdOf(fd), SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes) == 0;
}

std::pair<Socket, Socket> localSocketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {};
  return {Socket(fds[0]), Socket(fds[1])};
}

int pickFreeLoopbackPort() {
  const Socket probe = tcpSocket();
  if (!probe.valid()) return 0;
  // The port stays zero, which asks the kernel to choose a free one at bind; getsockname then
  // reads which it was.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof local;
  if (::bind(fdOf(probe.fd()), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      ::getsockname(fdOf(probe.fd()), reinterpret_cast<sockaddr*>(&local), &length) != 0)
    return 0;
  return ntohs(local.sin_port);
}

// `port` goes in as the wish, 0 for any free port, and comes out as the port really bound. It is
// changed only on success.
Socket listenOnLoopback(Family family, int& port) {
  Socket listener = tcpSocket(family);
  if (!listener.valid()) return {};
  sockaddr_storage local{};
  // Set to the size of the structure in use, since bind is given it as the address length;
  // getsockname then takes it as the room available and writes the real length back.
  socklen_t length = 0;
  if (family == Family::IPv6) {
    auto* six = reinterpret_cast<sockaddr_in6*>(&local);
    six->sin6_family = AF_INET6;
    six->sin6_addr = in6addr_loopback;
    six->sin6_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof *six;
  } else {
    auto* four = reinterpret_cast<sockaddr_in*>(&local);
    four->sin_family = AF_INET;
    four->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    four->sin_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof *four;
  }
  if (::bind(fdOf(listener.fd()), reinterpret_cast<const sockaddr*>(&local), length) != 0 ||
      ::listen(fdOf(listener.fd()), 16) != 0 ||
      ::getsockname(fdOf(listener.fd()), reinterpret_cast<sockaddr*>(&local), &length) != 0)
    return {};
  port = ntohs(family == Family::IPv6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                                      : reinterpret_cast<sockaddr_in*>(&local)->sin_port);
  return listener;
}

Socket acceptWithin(const Socket& listener, std::chrono::milliseconds limit) {
  if (!listener.valid() || waitReadable(listener.fd(), limit) != WaitResult::Ready) return {};
  // An accepted socket does not inherit close-on-exec from its listener, so the flag is given
  // again.
  return Socket(::accept4(fdOf(listener.fd()), nullptr, nullptr, SOCK_CLOEXEC));
}

}  // namespace platform
