// The thin layer over the operating system's sockets: bounded name resolution, IPv4 and
// IPv6 TCP sockets that close themselves, a bounded connect, the one readiness wait of the program,
// and sends that never raise SIGPIPE. Nothing outside this layer calls socket, connect,
// poll or select; the connection type of mynet.h and the test harnesses build on it.
// Linux needs no socket-layer start-up, so there is none here.
#pragma once

#include <netdb.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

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

// One address to connect to: IPv4 or IPv6, with its port.
class Address {
 public:
  Address() = default;
  Address(const void* sockaddrBytes, std::size_t length, std::uint16_t port);
  int family() const;
  const void* data() const { return storage_.data(); }
  std::size_t length() const { return length_; }
  // "127.0.0.1", "::1".
  std::string text() const;
  bool operator==(const Address& other) const;

 private:
  std::array<unsigned char, 128> storage_{};  // room for any socket address (sockaddr_storage)
  std::size_t length_ = 0;
};

// The addresses of `host` with `port`, IPv4 and IPv6, in the order the system prefers.
// An address literal (dotted IPv4 in any classic form, such as "127.1", or IPv6) is
// taken without a lookup; a name goes to getaddrinfo in a thread of its own, waited for
// at most `limit` (or until a stop is requested): a lookup still running then is left
// to finish by itself and its answer dropped. Empty when nothing was found in time.
std::vector<Address> resolve(const std::string& host, std::uint16_t port, std::chrono::milliseconds limit);

// Tests only: makes resolve() call `lookup` (in getaddrinfo's place, same contract)
// for names; an empty function restores getaddrinfo.
using NameLookup = std::function<int(const char* host, const addrinfo* hints, addrinfo** list)>;
void setNameLookup(NameLookup lookup);

// A new stream socket of `family` (AF_INET, AF_INET6; close-on-exec); not valid() when
// none can be created.
Socket tcpSocket(int family = AF_INET);

// Connects `socket` to `address`, giving up after `limit` or when a stop was requested.
// True when connected; the socket is left blocking. On failure errno says why
// (ETIMEDOUT when the limit passed).
bool connectWithin(const Socket& socket, const Address& address, std::chrono::milliseconds limit);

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

// Asks the kernel to report `fd` readable (and a blocking recv to return) only once at
// least `bytes` are waiting, or at end of stream or error (SO_RCVLOWAT; 1 is the usual
// behaviour). A readiness wait's time limit still ends the wait. False when refused.
bool setReceiveLowWater(int fd, int bytes);

// A connected pair of local stream sockets (socketpair), for tests and in-process
// peers; both not valid() on failure.
std::pair<Socket, Socket> localSocketPair();

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0, then released),
// for test servers that need a port number before they start; 0 on failure.
int pickFreeLoopbackPort();

}  // namespace platform
