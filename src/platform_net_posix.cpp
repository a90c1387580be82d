// POSIX sockets for the network layer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform.h"
#include "platform_net.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// Lets unique_ptr free the list from getaddrinfo, which must go back through freeaddrinfo and not
// delete.
struct FreeAddrInfo {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

// poll() on one descriptor until `deadline`; EINTR resumes with the time that is left.
WaitResult pollUntil(int fd, short events, Clock::time_point deadline) {
  // Each round works out the remaining time afresh, so signals cannot stretch the wait past the
  // deadline. A signal that requests a stop ends poll with EINTR, and the check at the top of the
  // next round sees it.
  for (;;) {
    if (stopRequested()) return WaitResult::Error;
    // Rounded up, so 0.4 ms left becomes a 1 ms wait, not a zero one that reports a timeout early.
    // A deadline already past gives 0: poll looks once and returns.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    const int ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    pollfd entry{fd, events, 0};
    const int n = ::poll(&entry, 1, ms);
    // An error or hang-up on the descriptor also makes n positive, so Ready means only that the
    // next call will not block, not that it will succeed.
    if (n > 0) return WaitResult::Ready;
    if (n == 0) return WaitResult::TimedOut;
    if (errno != EINTR) return WaitResult::Error;
  }
}

}  // namespace

bool setNonBlocking(int fd, bool on) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return ::fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) == 0;
}

Socket& Socket::operator=(Socket&& other) noexcept {
  // Without this test a self-move would close the very descriptor it is meant to keep.
  if (this != &other) {
    close();  // shut down before the descriptor is let go
    fd_ = std::move(other.fd_);
  }
  return *this;
}

void Socket::close() {
  if (!fd_.valid()) return;
  ::shutdown(fd_.get(), SHUT_RDWR);
  fd_.close();
}

std::optional<std::uint32_t> resolveIPv4(const std::string& host) {
  in_addr numeric{};
  // inet_aton takes every dotted form the classic numeric parse does ("127.1" too).
  if (::inet_aton(host.c_str(), &numeric) != 0) return numeric.s_addr;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Without a socket type the list would repeat each address once per type; only the first entry
  // is used here.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &raw) != 0 || raw == nullptr) return std::nullopt;
  const std::unique_ptr<addrinfo, FreeAddrInfo> list(raw);
  if (list->ai_addr == nullptr || list->ai_family != AF_INET) return std::nullopt;
  return reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr.s_addr;
}

// The flag is set as the socket is created, so a child process started at that moment by another
// thread cannot inherit it.
Socket tcpSocket() { return Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)); }

bool connectWithin(const Socket& socket, std::uint32_t address, std::uint16_t port,
                   std::chrono::milliseconds limit) {
  if (!socket.valid() || !setNonBlocking(socket.fd(), true)) return false;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  peer.sin_addr.s_addr = address;
  bool connected = ::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0;
  // On a non-blocking socket this errno means the connection is under way; other errors are final
  // and skip the wait.
  if (!connected && errno == EINPROGRESS) {
    if (pollUntil(socket.fd(), POLLOUT, Clock::now() + limit) == WaitResult::Ready) {
      int error = 0;
      socklen_t length = sizeof error;
      // Writable only means the attempt has ended. A refused connection also wakes the wait, and
      // SO_ERROR then holds ECONNREFUSED, so only 0 counts as connected.
      connected = ::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
  }
  // The readers expect blocking receives after their readiness wait.
  return setNonBlocking(socket.fd(), false) && connected;
}

WaitResult waitReadable(int fd, std::chrono::milliseconds limit) {
  // poll ignores a negative descriptor, so without this the call would sit out the limit and
  // report TimedOut.
  if (fd < 0) return WaitResult::Error;
  return pollUntil(fd, POLLIN, Clock::now() + limit);
}

WaitResult waitWritable(int fd, std::chrono::milliseconds limit) {
  if (fd < 0) return WaitResult::Error;
  return pollUntil(fd, POLLOUT, Clock::now() + limit);
}

ssize_t sendAll(int fd, const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  std::size_t sent = 0;
  while (sent < size) {
    // The kernel may take less than asked: of 10000 bytes it takes 4096, and the next round sends
    // 5904 from offset 4096.
    const ssize_t n = ::send(fd, bytes + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR && !stopRequested()) continue;
      // The count already sent is not reported, so after -1 the caller cannot resume the message.
      return -1;
    }
    sent += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(sent);
}

ssize_t recv(int fd, void* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, size, 0);
    if (n >= 0 || errno != EINTR || stopRequested()) return n;
  }
}

ssize_t recvNow(int fd, void* buffer, std::size_t size) {
  for (;;) {
    // The flag covers this one call and leaves the descriptor's blocking mode as it was.
    const ssize_t n = ::recv(fd, buffer, size, MSG_DONTWAIT);
    if (n >= 0 || errno != EINTR || stopRequested()) return n;
  }
}

std::pair<Socket, Socket> localSocketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {};
  return {Socket(fds[0]), Socket(fds[1])};
}

int pickFreeLoopbackPort() {
  const Socket probe = tcpSocket();
  if (!probe.valid()) return 0;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof local;
  // The port in local is zero, which lets the kernel choose one; getsockname then writes the
  // choice back into local. The probe holds the port until the function returns.
  if (::bind(probe.fd(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      ::getsockname(probe.fd(), reinterpret_cast<sockaddr*>(&local), &length) != 0)
    return 0;
  return ntohs(local.sin_port);
}

}  // namespace platform
