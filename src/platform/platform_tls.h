// TLS over a connected TCP socket: the client side of an https connection. The
// handshake is bounded and checks the server's certificate against the system's
// certificate store (plus an optional extra CA bundle), with the host name check and
// SNI; reads never block, so the connection's one readiness wait stays the only place
// that waits. No cryptography of our own: the system's TLS library does all of it
// (OpenSSL on POSIX, Schannel on Windows), in the TLS module (tunro-tls.so, tunro-tls.dll;
// platform_tls_module.h), loaded on the first handshake of the process, so that a
// process that never speaks TLS never maps it. Here are the waits, the deadlines and the
// stop checks between the module's calls (src/platform/common/, the same on every
// platform).
//
// SIGPIPE must be ignored by the process (OpenSSL writes with plain write calls); the
// recorder ignores it at start-up.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform_net.h"

struct TunroTls;
struct TunroTlsInterface;

namespace platform {

// The TLS module's file name ("tunro-tls.so"; "tunro-tls.dll" on Windows), and where it
// is looked for, in this order: beside the executable (the build tree), then in the
// install's module folder relative to the executable (a relocated install), then in the
// module folder fixed when the program was built (on Windows only beside the executable,
// as the zip holds it). Never in the current directory, and no environment variable
// changes it.
extern const char kTlsModuleName[];
std::vector<std::string> tlsModulePaths(const std::optional<std::string>& executableFolder);

// A loaded TLS module: its interface table, valid while the object lives.
class TlsModule;
// The table of `module`.
const TunroTlsInterface& tlsInterface(const TlsModule& module);

// Loads the TLS module at `path` and checks its interface version. None on failure,
// with one line in `error` (the system's reason, a missing entry function or another
// interface version).
std::shared_ptr<const TlsModule> loadTlsModule(const std::string& path, std::string& error);

// The process's TLS module: loaded at the first call (the first of tlsModulePaths that
// loads), then kept. None when none loads, with one line in `error`: the reason of each
// module found that would not load, or the folders looked in when there was none. The
// next call tries again.
std::shared_ptr<const TlsModule> processTlsModule(std::string& error);

struct TlsOptions {
  // The host name of the URL: sent as SNI (names only, not address literals) and checked
  // against the certificate (DNS names, or the IP address for a literal).
  std::string host;
  // False: the certificate is not checked at all (for a station with a broken one).
  bool verify = true;
  // An extra bundle of CA certificates (PEM) trusted beside the system's; empty: none.
  std::string caFile;
};

// One TLS session that owns its socket. Move-only; the destructor sends a close alert
// (best effort, never waiting) and closes the socket.
class TlsSession {
 public:
  TlsSession();
  ~TlsSession();
  TlsSession(TlsSession&&) noexcept;
  TlsSession& operator=(TlsSession&&) noexcept;
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // Runs the handshake over `socket` (connected), waiting at most `limit` in all, and
  // returns the session; none on failure, with `error` set to one line that gives
  // the TLS library's reason ("certificate verify failed: certificate has expired", "handshake
  // timed out after 10 s", ...), or why the TLS module cannot be loaded ("cannot load
  // the TLS module: ..."). The socket is left non-blocking, and closed on failure.
  static std::optional<TlsSession> handshake(Socket socket, const TlsOptions& options,
                                             std::chrono::milliseconds limit, std::string& error);

  bool isOpen() const { return tls_ != nullptr; }
  SocketHandle fd() const { return socket_.fd(); }
  // Decrypted bytes held by the session, readable without touching the socket.
  std::size_t pending() const;
  // Waits at most `limit` until read() has something to say: Ready at once when bytes
  // are pending, else the socket's readiness. Error when not open or a stop was requested.
  WaitResult waitReadable(std::chrono::milliseconds limit) const;
  static constexpr ssize_t kNothingYet = -2;
  // Never blocks: the count (at most `size`), 0 at the end of the stream (close alert or
  // the peer's close), -1 on error, kNothingYet when no application byte is there yet
  // (a record still incomplete, or only a protocol message such as a session ticket).
  ssize_t read(void* buffer, std::size_t size);
  // Sends all `size` bytes, waiting at most `limit` for each step the socket cannot take
  // at once. `size`, or -1 on error or time-out.
  ssize_t write(const void* data, std::size_t size, std::chrono::milliseconds limit);
  // Sends the close alert (without waiting) and closes the socket; harmless when not open.
  void close();
  // The last error of read or write, one line; empty when none.
  const std::string& lastError() const { return lastError_; }

 private:
  struct Destroy {
    const TunroTlsInterface* api;  // the table of the module that made the session
    void operator()(TunroTls* tls) const;
  };
  // Declared in this order: the session is freed first, then the module may be
  // unloaded, then the socket is closed.
  Socket socket_;
  std::shared_ptr<const TlsModule> module_;
  std::unique_ptr<TunroTls, Destroy> tls_;
  std::string lastError_;
  bool wantsSocket_ = false;  // the last read found only part of a record
  enum class Ended { No, Closed, Failed };
  Ended ended_ = Ended::No;   // the end of the stream or a failure, once met
};

}  // namespace platform
