// TLS sessions through OpenSSL.
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>

#include "platform.h"
#include "platform_tls.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

bool isAddressLiteral(const std::string& host) {
  unsigned char buffer[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// OpenSSL's reason for the failure of a call that gave `code`, in one line. Empties
// the thread's error queue, so that an old error never explains a later failure.
std::string reasonOf(ssl_st* ssl, int code, int savedErrno) {
  std::string reason;
  // The oldest queued error is the one nearest the cause. The code and errno are consulted only
  // when the queue is empty.
  const unsigned long first = ERR_peek_error();
  if (first != 0) {
    const char* text = ERR_reason_error_string(first);
    reason = text != nullptr ? text : "error " + std::to_string(ERR_GET_REASON(first));
    // The general reason says only that verification failed; the verify result adds which check
    // did, such as an expired certificate. The callers that pass a null ssl do so before any
    // certificate has been seen.
    if (ERR_GET_REASON(first) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
      const long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK) reason += std::string(": ") + X509_verify_cert_error_string(verify);
    }
  } else if (code == SSL_ERROR_SYSCALL) {
    reason = savedErrno != 0 ? std::strerror(savedErrno) : "connection closed by the server";
  } else if (code == SSL_ERROR_ZERO_RETURN) {
    reason = "connection closed by the server";
  } else {
    reason = "TLS error " + std::to_string(code);
  }
  ERR_clear_error();
  return reason;
}

// Waits for what OpenSSL asked for (`code` WANT_READ or WANT_WRITE) until `deadline`.
WaitResult waitFor(int fd, int code, Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  const auto limit = left.count() > 0 ? left : std::chrono::milliseconds(0);
  // The code decides the direction, not the caller's operation: a TLS write may have to read
  // first, and a read may have to write.
  return code == SSL_ERROR_WANT_WRITE ? waitWritable(fd, limit) : waitReadable(fd, limit);
}

}  // namespace

void TlsSession::FreeSsl::operator()(ssl_st* ssl) const { SSL_free(ssl); }
void TlsSession::FreeCtx::operator()(ssl_ctx_st* ctx) const { SSL_CTX_free(ctx); }

TlsSession::TlsSession() = default;
TlsSession::~TlsSession() { close(); }
TlsSession::TlsSession(TlsSession&&) noexcept = default;

// Closing first lets the old session send its alert while its own socket is still open.
TlsSession& TlsSession::operator=(TlsSession&& other) noexcept {
  if (this != &other) {
    close();
    socket_ = std::move(other.socket_);
    ctx_ = std::move(other.ctx_);
    ssl_ = std::move(other.ssl_);
    lastError_ = std::move(other.lastError_);
  }
  return *this;
}

// Owns the socket from the start, so each failure return closes it through the local session's
// destructor and leaves the reason in error. The deadline is fixed once and shared by all waits:
// with a limit of 10 s, a first wait of 4 s leaves 6 s for the rest.
std::optional<TlsSession> TlsSession::handshake(Socket socket, const TlsOptions& options,
                                                std::chrono::milliseconds limit, std::string& error) {
  ERR_clear_error();
  const auto deadline = Clock::now() + limit;
  TlsSession session;
  session.socket_ = std::move(socket);
  if (!session.socket_.valid() || !setNonBlocking(session.socket_.fd(), true)) {
    error = "no socket for TLS";
    return std::nullopt;
  }
  session.ctx_.reset(SSL_CTX_new(TLS_client_method()));
  if (!session.ctx_) {
    error = reasonOf(nullptr, SSL_ERROR_SSL, 0);
    return std::nullopt;
  }
  ssl_ctx_st* ctx = session.ctx_.get();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // A partial write is continued with the same bytes, not necessarily the same buffer.
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (options.verify) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) ERR_clear_error();  // the extra bundle may do
    // The file's certificates are added to the system's, not used instead of them. Unlike missing
    // default paths, a named file that does not load ends the handshake.
    if (!options.caFile.empty() && SSL_CTX_load_verify_locations(ctx, options.caFile.c_str(), nullptr) != 1) {
      error = "cannot load the CA file " + options.caFile + ": " + reasonOf(nullptr, SSL_ERROR_SSL, 0);
      return std::nullopt;
    }
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }

  session.ssl_.reset(SSL_new(ctx));
  ssl_st* ssl = session.ssl_.get();
  // SSL_set_fd does not take over the descriptor; socket_ still closes it.
  if (ssl == nullptr || SSL_set_fd(ssl, session.socket_.fd()) != 1) {
    error = reasonOf(ssl, SSL_ERROR_SSL, 0);
    // With ssl_ gone, the destructor's close() sends no alert for a handshake that never began.
    session.ssl_.reset();
    return std::nullopt;
  }
  const bool literal = isAddressLiteral(options.host);
  // SNI carries names only; a certificate for an address names it as an IP entry.
  if (!literal && !options.host.empty()) SSL_set_tlsext_host_name(ssl, options.host.c_str());
  // SSL_VERIFY_PEER alone checks the chain, not whom the certificate was issued to. The name must
  // be set before SSL_connect, which then fails on a mismatch.
  if (options.verify && !options.host.empty()) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // A wildcard must fill a whole label: "*.example.com" still matches, "w*.example.com" does
    // not.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const int set = literal ? X509_VERIFY_PARAM_set1_ip_asc(param, options.host.c_str())
                            : X509_VERIFY_PARAM_set1_host(param, options.host.c_str(), 0);
    if (set != 1) {
      error = "cannot check the host name " + options.host;
      session.ssl_.reset();
      return std::nullopt;
    }
  }

  for (;;) {
    if (stopRequested()) {
      error = "stop requested";
      break;
    }
    // Cleared so that a value found after the call comes from this call and not from an earlier
    // failure.
    errno = 0;
    const int result = SSL_connect(ssl);
    // The socket stays non-blocking in the returned session; read and write depend on that to get
    // WANT codes instead of hanging.
    if (result == 1) return session;
    const int savedErrno = errno;
    const int code = SSL_get_error(ssl, result);
    if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) {
      error = reasonOf(ssl, code, savedErrno);
      break;
    }
    const WaitResult wait = waitFor(session.socket_.fd(), code, deadline);
    if (wait == WaitResult::TimedOut) {
      // Whole seconds, cut off: a limit of 2500 ms is reported as 2 s.
      error = "handshake timed out after " +
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s";
      break;
    }
    if (wait == WaitResult::Error) {
      // The wait gives the same Error for a stop and for a failed poll, so the flag is asked again
      // to tell them apart.
      error = stopRequested() ? "stop requested" : "wait failed during the handshake";
      break;
    }
  }
  // No close alert for a session that never was: just drop it.
  session.ssl_.reset();
  return std::nullopt;
}

std::size_t TlsSession::pending() const {
  if (!ssl_) return 0;
  const int n = SSL_pending(ssl_.get());
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

WaitResult TlsSession::waitReadable(std::chrono::milliseconds limit) const {
  if (!ssl_) return WaitResult::Error;
  if (stopRequested()) return WaitResult::Error;
  // Decrypted bytes may wait inside OpenSSL while the socket is empty. If a 1000-byte record was
  // read with a 400-byte buffer, 600 remain here, and polling the socket could time out despite
  // them.
  if (pending() > 0) return WaitResult::Ready;
  return platform::waitReadable(socket_.fd(), limit);
}

ssize_t TlsSession::read(void* buffer, std::size_t size) {
  if (!ssl_) return -1;
  if (size == 0) return 0;
  ERR_clear_error();
  std::size_t got = 0;
  errno = 0;
  const int result = SSL_read_ex(ssl_.get(), buffer, size, &got);
  if (result == 1) return static_cast<ssize_t>(got);
  const int savedErrno = errno;
  const int code = SSL_get_error(ssl_.get(), result);
  switch (code) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      // Not an error and not the end: a readable socket may have held only part of a record, so
      // the caller waits and reads again.
      return kNothingYet;
    case SSL_ERROR_ZERO_RETURN:
      return 0;
    case SSL_ERROR_SYSCALL:
      // A close without the alert: the end of the stream all the same (many servers do it).
      if (ERR_peek_error() == 0 && savedErrno == 0) return 0;
      // A system error such as ECONNRESET is reported like the other failures.
      [[fallthrough]];
    default:
      lastError_ = reasonOf(ssl_.get(), code, savedErrno);
      return -1;
  }
}

// The limit bounds each wait, not the whole call: with 5 s and three waits it may take up to 15 s.
ssize_t TlsSession::write(const void* data, std::size_t size, std::chrono::milliseconds limit) {
  if (!ssl_) return -1;
  const char* bytes = static_cast<const char*>(data);
  std::size_t sent = 0;
  while (sent < size) {
    ERR_clear_error();
    std::size_t n = 0;
    errno = 0;
    // After a WANT code sent is unchanged, so the retry passes the same bytes and length, as
    // OpenSSL requires.
    const int result = SSL_write_ex(ssl_.get(), bytes + sent, size - sent, &n);
    if (result == 1) {
      sent += n;
      continue;
    }
    const int savedErrno = errno;
    const int code = SSL_get_error(ssl_.get(), result);
    if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) {
      lastError_ = reasonOf(ssl_.get(), code, savedErrno);
      return -1;
    }
    if (waitFor(socket_.fd(), code, Clock::now() + limit) != WaitResult::Ready) {
      lastError_ = "write timed out";
      return -1;
    }
  }
  return static_cast<ssize_t>(sent);
}

// The alert needs both the TLS state and an open socket, so the socket goes last. A second call
// finds nothing left to do, which lets the destructor follow an explicit close.
void TlsSession::close() {
  if (ssl_) {
    // Non-blocking socket: the alert goes out if the kernel takes it, else is dropped.
    SSL_shutdown(ssl_.get());
    // An error left by the shutdown would otherwise stay in the thread's queue, which its other
    // sessions share.
    ERR_clear_error();
    ssl_.reset();
  }
  ctx_.reset();
  socket_.close();
}

}  // namespace platform
