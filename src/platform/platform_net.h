// The thin layer over the operating system's sockets: bounded name resolution, IPv4 and
// IPv6 TCP sockets that close themselves, a bounded connect, the one readiness wait of the program,
// and sends that never raise SIGPIPE. Nothing outside this layer calls socket, connect,
// poll or select; the connection type of mynet.h and the test harnesses build on it.
// No system header is needed to use it: sockets are held as SocketHandle, families as
// Family, and failures are told by the return values (and lastError() of platform.h).
#pragma once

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

// The system's handle of a socket: a file descriptor on POSIX, a SOCKET on Windows (an
// unsigned value of pointer size, held here as the signed integer of that size, so that
// the invalid SOCKET is -1 as on POSIX). Real sockets are 0 or more.
using SocketHandle = std::intptr_t;
inline constexpr SocketHandle kNoSocket = -1;

// The socket layer's start-up, before each connection (the Windows one is started once
// and kept). Returns what to print on standard output when it failed (the connection is
// tried all the same), none when the layer is ready: on POSIX always.
std::optional<std::string> startSockets();

// The name of the socket layer for the log's "Using %s sockets": "POSIX", "win32".
const char* socketLayerName();

// A move-only owner of one socket; the destructor shuts it down and closes it. A
// default-made Socket owns nothing (valid() false); descriptor 0 is a valid one.
class Socket {
 public:
  Socket() = default;
  explicit Socket(SocketHandle fd) : fd_(fd) {}
  ~Socket() { close(); }
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, kNoSocket)) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool valid() const { return fd_ >= 0; }
  SocketHandle fd() const { return fd_; }
  // Shuts the socket down in both directions and closes it; harmless when not valid.
  void close();

 private:
  SocketHandle fd_ = kNoSocket;
};

// The address families of the program.
enum class Family { Unspecified, IPv4, IPv6 };

// One address to connect to: IPv4 or IPv6, with its port.
class Address {
 public:
  Address() = default;
  // From the system's socket address (sockaddr_in or sockaddr_in6) of `length` bytes,
  // with `port` put in.
  Address(const void* sockaddrBytes, std::size_t length, std::uint16_t port);
  Family family() const;
  const void* data() const { return storage_.data(); }
  std::size_t length() const { return length_; }
  // "127.0.0.1", "::1".
  std::string text() const;
  // The address itself in network order: 4 bytes (IPv4) or 16 (IPv6); empty when unspecified.
  std::vector<unsigned char> bytes() const;
  bool operator==(const Address& other) const;

 private:
  std::array<unsigned char, 128> storage_{};  // room for any socket address (sockaddr_storage)
  std::size_t length_ = 0;
};

// The addresses of `host` with `port`, IPv4 and IPv6, in the order the system prefers.
// An address literal (dotted IPv4 in any classic form, such as "127.1", or IPv6) is
// taken without a lookup; a name goes to getaddrinfo in a thread of its own, waited for
// at most `limit` (or until a stop is requested): a lookup still running then is left
// to finish by itself and its answer dropped. Empty when nothing was found in time; `why`
// (when given) then says why in the resolver's words (gai_strerror's "Name or service not
// known"; on Windows FormatMessage's "No such host is known"), or "no answer within N
// seconds".
std::vector<Address> resolve(const std::string& host, std::uint16_t port, std::chrono::milliseconds limit,
                             std::string* why = nullptr);

// A time limit in the words of a reason: "10 seconds", or "300 ms" for one that is no
// whole number of seconds.
inline std::string limitText(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " seconds";
  return std::to_string(limit.count()) + " ms";
}

// Tests only: makes resolve() call `lookup` in the system's place for names (in the
// lookup's thread, bounded as the system's lookup is): it gives the addresses of `host`
// as address literals ("::1", "127.0.0.1"), in order, and none when the name is
// unknown ("unknown name" is then the reason). An empty function restores the system's
// lookup.
using NameLookup = std::function<std::vector<std::string>(const std::string& host)>;
void setNameLookup(NameLookup lookup);

// A new stream socket of `family` (close-on-exec, not inherited by programs started
// later); not valid() when none can be created.
Socket tcpSocket(Family family = Family::IPv4);

// Connects `socket` to `address`, giving up after `limit` or when a stop was requested.
// True when connected; the socket is left blocking (on Windows non-blocking: see below).
// On failure lastError() says why (ETIMEDOUT, on Windows WSAETIMEDOUT, when the limit
// passed).
bool connectWithin(const Socket& socket, const Address& address, std::chrono::milliseconds limit);

// Switches O_NONBLOCK on or off; false on failure. On Windows every socket of this layer
// stays non-blocking (its readiness waits are WSAEventSelect's, which needs that), and
// the calls below that block (recv, sendAll) do their waiting in the layer: switching
// blocking on there only says true.
bool setNonBlocking(SocketHandle fd, bool on);

enum class WaitResult { Ready, TimedOut, Error };

// Waits until `fd` is readable (data, end of stream or a socket error all count as
// readable: the next recv tells which) for at most `limit`. Interrupted waits resume
// with the time that is left; once platform::stopRequested() is true it returns Error
// at once.
// A stop request ends the wait at once: on POSIX the stop signal interrupts it, on
// Windows the wait is on the socket's event together with the stop event.
WaitResult waitReadable(SocketHandle fd, std::chrono::milliseconds limit);

// The same for writing: Ready once a send would not block.
WaitResult waitWritable(SocketHandle fd, std::chrono::milliseconds limit);

// Sends all `size` bytes (MSG_NOSIGNAL: a closed peer gives an error, never SIGPIPE).
// Returns `size`, or -1 on error. Blocks until the kernel has taken every byte.
ssize_t sendAll(SocketHandle fd, const void* data, std::size_t size);

// One recv of at most `size` bytes: the count received, 0 at end of stream, -1 on
// error (interrupted calls are retried unless a stop was requested).
ssize_t recv(SocketHandle fd, void* buffer, std::size_t size);

// What recvNow gives when nothing has arrived yet.
inline constexpr ssize_t kWouldBlock = -2;

// The same without blocking: kWouldBlock when nothing has arrived yet.
ssize_t recvNow(SocketHandle fd, void* buffer, std::size_t size);

// How long a blocking recv on `fd` waits at most (SO_RCVTIMEO; 0: for ever). False when
// refused.
bool setReceiveTimeout(SocketHandle fd, std::chrono::milliseconds limit);

// One blocking recv of at most `size` bytes, the wait and the read in one call: it
// returns once the low-water mark is reached (setReceiveLowWater) or, at the receive
// timeout, with what has come if anything. The count, 0 at end of stream, or -1 with
// errno: EAGAIN when the timeout passed with nothing, EINTR when a signal came.
ssize_t recvWaiting(SocketHandle fd, void* buffer, std::size_t size);

// Asks the kernel to report `fd` readable (and a blocking recv to return) only once at
// least `bytes` are waiting, or at end of stream or error (SO_RCVLOWAT; 1 is the usual
// behaviour). A readiness wait's time limit still ends the wait. False when refused:
// Winsock has no such mark, so on Windows only 1 is taken.
bool setReceiveLowWater(SocketHandle fd, int bytes);

// A connected pair of local stream sockets (socketpair; on Windows two TCP sockets over
// 127.0.0.1), for tests and in-process peers; both not valid() on failure.
std::pair<Socket, Socket> localSocketPair();

// A TCP socket of `family` listening on its loopback address, on `port` (0: a free one),
// for test servers; its port in `port`. Not valid() on failure.
Socket listenOnLoopback(Family family, int& port);

// The next connection on `listener`, waiting at most `limit` (or until a stop is
// requested); not valid() when none came.
Socket acceptWithin(const Socket& listener, std::chrono::milliseconds limit);

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0, then released),
// for test servers that need a port number before they start; 0 on failure.
int pickFreeLoopbackPort();

}  // namespace platform
