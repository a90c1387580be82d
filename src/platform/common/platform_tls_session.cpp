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

const TunroTlsInterface& tlsInterface(const TlsModule& module) { return module.api(); }

namespace {

using Clock = std::chrono::steady_clock;

// Room for one reason line from the module.
constexpr std::size_t kReasonSize = 512;
// A read that has taken this much already goes on past what the session holds, reading
// the socket again, as long as it has records and the buffer has room: a stream that
// brings this much at once is a fast one, whose reads then grow as a plain
// connection's do (a stream at its rate never brings as much, and costs no extra
// receive that would find nothing).
constexpr std::size_t kReadOnAfter = 32768;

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

namespace {

// The context of every session of the process: made at the first handshake, with the
// trust store loaded once, and made again only after a SIGHUP (an updated store is then
// used without a restart) or for other options.
class ProcessContext {
 public:
  ~ProcessContext() { release(); }

  // The context for `options`, made when needed; null with `error` when it cannot be.
  TunroTlsContext* get(const std::shared_ptr<const TlsModule>& module, const TlsOptions& options,
                       std::string& error) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const unsigned now = hangups();
    if (context_ != nullptr && module == module_ && options.verify == verify_ && options.caFile == caFile_ &&
        now == hangups_)
      return context_;
    release();
    char reason[kReasonSize] = "";
    TunroTlsContext* made = module->api().newContext(options.verify ? 1 : 0, options.caFile.c_str(), reason,
                                                     sizeof reason);
    if (made == nullptr) {
      error = reason;
      return nullptr;
    }
    module_ = module;
    context_ = made;
    verify_ = options.verify;
    caFile_ = options.caFile;
    hangups_ = now;
    return context_;
  }

 private:
  void release() {
    if (context_ != nullptr) module_->api().freeContext(context_);
    context_ = nullptr;
    module_.reset();
  }

  std::mutex mutex_;
  std::shared_ptr<const TlsModule> module_;  // the module that made the context
  TunroTlsContext* context_ = nullptr;
  bool verify_ = false;
  std::string caFile_;
  unsigned hangups_ = 0;
};

ProcessContext& processContext() {
  static ProcessContext context;
  return context;
}

}  // namespace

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
    wantsSocket_ = other.wantsSocket_;
    ended_ = other.ended_;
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
  TunroTlsContext* context = processContext().get(session.module_, options, error);
  if (context == nullptr) return std::nullopt;
  char reason[kReasonSize] = "";
  TunroTls* tls = api.create(context, session.socket_.fd(), options.host.c_str(), reason, sizeof reason);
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
  if (pending() > 0 || ended_ != Ended::No) return WaitResult::Ready;
  // Records read ahead are there without the socket, unless the last read found only
  // part of one: its rest must come first.
  if (!wantsSocket_ && tls_.get_deleter().api->buffered(tls_.get()) != 0) return WaitResult::Ready;
  return platform::waitReadable(socket_.fd(), limit);
}

ssize_t TlsSession::read(void* buffer, std::size_t size) {
  if (!tls_) return -1;
  if (size == 0) return 0;
  const TunroTlsInterface& api = *tls_.get_deleter().api;
  char* bytes = static_cast<char*>(buffer);
  char reason[kReasonSize] = "";
  // An end or a failure met after bytes were given out is told by this read.
  if (ended_ != Ended::No) return ended_ == Ended::Closed ? 0 : -1;
  std::size_t total = 0;
  // As many records as the session holds and the buffer takes: one read of the socket
  // brings several of them (and, from kReadOnAfter bytes on, as many as the socket has).
  for (;;) {
    std::size_t got = 0;
    switch (api.read(tls_.get(), bytes + total, size - total, &got, reason, sizeof reason)) {
      case kTunroTlsDone:
        wantsSocket_ = false;
        total += got;
        if (total == size ||
            (total < kReadOnAfter && api.pending(tls_.get()) == 0 && api.buffered(tls_.get()) == 0))
          return static_cast<ssize_t>(total);
        break;
      case kTunroTlsWantRead:
      case kTunroTlsWantWrite:
        wantsSocket_ = true;
        return total > 0 ? static_cast<ssize_t>(total) : kNothingYet;
      case kTunroTlsClosed:
        ended_ = Ended::Closed;
        return static_cast<ssize_t>(total);
      default:
        ended_ = Ended::Failed;
        lastError_ = reason;
        return total > 0 ? static_cast<ssize_t>(total) : -1;
    }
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
