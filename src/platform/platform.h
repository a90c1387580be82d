// The thin layer over the operating system for the clock, files, directories and the
// process. Everything else calls these, never the system directly, so that another
// platform's layer can stand beside the POSIX one. The network part is platform_net.h.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace platform {

// ---- clock

// The current time in seconds since the epoch, through the clock seam; -1 on failure.
std::time_t now();

// Tests only: makes now() answer from `clock`; an empty function restores the system clock.
void setClock(std::function<std::time_t()> clock);

// The broken-down local time of `t` (localtime_r); false when it cannot be converted.
bool localTime(std::time_t t, std::tm& out);

// The full weekday name of the UTC date of `t` in the user's locale (LC_TIME/LANG of the
// environment), at most 19 bytes; none when no name can be had or it does not fit.
std::optional<std::string> weekdayName(std::time_t t);

// The same in the C locale ("Thursday"), which always exists.
std::string weekdayNameC(std::time_t t);

// ---- process

// Sleeps `seconds` whole seconds (returns early only when a stop signal arrived; other
// signals, such as SIGHUP, do not shorten it).
void sleepSeconds(int seconds);

// Detaches from the terminal: fork, new session, standard streams to /dev/null.
// Returns in the child; the parent exits with 0. False (and still attached) on failure.
bool detach();

// The id of this process.
long processId();

// Installs SIGINT and SIGTERM handlers that set the stop flag, a SIGHUP handler that
// sets the reopen flag (interrupted reads and writes resume), and ignores SIGPIPE.
void installStopHandlers();

// True once SIGINT or SIGTERM has arrived, or the stop timer has fired.
bool stopRequested();

// What raised the stop flag first. A platform maps its own ways of asking a console
// program to stop onto the first two.
enum class StopCause {
  None,       // no stop was requested
  Interrupt,  // SIGINT: Ctrl-C
  Terminate,  // SIGTERM: kill, systemctl stop
  Timer,      // the stop timer (stopAfter)
};
StopCause stopCause();

// Arms the stop timer: after `seconds` of wall-clock time (at once for 0 or less) the
// stop flag rises as a stop signal raises it, so every wait and sleep ends at once.
// A child made by detach() does not inherit the timer: arm it after detaching.
void stopAfter(std::int64_t seconds);

// True once the stop timer has fired.
bool stopTimerFired();

// True when SIGHUP arrived since the last call (which clears the flag): the log file
// is to be reopened.
bool takeReopenRequest();

// The device and inode number of an open file.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// The identity of the file or socket behind descriptor `fd` (1 standard output, 2
// standard error); none when it is closed.
std::optional<FileIdentity> descriptorIdentity(int fd);

// ---- files and directories

// A move-only owner of one file descriptor (a file or a socket); the destructor closes
// it. A default-made one owns nothing (valid() false); descriptor 0 is a valid one.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { close(); }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  bool valid() const { return fd_ >= 0; }
  int get() const { return fd_; }
  // Closes the descriptor; harmless when not valid.
  void close();

 private:
  int fd_ = -1;
};

// How openFile opens a file. Every mode creates a missing file (mode 0666 less the
// umask, as other tools make them) and keeps the descriptor from programs started later
// (close-on-exec).
enum class OpenMode {
  CreateExclusive,  // write only; fails when a file of that name exists
  CreateTruncate,   // read and write; an existing file is emptied
  Append,           // write only; every write goes to the end
};

// Opens `path` as `mode` says; not valid() on failure (errno kept).
FileDescriptor openFile(const std::string& path, OpenMode mode);

// Writes all `size` bytes to `fd`, resuming after interrupted and short writes. False
// when fewer could be written (disk full, I/O error).
bool writeAll(const FileDescriptor& fd, const void* data, std::size_t size);

// True when `path` can be opened as a directory.
bool directoryExists(const std::string& path);

// Creates one level of directory, mode 0777 less the umask; false on failure (errno kept).
bool makeDirectory(const std::string& path);

// An exclusive lock (flock) on a file, held until the object is destroyed or the process
// ends: the kernel releases it then, so a process that dies leaves no stale lock. A child
// made by detach() keeps holding it. Move-only.
class FileLock {
 public:
  enum class Outcome { Locked, Busy, Failed };

  // Opens `path` (creating it, mode 0666 less the umask) and locks it without waiting:
  // Locked (and `lock` holds it), Busy when another process holds the lock, Failed when
  // the file cannot be opened or created (the reason in `error`, an errno value).
  static Outcome acquire(const std::string& path, FileLock& lock, int& error);
  bool held() const { return fd_.valid(); }
  // True when the lock is held and `path` still names the locked file (not removed, nor
  // replaced by another file, as when its folder was removed and made again).
  bool heldAt(const std::string& path) const;
  // Replaces the file's content with `text`; false on failure.
  bool rewrite(const std::string& text);

 private:
  FileDescriptor fd_;
};

// Modification time of `path`, or none when it cannot be read.
std::optional<std::time_t> modificationTime(const std::string& path);

// Gives the file `from` the name `to`, failing (errno kept, nothing changed) when `to`
// exists. A file open under the old name stays open under the new one.
bool renameNoReplace(const std::string& from, const std::string& to);

// ---- shared modules

// A shared module loaded into the process (dlopen with RTLD_NOW | RTLD_LOCAL: every
// symbol bound at load, none made visible to the rest of the process). Move-only; the
// destructor unloads it, so nothing it gave may be used afterwards.
class Module {
 public:
  // Loads the module at `path`, which must name the file (a path with a '/': it is never
  // looked for in the library path or the current directory). None on failure, with
  // the system's reason in `error` (dlerror: it names the file).
  static std::optional<Module> load(const std::string& path, std::string& error);
  // The address of the exported symbol `name`; null when there is none (`error` says so).
  void* symbol(const char* name, std::string& error) const;

 private:
  struct Unload {
    void operator()(void* handle) const;
  };
  std::unique_ptr<void, Unload> handle_;
};

// The folder that holds the running executable (from /proc/self/exe, links resolved),
// without a trailing '/'; none when it cannot be read.
std::optional<std::string> executableFolder();

}  // namespace platform
