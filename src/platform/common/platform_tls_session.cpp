// TLS sessions through the TLS module: loading it, and the waits between its calls. Built
// on the platform interface alone, so every platform shares it; where the module is
// looked for (tlsModulePaths) is each platform's own.
#include <mutex>

#include "platform/platform.h"
#include "platform/platform_tls.h"
#include "platform/platform_tls_module.h"

namespace platform {

class TlsModule {
 public:
  TlsModule(Module module, const TunroTlsInterface& api) : module_(std::move(module)), api_(api) {}
  const TunroTlsInterface& api() const { return api_; }

 private:
  Module module_;
  const TunroTlsInterface& api_;
};

namespace {

using Clock = std::chrono::steady_clock;

// Room for one reason line from the module.
constexpr std::size_t kReasonSize = 512;

// Waits for what the module asked for (`status` WantRead or WantWrite) until `deadline`.
WaitResult waitFor(SocketHandle fd, int status, Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  const auto limit = left.count() > 0 ? left : std::chrono::milliseconds(0);
  return status == kTunroTlsWantWrite ? waitWritable(fd, limit) : waitReadable(fd, limit);
}

}  // namespace

std::shared_ptr<const TlsModule> loadTlsModule(const std::string& path, std::string& error) {
  auto module = Module::load(path, error);
  if (!module) return nullptr;
  void* entry = module->symbol(kTunroTlsEntryName, error);
  if (entry == nullptr) return nullptr;
  const TunroTlsInterface* api = reinterpret_cast<TunroTlsEntry>(entry)();
  if (api == nullptr) {
    error = path + ": no interface table";
    return nullptr;
  }
  if (api->version != kTunroTlsInterfaceVersion) {
    error = path + ": interface version " + std::to_string(api->version) + ", expected " +
            std::to_string(kTunroTlsInterfaceVersion);
    return nullptr;
  }
  return std::make_shared<const TlsModule>(std::move(*module), *api);
}

std::shared_ptr<const TlsModule> processTlsModule(std::string& error) {
  static std::mutex mutex;
  static std::shared_ptr<const TlsModule> loaded;
  const std::lock_guard<std::mutex> lock(mutex);
  if (loaded) return loaded;
  // The reason of each module found that would not load; the folders without one.
  std::string reasons;
  std::string absent;
  for (const std::string& path : tlsModulePaths(executableFolder())) {
    if (entryKind(path) == EntryKind::Missing && lastError().notFound) {
      absent += (absent.empty() ? "" : ", ") + path.substr(0, path.find_last_of("/\\"));
      continue;
    }
    std::string reason;
    loaded = loadTlsModule(path, reason);
    if (loaded) return loaded;
    reasons += (reasons.empty() ? "" : "; ") + reason;
  }
  error = "cannot load the TLS module: " + (reasons.empty() ? std::string("no ") + kTlsModuleName + " in " + absent : reasons);
  return nullptr;
}

void TlsSession::Destroy::operator()(TunroTls* tls) const { api->destroy(tls); }

TlsSession::TlsSession() = default;
TlsSession::~TlsSession() { close(); }
TlsSession::TlsSession(TlsSession&&) noexcept = default;

TlsSession& TlsSession::operator=(TlsSession&& other) noexcept {
  if (this != &other) {
    close();
    socket_ = std::move(other.socket_);
    module_ = std::move(other.module_);
    tls_ = std::move(other.tls_);
    lastError_ = std::move(other.lastError_);
  }
  return *this;
}

std::optional<TlsSession> TlsSession::handshake(Socket socket, const TlsOptions& options,
                                                std::chrono::milliseconds limit, std::string& error) {
  const auto deadline = Clock::now() + limit;
  TlsSession session;
  session.socket_ = std::move(socket);
  if (!session.socket_.valid() || !setNonBlocking(session.socket_.fd(), true)) {
    error = "no socket for TLS";
    return std::nullopt;
  }
  session.module_ = processTlsModule(error);
  if (!session.module_) return std::nullopt;
  const TunroTlsInterface& api = session.module_->api();
  char reason[kReasonSize] = "";
  TunroTls* tls = api.create(session.socket_.fd(), options.host.c_str(), options.verify ? 1 : 0,
                             options.caFile.c_str(), reason, sizeof reason);
  if (tls == nullptr) {
    error = reason;
    return std::nullopt;
  }
  session.tls_ = std::unique_ptr<TunroTls, Destroy>(tls, Destroy{&api});

  for (;;) {
    if (stopRequested()) {
      error = "stop requested";
      break;
    }
    const int status = api.handshake(tls, reason, sizeof reason);
    if (status == kTunroTlsDone) return session;
    if (status != kTunroTlsWantRead && status != kTunroTlsWantWrite) {
      error = reason;
      break;
    }
    const WaitResult wait = waitFor(session.socket_.fd(), status, deadline);
    if (wait == WaitResult::TimedOut) {
      error = "handshake timed out after " +
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s";
      break;
    }
    if (wait == WaitResult::Error) {
      error = stopRequested() ? "stop requested" : "wait failed during the handshake";
      break;
    }
  }
  // No close alert for a session that never was: just drop it.
  session.tls_.reset();
  return std::nullopt;
}

std::size_t TlsSession::pending() const { return tls_ ? tls_.get_deleter().api->pending(tls_.get()) : 0; }

WaitResult TlsSession::waitReadable(std::chrono::milliseconds limit) const {
  if (!tls_) return WaitResult::Error;
  if (stopRequested()) return WaitResult::Error;
  if (pending() > 0) return WaitResult::Ready;
  return platform::waitReadable(socket_.fd(), limit);
}

ssize_t TlsSession::read(void* buffer, std::size_t size) {
  if (!tls_) return -1;
  if (size == 0) return 0;
  char reason[kReasonSize] = "";
  std::size_t got = 0;
  switch (tls_.get_deleter().api->read(tls_.get(), buffer, size, &got, reason, sizeof reason)) {
    case kTunroTlsDone:
      return static_cast<ssize_t>(got);
    case kTunroTlsWantRead:
    case kTunroTlsWantWrite:
      return kNothingYet;
    case kTunroTlsClosed:
      return 0;
    default:
      lastError_ = reason;
      return -1;
  }
}

ssize_t TlsSession::write(const void* data, std::size_t size, std::chrono::milliseconds limit) {
  if (!tls_) return -1;
  const TunroTlsInterface& api = *tls_.get_deleter().api;
  const char* bytes = static_cast<const char*>(data);
  std::size_t sent = 0;
  char reason[kReasonSize] = "";
  while (sent < size) {
    std::size_t n = 0;
    const int status = api.write(tls_.get(), bytes + sent, size - sent, &n, reason, sizeof reason);
    if (status == kTunroTlsDone) {
      sent += n;
      continue;
    }
    if (status != kTunroTlsWantRead && status != kTunroTlsWantWrite) {
      lastError_ = reason;
      return -1;
    }
    if (waitFor(socket_.fd(), status, Clock::now() + limit) != WaitResult::Ready) {
      lastError_ = "write timed out";
      return -1;
    }
  }
  return static_cast<ssize_t>(sent);
}

void TlsSession::close() {
  if (tls_) {
    tls_.get_deleter().api->shutdown(tls_.get());
    tls_.reset();
  }
  module_.reset();
  socket_.close();
}

}  // namespace platform
