// POSIX layer for the clock, the process, files, directories and shared modules.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace platform {
namespace {
std::function<std::time_t()>& clockSeam() {
  static std::function<std::time_t()> seam;
  return seam;
}
volatile std::sig_atomic_t stopFlag = 0;
volatile std::sig_atomic_t timerFlag = 0;
volatile std::sig_atomic_t reopenFlag = 0;
// The first StopCause, as an int; the handlers do not interrupt one another (each one
// blocks the other stop signals while it runs), so the first one to run keeps it.
volatile std::sig_atomic_t firstCause = static_cast<int>(StopCause::None);
void raiseStop(StopCause cause) {
  if (firstCause == static_cast<int>(StopCause::None)) firstCause = static_cast<int>(cause);
  stopFlag = 1;
}
extern "C" void onStopSignal(int signal) {
  raiseStop(signal == SIGINT ? StopCause::Interrupt : signal == SIGHUP ? StopCause::Hangup : StopCause::Terminate);
}
volatile std::sig_atomic_t hangupCount = 0;  // written by the handler only
extern "C" void onReopenSignal(int) {
  reopenFlag = 1;
  hangupCount = hangupCount + 1;
}
extern "C" void onStopTimer(int) {
  timerFlag = 1;
  raiseStop(StopCause::Timer);
}
// True when SIGHUP stops the program (installHangup(true) was the last word on it).
bool hangupStops() {
  struct sigaction current {};
  return ::sigaction(SIGHUP, nullptr, &current) == 0 && current.sa_handler == onStopSignal;
}
// The signals that stop the program, blocked while any of their handlers runs.
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int s : {SIGINT, SIGTERM, SIGALRM}) sigaddset(&set, s);
  if (hangupStops()) sigaddset(&set, SIGHUP);
  return set;
}
// SIGHUP as a stop, like SIGTERM, or as the request to reopen the log.
void installHangup(bool stops) {
  struct sigaction hup {};
  if (stops) {
    hup.sa_handler = onStopSignal;
    hup.sa_mask = stopSignals();
    sigaddset(&hup.sa_mask, SIGHUP);
    hup.sa_flags = 0;  // as the other stops: a blocked wait returns with EINTR and sees the flag
  } else {
    // The log is reopened in the main flow; reads and writes interrupted by SIGHUP resume
    // by themselves, and the waits (poll, nanosleep) resume with the time that is left.
    hup.sa_handler = onReopenSignal;
    sigemptyset(&hup.sa_mask);
    hup.sa_flags = SA_RESTART;
  }
  ::sigaction(SIGHUP, &hup, nullptr);
}
// True when the process has a controlling terminal, which a hangup would take away.
bool hasControllingTerminal() {
  const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}
}  // namespace

SystemError lastError() {
  const int err = errno;
  SystemError error;
  error.code = err;
  error.text = std::strerror(err);
  error.alreadyExists = err == EEXIST;
  error.notFound = err == ENOENT;
  return error;
}

void clearLastError() { errno = 0; }

void setLastError(const SystemError& error) { errno = error.code; }

char pathSeparator() { return '/'; }

std::string nativePath(std::string path) { return path; }

std::time_t now() {
  if (clockSeam()) return clockSeam()();
  return std::time(nullptr);
}

void setClock(std::function<std::time_t()> clock) { clockSeam() = std::move(clock); }

bool localTime(std::time_t t, std::tm& out) { return localtime_r(&t, &out) != nullptr; }

std::time_t localToTime(std::tm& fields) { return std::mktime(&fields); }

void setUpConsole() {
  // A file, a pipe or the journal gets each line as it comes, not a buffer at the end.
  if (::isatty(STDOUT_FILENO) == 0) std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
}

std::optional<std::size_t> terminalColumns() {
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return std::nullopt;
  return size.ws_col;
}

void sleepSeconds(int seconds) {
  if (seconds <= 0) return;
  // The stop signals are held back while the flag is looked at and let through only
  // inside the wait (ppoll swaps the mask in one step), so that a stop that comes just
  // before the wait ends it too. Any other signal goes on with the time that is left.
  const sigset_t stops = stopSignals();
  sigset_t old;
  ::pthread_sigmask(SIG_BLOCK, &stops, &old);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!stopFlag) {
    const auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec wait{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    ::ppoll(nullptr, 0, &wait, &old);
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

bool detach() {
  // What is buffered must be written once, by the parent, not again by the child.
  std::fflush(nullptr);
  // A hangup of the terminal left behind means nothing to the child (the parent's own
  // exit sends one to its process group when it leads the terminal's session): SIGHUP is
  // held back until the child has a session of its own, and one that came meanwhile is
  // dropped. From then on a SIGHUP can only be a request to reopen the log.
  sigset_t hangup, old;
  sigemptyset(&hangup);
  sigaddset(&hangup, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &hangup, &old);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return false;
  }
  if (pid > 0) std::exit(0);
  ::setsid();
  std::signal(SIGHUP, SIG_IGN);  // drops a pending one
  installHangup(false);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  const int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    if (null > STDERR_FILENO) ::close(null);
  }
  return true;
}

long processId() { return static_cast<long>(::getpid()); }

void installStopHandlers() {
  // A hangup is the loss of the terminal when there is one to lose, unless SIGHUP was
  // ignored when the program started (nohup): told now, since the kernel takes the
  // terminal away before the signal comes.
  struct sigaction inherited {};
  ::sigaction(SIGHUP, nullptr, &inherited);
  installHangup(inherited.sa_handler != SIG_IGN && hasControllingTerminal());
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sa.sa_mask = stopSignals();
  sa.sa_flags = 0;  // no SA_RESTART: a blocked wait returns with EINTR and sees the flag
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

bool stopRequested() { return stopFlag != 0; }

StopCause stopCause() { return static_cast<StopCause>(static_cast<int>(firstCause)); }

void stopAfter(std::int64_t seconds) {
  if (seconds <= 0) {
    timerFlag = 1;
    raiseStop(StopCause::Timer);
    return;
  }
  struct sigaction sa {};
  sa.sa_handler = onStopTimer;
  sa.sa_mask = stopSignals();
  sa.sa_flags = 0;  // no SA_RESTART: a blocked call returns with EINTR and sees the flag
  ::sigaction(SIGALRM, &sa, nullptr);
  // Longer than any recording: a century stands for "practically never".
  constexpr std::int64_t kCentury = 100LL * 366 * 86400;
  itimerval timer{};
  timer.it_value.tv_sec = static_cast<time_t>(seconds < kCentury ? seconds : kCentury);
  ::setitimer(ITIMER_REAL, &timer, nullptr);
}

bool stopTimerFired() { return timerFlag != 0; }

void FileDescriptor::close() {
  if (fd_ >= 0) ::close(static_cast<int>(std::exchange(fd_, -1)));
}

namespace {

// The descriptor number of an open file (the same number on POSIX).
int fdOf(const FileDescriptor& fd) { return static_cast<int>(fd.get()); }

// `path` without its trailing slashes, which would make lstat follow a final link.
std::string withoutTrailingSlash(const std::string& path) {
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  return path.substr(0, end);
}

// What a refused name is, from its kind.
Refusal refusalOf(EntryKind kind) {
  switch (kind) {
    case EntryKind::Link: return Refusal::Link;
    case EntryKind::Folder:
    case EntryKind::Other: return Refusal::NotRegular;
    case EntryKind::Missing:
    case EntryKind::File: break;
  }
  return Refusal::None;
}

// Opens `path` with `flags` (O_NOFOLLOW and O_NONBLOCK added, so that neither a final
// link nor a pipe without a reader is gone through) and keeps it only when it is a
// regular file, then in blocking mode. `refused` tells a refusal from other failures.
FileDescriptor openRegular(const std::string& path, int flags, Refusal& refused) {
  refused = Refusal::None;
  FileDescriptor fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
  if (!fd.valid()) {
    const int err = errno;
    // ELOOP for a link, EEXIST (exclusive), EISDIR, ENXIO (a pipe without a reader): the
    // name says which of them refused it.
    refused = refusalOf(entryKind(path));
    errno = err;
    return fd;
  }
  struct stat st {};
  if (::fstat(fdOf(fd), &st) != 0) return FileDescriptor();
  if (!S_ISREG(st.st_mode)) {
    refused = Refusal::NotRegular;
    errno = EINVAL;
    return FileDescriptor();
  }
  const int status = ::fcntl(fdOf(fd), F_GETFL);
  if (status == -1 || ::fcntl(fdOf(fd), F_SETFL, status & ~O_NONBLOCK) == -1) return FileDescriptor();
  return fd;
}

}  // namespace

EntryKind entryKind(const std::string& path) {
  struct stat st {};
  if (::lstat(withoutTrailingSlash(path).c_str(), &st) != 0) return EntryKind::Missing;
  if (S_ISLNK(st.st_mode)) return EntryKind::Link;
  if (S_ISREG(st.st_mode)) return EntryKind::File;
  if (S_ISDIR(st.st_mode)) return EntryKind::Folder;
  return EntryKind::Other;
}

FileDescriptor openFile(const std::string& path, OpenMode mode, Refusal* refused) {
  int flags = O_CREAT;
  switch (mode) {
    case OpenMode::CreateExclusive: flags |= O_WRONLY | O_EXCL; break;
    case OpenMode::CreateTruncate: flags |= O_RDWR; break;  // emptied once known to be a file
    case OpenMode::Append: flags |= O_WRONLY | O_APPEND; break;
    case OpenMode::Read: flags = O_RDONLY; break;
  }
  Refusal why = Refusal::None;
  FileDescriptor fd = openRegular(path, flags, why);
  if (refused != nullptr) *refused = why;
  if (fd.valid() && mode == OpenMode::CreateTruncate && ::ftruncate(fdOf(fd), 0) != 0) return FileDescriptor();
  return fd;
}

std::int64_t readSome(const FileDescriptor& fd, void* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fdOf(fd), buffer, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

bool writeAll(const FileDescriptor& fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t w = ::write(fdOf(fd), p, size);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    size -= static_cast<std::size_t>(w);
  }
  return true;
}

bool writeAll(const FileDescriptor& fd, std::span<const std::string_view> pieces) {
  // iovec entries per call: Linux's IOV_MAX, so that a read of kRecvMost bytes goes out
  // in one call down to a metaint of 1 KiB.
  constexpr std::size_t kMost = 1024;
  std::size_t next = 0;   // the first piece not wholly written
  std::size_t done = 0;   // bytes of it written already
  while (next < pieces.size()) {
    iovec vector[kMost];
    int count = 0;
    for (std::size_t i = next; i < pieces.size() && count < static_cast<int>(kMost); ++i) {
      const std::string_view piece = i == next ? pieces[i].substr(done) : pieces[i];
      if (piece.empty()) continue;
      vector[count++] = iovec{const_cast<char*>(piece.data()), piece.size()};
    }
    if (count == 0) return true;
    const ssize_t w = ::writev(fdOf(fd), vector, count);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    // Steps over what was written: whole pieces, then part of the next one.
    auto left = static_cast<std::size_t>(w);
    while (next < pieces.size() && left >= pieces[next].size() - done) {
      left -= pieces[next].size() - done;
      ++next;
      done = 0;
    }
    done += left;
  }
  return true;
}

bool takeReopenRequest() {
  if (reopenFlag == 0) return false;
  reopenFlag = 0;
  return true;
}

unsigned hangups() { return static_cast<unsigned>(hangupCount); }

std::optional<FileIdentity> descriptorIdentity(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

bool directoryExists(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return false;
  ::closedir(dir);
  return true;
}

std::optional<std::vector<std::string>> folderEntries(const std::string& path) {
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
  if (!dir) return std::nullopt;
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  if (errno != 0) return std::nullopt;
  return names;
}

bool makeDirectory(const std::string& path) { return ::mkdir(path.c_str(), 0777) == 0; }

bool removeFile(const std::string& path, Refusal* refused) {
  const Refusal why = refusalOf(entryKind(path));
  if (refused != nullptr) *refused = why;
  if (why != Refusal::None) return false;
  // unlink, never rmdir: whatever took the file's place meanwhile, no folder goes.
  return ::unlink(path.c_str()) == 0;
}

FileLock::Outcome FileLock::acquire(const std::string& path, FileLock& lock, SystemError& error,
                                    Refusal* refused) {
  Refusal why = Refusal::None;
  FileDescriptor fd = openRegular(path, O_RDWR | O_CREAT, why);
  if (refused != nullptr) *refused = why;
  if (!fd.valid()) {
    error = lastError();
    return why != Refusal::None ? Outcome::Refused : Outcome::Failed;
  }
  int rc;
  do rc = ::flock(fdOf(fd), LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    error = lastError();
    return error.code == EWOULDBLOCK ? Outcome::Busy : Outcome::Failed;
  }
  lock.fd_ = std::move(fd);
  return Outcome::Locked;
}

bool FileLock::heldAt(const std::string& path) const {
  struct stat mine {}, named {};
  if (!fd_.valid() || ::fstat(fdOf(fd_), &mine) != 0 || ::lstat(path.c_str(), &named) != 0) return false;
  return mine.st_dev == named.st_dev && mine.st_ino == named.st_ino;
}

bool FileLock::rewrite(const std::string& text) {
  if (!fd_.valid() || ::ftruncate(fdOf(fd_), 0) != 0) return false;
  return ::lseek(fdOf(fd_), 0, SEEK_SET) == 0 && writeAll(fd_, text.data(), text.size());
}

std::optional<std::uint64_t> fileSize(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

std::optional<std::time_t> modificationTime(const std::string& path) {
  struct stat st {};
  if (::lstat(withoutTrailingSlash(path).c_str(), &st) != 0) return std::nullopt;
  return st.st_mtime;
}

bool renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // The file system cannot rename without replacing. A hard link fails when `to` exists, so nothing is ever overwritten; the file stays
  // the same file, and a descriptor open on it writes on into its new name.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  if (::unlink(from.c_str()) != 0) {
    const int err = errno;
    ::unlink(to.c_str());
    errno = err;
    return false;
  }
  return true;
}

bool replaceFile(const std::string& from, const std::string& to) {
  // rename never follows a link at either name: a link named `to` is itself replaced.
  return ::rename(from.c_str(), to.c_str()) == 0;
}

bool dropFileTail(const FileDescriptor& fd, std::uint64_t bytes) {
  struct stat st {};
  if (::fstat(fdOf(fd), &st) != 0) return false;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t keep = size - std::min(size, bytes);
  for (;;) {
    if (::ftruncate(fdOf(fd), static_cast<off_t>(keep)) == 0) return true;
    if (errno != EINTR) return false;
  }
}

bool syncFile(const FileDescriptor& fd) {
  for (;;) {
    if (::fsync(fd.get()) == 0) return true;
    if (errno != EINTR) return false;
  }
}

bool preallocate(const FileDescriptor& fd, std::uint64_t offset, std::uint64_t length) {
#if defined(__linux__)
  constexpr long kExt4 = 0xEF53;  // EXT4_SUPER_MAGIC, that of ext2 and ext3 too (which refuse)
  struct statfs fs {};
  if (::fstatfs(fdOf(fd), &fs) != 0 || fs.f_type != kExt4) return false;
  for (;;) {
    if (::fallocate(fdOf(fd), FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset), static_cast<off_t>(length)) == 0)
      return true;
    if (errno != EINTR) return false;
  }
#else
  (void)fd, (void)offset, (void)length;
  return false;
#endif
}

std::optional<std::uint64_t> trimToSize(const FileDescriptor& fd) {
  struct stat st {};
  if (::fstat(fdOf(fd), &st) != 0) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Only when the file has more blocks than its size fills (the file system's own
  // bookkeeping of a large file may count a few): none are past its end otherwise.
  if (static_cast<std::uint64_t>(st.st_blocks) * 512 > (size + 4095) / 4096 * 4096 &&
      ::ftruncate(fdOf(fd), st.st_size) != 0)
    return std::nullopt;
  return size;
}

void Module::Unload::operator()(void* handle) const { ::dlclose(handle); }

std::optional<Module> Module::load(const std::string& path, std::string& error) {
  if (path.find('/') == std::string::npos) {
    error = path + ": not a path";
    return std::nullopt;
  }
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = ::dlerror();
    error = reason != nullptr ? reason : path + ": cannot be loaded";
    return std::nullopt;
  }
  Module module;
  module.handle_.reset(handle);
  return module;
}

void* Module::symbol(const char* name, std::string& error) const {
  if (!handle_) {
    error = "no module";
    return nullptr;
  }
  ::dlerror();  // a null symbol is told apart from a failure by dlerror alone
  void* address = ::dlsym(handle_.get(), name);
  if (address == nullptr) {
    const char* reason = ::dlerror();
    error = reason != nullptr ? reason : std::string("the symbol ") + name + " is null";
  }
  return address;
}

std::optional<std::string> executableFolder() {
  std::string path(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= path.size()) return std::nullopt;
  path.resize(static_cast<std::size_t>(n));
  const std::size_t slash = path.rfind('/');
  if (path.front() != '/' || slash == std::string::npos) return std::nullopt;
  return path.substr(0, slash == 0 ? 1 : slash);
}

}  // namespace platform
