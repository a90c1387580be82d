// Windows Sockets 2 for the network layer. Every socket is non-blocking; every wait is
// WSAWaitForMultipleEvents on the socket's event (WSAEventSelect) together with the stop
// event, so that Ctrl-C, Ctrl-Break, the closing of the console and the stop timer end
// any wait at once. The calls that block by contract (recv, sendAll) wait that way too.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/platform.h"
#include "platform/platform_net.h"
#include "platform/win32/win32.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

SOCKET socketOf(SocketHandle handle) { return static_cast<SOCKET>(handle); }

int systemFamily(Family family) {
  switch (family) {
    case Family::IPv4: return AF_INET;
    case Family::IPv6: return AF_INET6;
    case Family::Unspecified: break;
  }
  return AF_UNSPEC;
}

// WSAStartup, once for the process (the layer's own calls need it before any
// connection does).
bool socketsReady() {
  static const bool ready = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

struct FreeAddrInfo {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

// An event of the socket layer that closes itself.
class SocketEvent {
 public:
  SocketEvent() : event_(::WSACreateEvent()) {}
  ~SocketEvent() {
    if (event_ != WSA_INVALID_EVENT) ::WSACloseEvent(event_);
  }
  SocketEvent(const SocketEvent&) = delete;
  SocketEvent& operator=(const SocketEvent&) = delete;
  bool valid() const { return event_ != WSA_INVALID_EVENT; }
  WSAEVENT get() const { return event_; }

 private:
  WSAEVENT event_;
};

// The events of `socket` tied to `event` while the object lives; the socket is let go
// again (and stays non-blocking) at its end.
class EventSelection {
 public:
  EventSelection(SOCKET socket, WSAEVENT event, long events)
      : socket_(socket), selected_(::WSAEventSelect(socket, event, events) == 0) {}
  ~EventSelection() {
    if (selected_) ::WSAEventSelect(socket_, nullptr, 0);
  }
  EventSelection(const EventSelection&) = delete;
  EventSelection& operator=(const EventSelection&) = delete;
  bool selected() const { return selected_; }

 private:
  SOCKET socket_;
  bool selected_;
};

enum class Direction { Read, Write };

// True when `socket` is ready for `direction` now (data, end of stream or an error count
// as readable; an error as writable too, so that the next call tells it).
bool readyNow(SOCKET socket, Direction direction) {
  fd_set ready;
  fd_set failed;
  FD_ZERO(&ready);
  FD_ZERO(&failed);
  FD_SET(socket, &ready);
  FD_SET(socket, &failed);
  timeval none{0, 0};
  const int n = direction == Direction::Read ? ::select(0, &ready, nullptr, &failed, &none)
                                             : ::select(0, nullptr, &ready, &failed, &none);
  return n != 0;  // an error of select itself is for the next call to tell, too
}

// Waits until `socket` is ready for `direction` or `deadline`; the stop event ends it.
// The socket's state is looked at once its event is tied, so that nothing that came
// before the wait is missed, and again in slices of a second at most.
WaitResult waitUntil(SOCKET socket, Direction direction, Clock::time_point deadline) {
  if (stopRequested()) return WaitResult::Error;
  const SocketEvent event;
  if (!event.valid()) return WaitResult::Error;
  const long events = direction == Direction::Read ? FD_READ | FD_CLOSE | FD_ACCEPT : FD_WRITE | FD_CLOSE;
  const EventSelection selection(socket, event.get(), events);
  if (!selection.selected()) return WaitResult::Error;
  for (;;) {
    if (readyNow(socket, direction)) return WaitResult::Ready;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return WaitResult::TimedOut;
    const DWORD slice = static_cast<DWORD>(std::min<std::int64_t>(left.count(), 1000));
    const WSAEVENT both[2] = {event.get(), win32::stopEvent()};
    const DWORD woke = ::WSAWaitForMultipleEvents(2, both, FALSE, slice, FALSE);
    if (woke == WSA_WAIT_EVENT_0 + 1 || stopRequested()) return WaitResult::Error;
    if (woke == WSA_WAIT_FAILED) return WaitResult::Error;
    if (woke == WSA_WAIT_EVENT_0) {
      WSANETWORKEVENTS happened{};
      ::WSAEnumNetworkEvents(socket, event.get(), &happened);  // resets the event
      if ((happened.lNetworkEvents & FD_CLOSE) != 0) return WaitResult::Ready;
    }
  }
}

// A wait of no set length: in slices of an hour, until ready or stopped.
bool waitLong(SOCKET socket, Direction direction) {
  for (;;) {
    const WaitResult result = waitUntil(socket, direction, Clock::now() + std::chrono::hours(1));
    if (result == WaitResult::Ready) return true;
    if (result == WaitResult::Error) return false;
  }
}

// Each socket of the layer: non-blocking, and not inherited by programs started later.
Socket prepared(SOCKET socket) {
  if (socket == INVALID_SOCKET) return {};
  Socket owned(static_cast<SocketHandle>(socket));
  u_long on = 1;
  if (::ioctlsocket(socket, FIONBIO, &on) != 0) return {};
  ::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
  return owned;
}

}  // namespace

std::optional<std::string> startSockets() {
  // Started at each connection, as the program always has; the layer's own start-up
  // keeps it started, so this only counts one more user.
  WSADATA data{};
  if (::WSAStartup(MAKEWORD(2, 0), &data) != 0) return std::string("Impossible d'initialiser l'API Winsock 2.0");
  return std::nullopt;
}

const char* socketLayerName() { return "win32"; }

bool setNonBlocking(SocketHandle fd, bool on) {
  if (fd < 0) return false;
  // Blocking stays off: the waits of this layer need it (see platform_net.h).
  if (!on) return true;
  u_long yes = 1;
  return ::ioctlsocket(socketOf(fd), FIONBIO, &yes) == 0;
}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, kNoSocket);
  }
  return *this;
}

void Socket::close() {
  if (!valid()) return;
  const SOCKET socket = socketOf(std::exchange(fd_, kNoSocket));
  ::shutdown(socket, SD_BOTH);
  ::closesocket(socket);
}

Address::Address(const void* sockaddrBytes, std::size_t length, std::uint16_t port)
    : length_(std::min(length, storage_.size())) {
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

std::string Address::text() const {
  char buffer[INET6_ADDRSTRLEN] = "";
  if (family() == Family::IPv6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(storage_.data())->sin6_addr, buffer, sizeof buffer);
  else if (family() == Family::IPv4)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(storage_.data())->sin_addr, buffer, sizeof buffer);
  return buffer;
}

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

bool Address::operator==(const Address& other) const {
  return length_ == other.length_ && std::memcmp(storage_.data(), other.storage_.data(), length_) == 0;
}

namespace {

NameLookup& lookupSeam() {
  static NameLookup seam;
  return seam;
}

// One lookup in its own thread, shared with the waiter; whoever lets go last frees it.
struct Lookup {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  std::vector<Address> addresses;
  std::string error;  // why nothing was found
};

std::vector<Address> addressesOf(const addrinfo* list, std::uint16_t port) {
  std::vector<Address> out;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_addr == nullptr || (a->ai_family != AF_INET && a->ai_family != AF_INET6)) continue;
    Address address(a->ai_addr, a->ai_addrlen, port);
    if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
  }
  return out;
}

// The classic numeric forms of IPv4 ("127.1" too), as inet_addr reads them; it cannot
// tell 255.255.255.255 from a failure, so that one is left to getaddrinfo.
std::optional<std::vector<Address>> literalAddresses(const std::string& host, std::uint16_t port) {
  if (!host.empty() && host.find_first_not_of("0123456789.xXabcdefABCDEF") == std::string::npos) {
    const unsigned long v4 = ::inet_addr(host.c_str());
    if (v4 != INADDR_NONE) {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = v4;
      return std::vector<Address>{Address(&address, sizeof address, port)};
    }
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* numeric = nullptr;
  if (host.empty() || ::getaddrinfo(host.c_str(), nullptr, &hints, &numeric) != 0) return std::nullopt;
  const std::unique_ptr<addrinfo, FreeAddrInfo> owned(numeric);
  return addressesOf(numeric, port);
}

std::vector<Address> lookUp(const std::string& host, std::uint16_t port, const NameLookup& seam,
                            std::string& error) {
  std::vector<Address> out;
  if (seam) {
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
    // Winsock's error codes, in the system's words.
    error = win32::errorText(static_cast<DWORD>(code));
    return out;
  }
  const std::unique_ptr<addrinfo, FreeAddrInfo> owned(list);
  out = addressesOf(list, port);
  if (out.empty()) error = "no IPv4 or IPv6 address";
  return out;
}

}  // namespace

void setNameLookup(NameLookup lookup) { lookupSeam() = std::move(lookup); }

std::vector<Address> resolve(const std::string& host, std::uint16_t port, std::chrono::milliseconds limit,
                             std::string* why) {
  const auto failed = [why](std::string reason) {
    if (why != nullptr) *why = std::move(reason);
    return std::vector<Address>{};
  };
  if (!socketsReady()) return failed("the socket layer did not start");
  if (auto literal = literalAddresses(host, port)) return *literal;
  if (host.empty()) return failed("no host name");

  auto lookup = std::make_shared<Lookup>();
  try {
    // The resolver has no time limit of its own that we can set: wait for it here, and
    // let a lookup that outlives the wait end in its thread.
    std::thread([lookup, host, port, seam = lookupSeam()] {
      std::string error;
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
  while (!lookup->finished && !stopRequested()) {
    const auto now = Clock::now();
    if (now >= deadline) return failed("no answer within " + limitText(limit));
    // In short slices, so that a stop request is seen soon.
    lookup->done.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(100)));
  }
  if (!lookup->finished) return failed("stopped");
  if (lookup->addresses.empty() && why != nullptr) *why = lookup->error;
  return lookup->addresses;
}

Socket tcpSocket(Family family) {
  if (!socketsReady()) return {};
  return prepared(::WSASocketW(systemFamily(family), SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                               WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
}

namespace {

// connectWithin's steps; false with the reason in `error` (a Winsock error code).
bool connectOrSay(const Socket& socket, const Address& address, std::chrono::milliseconds limit, int& error) {
  const auto fail = [&error](int code) {
    error = code;
    return false;
  };
  if (!socket.valid() || address.length() == 0) return fail(WSAEINVAL);
  const SOCKET s = socketOf(socket.fd());
  const SocketEvent event;
  if (!event.valid()) return fail(::WSAGetLastError());
  // Tied before the connect, so that its outcome (FD_CONNECT, with the error) is never
  // missed, however soon it comes.
  const EventSelection selection(s, event.get(), FD_CONNECT);
  if (!selection.selected()) return fail(::WSAGetLastError());
  if (::connect(s, static_cast<const sockaddr*>(address.data()), static_cast<int>(address.length())) == 0)
    return true;
  if (::WSAGetLastError() != WSAEWOULDBLOCK) return fail(::WSAGetLastError());
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return fail(WSAETIMEDOUT);
    if (stopRequested()) return fail(WSAEINTR);
    const WSAEVENT both[2] = {event.get(), win32::stopEvent()};
    const DWORD woke = ::WSAWaitForMultipleEvents(2, both, FALSE,
                                                  static_cast<DWORD>(std::min<std::int64_t>(left.count(), 1000)), FALSE);
    if (woke == WSA_WAIT_EVENT_0) {
      WSANETWORKEVENTS happened{};
      if (::WSAEnumNetworkEvents(s, event.get(), &happened) != 0) return fail(::WSAGetLastError());
      if ((happened.lNetworkEvents & FD_CONNECT) != 0) {
        const int outcome = happened.iErrorCode[FD_CONNECT_BIT];
        return outcome == 0 || fail(outcome);
      }
    } else if (woke == WSA_WAIT_EVENT_0 + 1) {
      return fail(WSAEINTR);  // stopped
    } else if (woke != WSA_WAIT_TIMEOUT) {
      return fail(::WSAGetLastError());
    }
  }
}

}  // namespace

bool connectWithin(const Socket& socket, const Address& address, std::chrono::milliseconds limit) {
  int error = 0;
  if (connectOrSay(socket, address, limit, error)) return true;
  // Set once the event and its selection are gone, whose calls could overwrite it.
  ::WSASetLastError(error);
  return false;
}

WaitResult waitReadable(SocketHandle fd, std::chrono::milliseconds limit) {
  if (fd < 0) return WaitResult::Error;
  return waitUntil(socketOf(fd), Direction::Read, Clock::now() + limit);
}

WaitResult waitWritable(SocketHandle fd, std::chrono::milliseconds limit) {
  if (fd < 0) return WaitResult::Error;
  return waitUntil(socketOf(fd), Direction::Write, Clock::now() + limit);
}

ssize_t sendAll(SocketHandle fd, const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  std::size_t sent = 0;
  while (sent < size) {
    const int ask = static_cast<int>(std::min<std::size_t>(size - sent, INT_MAX));
    const int n = ::send(socketOf(fd), bytes + sent, ask, 0);
    if (n == SOCKET_ERROR) {
      if (::WSAGetLastError() == WSAEWOULDBLOCK && waitLong(socketOf(fd), Direction::Write)) continue;
      return -1;
    }
    sent += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(sent);
}

ssize_t recv(SocketHandle fd, void* buffer, std::size_t size) {
  const int ask = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
  for (;;) {
    const int n = ::recv(socketOf(fd), static_cast<char*>(buffer), ask, 0);
    if (n != SOCKET_ERROR) return n;
    if (::WSAGetLastError() != WSAEWOULDBLOCK || !waitLong(socketOf(fd), Direction::Read)) return -1;
  }
}

ssize_t recvNow(SocketHandle fd, void* buffer, std::size_t size) {
  const int ask = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
  const int n = ::recv(socketOf(fd), static_cast<char*>(buffer), ask, 0);
  if (n != SOCKET_ERROR) return n;
  return ::WSAGetLastError() == WSAEWOULDBLOCK ? kWouldBlock : -1;
}

bool setReceiveTimeout(SocketHandle, std::chrono::milliseconds) {
  // The sockets are non-blocking (their waits are select's): there is no blocking
  // receive to bound, and the caller waits for readiness instead.
  return false;
}

ssize_t recvWaiting(SocketHandle, void*, std::size_t) {
  errno = EINVAL;
  return -1;
}

bool setReceiveLowWater(SocketHandle fd, int bytes) {
  // Winsock has no receive low-water mark (SO_RCVLOWAT is refused): only the usual
  // behaviour, a wake for every byte, is to be had.
  return fd >= 0 && bytes == 1;
}

Socket listenOnLoopback(Family family, int& port) {
  Socket listener = tcpSocket(family);
  if (!listener.valid()) return {};
  const SOCKET s = socketOf(listener.fd());
  sockaddr_storage local{};
  int length = 0;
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
  if (::bind(s, reinterpret_cast<const sockaddr*>(&local), length) != 0 || ::listen(s, 16) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&local), &length) != 0)
    return {};
  port = ntohs(family == Family::IPv6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                                      : reinterpret_cast<sockaddr_in*>(&local)->sin_port);
  return listener;
}

Socket acceptWithin(const Socket& listener, std::chrono::milliseconds limit) {
  if (!listener.valid() || waitReadable(listener.fd(), limit) != WaitResult::Ready) return {};
  return prepared(::accept(socketOf(listener.fd()), nullptr, nullptr));
}

std::pair<Socket, Socket> localSocketPair() {
  // Windows has no socketpair: two ends of a TCP connection over 127.0.0.1.
  int port = 0;
  const Socket listener = listenOnLoopback(Family::IPv4, port);
  Socket client = tcpSocket(Family::IPv4);
  const auto target = resolve("127.0.0.1", static_cast<std::uint16_t>(port), std::chrono::seconds(1));
  if (!listener.valid() || !client.valid() || target.empty() ||
      !connectWithin(client, target.front(), std::chrono::seconds(5)))
    return {};
  Socket server = acceptWithin(listener, std::chrono::seconds(5));
  if (!server.valid()) return {};
  return {std::move(client), std::move(server)};
}

int pickFreeLoopbackPort() {
  int port = 0;
  const Socket probe = listenOnLoopback(Family::IPv4, port);
  return probe.valid() ? port : 0;
}

}  // namespace platform
