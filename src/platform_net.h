// The thin layer over the operating system's sockets: name resolution, an IPv4 TCP
// socket that closes itself, a bounded connect, the one readiness wait of the program,
// and sends that never raise SIGPIPE. Nothing outside this layer calls socket, connect,
// poll or select; the connection type of mynet.h and the test harnesses build on it.
// Linux needs no socket-layer start-up, so there is none here.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "platform.h"

namespace platform {

// A move-only owner of one socket descriptor; the destructor shuts it down and closes
// it. A default-made Socket owns nothing (valid() false); descriptor 0 is a valid one.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() { close(); }
  Socket(Socket&& other) noexcept = default;
  Socket& operator=(Socket&& other) noexcept;

  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  // Shuts the socket down in both directions and closes it; harmless when not valid.
  void close();

 private:
  FileDescriptor fd_;
};

// The IPv4 address of `host` in network byte order: a dotted address is taken without
// a lookup, any other name through getaddrinfo (IPv4 only, first address). None when
// it cannot be resolved. Blocks for as long as the system resolver takes.
std::optional<std::uint32_t> resolveIPv4(const std::string& host);

// A new IPv4 stream socket (close-on-exec); not valid() when none can be created.
Socket tcpSocket();

// Connects `socket` to `address` (network order) and `port`, giving up after `limit`
// or when a stop was requested. True when connected; the socket is left blocking.
bool connectWithin(const Socket& socket, std::uint32_t address, std::uint16_t port,
                   std::chrono::milliseconds limit);

// Switches O_NONBLOCK on or off; false on failure.
bool setNonBlocking(int fd, bool on);

enum class WaitResult { Ready, TimedOut, Error };

// Waits until `fd` is readable (data, end of stream or a socket error all count as
// readable: the next recv tells which) for at most `limit`. Interrupted waits resume
// with the time that is left; once platform::stopRequested() is true it returns Error
// at once.
WaitResult waitReadable(int fd, std::chrono::milliseconds limit);

// The same for writing: Ready once a send would not block.
WaitResult waitWritable(int fd, std::chrono::milliseconds limit);

// Sends all `size` bytes (MSG_NOSIGNAL: a closed peer gives an error, never SIGPIPE).
// Returns `size`, or -1 on error. Blocks until the kernel has taken every byte.
ssize_t sendAll(int fd, const void* data, std::size_t size);

// One recv of at most `size` bytes: the count received, 0 at end of stream, -1 on
// error (interrupted calls are retried unless a stop was requested).
ssize_t recv(int fd, void* buffer, std::size_t size);

// The same without blocking: -1 with errno EAGAIN when nothing has arrived yet.
ssize_t recvNow(int fd, void* buffer, std::size_t size);

// A connected pair of local stream sockets (socketpair), for tests and in-process
// peers; both not valid() on failure.
std::pair<Socket, Socket> localSocketPair();

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0, then released),
// for test servers that need a port number before they start; 0 on failure.
int pickFreeLoopbackPort();

}  // namespace platform
