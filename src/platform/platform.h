// The thin layer over the operating system for the clock, files, directories and the
// process. Everything else calls these, never the system directly, so that the
// platforms' layers stand side by side (src/platform/posix/, src/platform/win32/). The
// network part is platform_net.h. Names and texts are UTF-8 on every platform (the
// Windows layer converts them to UTF-16 for the system and back).
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// True where '\\' separates the folders of a path as '/' does (Windows).
#ifdef _WIN32
inline constexpr bool kBackslashSeparates = true;
#else
inline constexpr bool kBackslashSeparates = false;
#endif

// ---- errors

// Why a call of this layer failed, taken right after it: the system's error number
// (errno; on Windows GetLastError, which Winsock sets too) and its own text for it
// (strerror; FormatMessage).
struct SystemError {
  int code = 0;                // 0: no error was recorded
  std::string text;            // the system's message, one line (POSIX: strerror's, "Success" for 0)
  bool alreadyExists = false;  // the name exists already (EEXIST; ERROR_FILE_EXISTS, ...)
  bool notFound = false;       // no such file or folder (ENOENT; ERROR_FILE_NOT_FOUND, ...)
};

// The error the last failed call of this thread left.
SystemError lastError();

// Forgets it, so that a later lastError() tells whether anything failed since.
void clearLastError();

// Makes `error` the last error again, for a caller that made other calls since the
// failure it reports (closing what failed may overwrite it).
void setLastError(const SystemError& error);

// ---- paths

// The separator of a path's folders as this platform writes them: '/', or '\\' on
// Windows (which takes '/' too).
char pathSeparator();

// `path` with each '/' made pathSeparator(), so that the paths Tunro builds and shows
// are written one way ("C:\\Radio\\Artist - Title.mp3", never "C:\\Radio/Artist -
// Title.mp3"); on POSIX `path` as it is.
std::string nativePath(std::string path);

// ---- clock

// The current time in seconds since the epoch, through the clock seam; -1 on failure.
std::time_t now();

// Tests only: makes now() answer from `clock`; an empty function restores the system clock.
void setClock(std::function<std::time_t()> clock);

// The broken-down local time of `t` (localtime_r; on Windows the system's time zone
// through its own time functions); false when it cannot be converted.
bool localTime(std::time_t t, std::tm& out);

// The time of the local clock fields of `fields` (year, month, day, hour, minute and
// second), read as daylight saving time when fields.tm_isdst is 1 and as standard time
// when it is 0, as mktime reads them; `fields` is then rewritten with the local time of
// the result, as mktime normalises it. -1 when it cannot be converted.
std::time_t localToTime(std::tm& fields);

// The full weekday name of the UTC date of `t` in the user's locale (LC_TIME/LANG of the
// environment; on Windows the user's default locale, GetDateFormatEx with "dddd"), whole
// however long it is, given in UTF-8; none when no name can be had (the locale is not
// installed, or its name is empty).
std::optional<std::string> weekdayName(std::time_t t);

// The same in the C locale ("Thursday"), which always exists.
std::string weekdayNameC(std::time_t t);

// ---- character sets

// A converter of text in one character set to UTF-8, for the titles of a station that
// does not send UTF-8. The set is named as a user writes it ("CP1251", "KOI8-R",
// "ISO-8859-5", "Shift_JIS"); which names exist is the platform's to say (its converter's
// list of charsets, or its code pages). Move-only.
class CharsetConverter {
 public:
  // The converter from `charset`; none when the platform knows no charset of that name
  // (an empty name included).
  static std::optional<CharsetConverter> open(const std::string& charset);

  // `bytes`, read in the charset, as valid UTF-8. Each call starts afresh (a charset with
  // shift states starts in its initial one). A byte that starts no character of the
  // charset is left out and reading goes on after it; a character cut off at the very
  // end is left out. Never fails.
  std::string toUtf8(std::string_view bytes) const;

 private:
  CharsetConverter() = default;
  struct Close {
    void operator()(void* handle) const;
  };
  std::unique_ptr<void, Close> handle_;
};

// ---- process

// Prepares the standard streams, first thing at start-up: on Windows they write bytes as
// they are ("\n" gets no "\r" before it) and a console shows them as UTF-8. A standard
// output that is no terminal (a file, a pipe, the journal) gets each line as it is
// written: line-buffered on POSIX; on Windows, whose C runtime has no line buffering,
// written out within 100 ms as a console's is.
void setUpConsole();

// The width in columns of the terminal that standard output is, asked anew at each call
// so that it follows a resize (TIOCGWINSZ; on Windows the console window's width, from
// GetConsoleScreenBufferInfo); none when standard output is no terminal (a file, a
// pipe) or the terminal tells no width.
std::optional<std::size_t> terminalColumns();

// Sleeps `seconds` whole seconds (returns early only when a stop signal arrived; other
// signals, such as SIGHUP, do not shorten it).
void sleepSeconds(int seconds);

// Detaches from the terminal: fork, new session, standard streams to /dev/null; a
// SIGHUP then sets the reopen flag.
// Returns in the child; the parent exits with 0. False (and still attached) on failure.
// Windows has no fork: there it prints "Fork not available under WIN32." on standard
// output and returns true, and the program goes on in the foreground.
bool detach();

// The id of this process.
long processId();

// Installs SIGINT and SIGTERM handlers that set the stop flag, a SIGHUP handler, and
// ignores SIGPIPE. SIGHUP stops the program as SIGTERM does when it has a controlling
// terminal (a hangup is the terminal closed), unless SIGHUP was ignored when it started
// (nohup); without one (a service, detach(), setsid) it sets the reopen flag instead
// (interrupted reads and writes resume). On Windows a console control handler sets the
// stop flag and the stop event for Ctrl-C, Ctrl-Break and the closing of the console
// window (and the end of the session, but a user's logoff in a service: that is no end of
// its own); there is no SIGHUP there, so the reopen flag never rises. A service's stop is a
// stop request too (platform_service.h).
void installStopHandlers();

// True once a stop signal has arrived (SIGINT, SIGTERM, a SIGHUP that stops), or the
// stop timer has fired.
bool stopRequested();

// What raised the stop flag first. A platform maps its own ways of asking a console
// program to stop onto the first two (Windows: Ctrl-C is Interrupt; Ctrl-Break, the
// closing of the console window, the end of the session and a shutdown are Terminate).
enum class StopCause {
  None,       // no stop was requested
  Interrupt,  // SIGINT: Ctrl-C
  Terminate,  // SIGTERM: kill, systemctl stop
  Hangup,     // SIGHUP with a controlling terminal: the terminal was closed (never on Windows)
  Timer,      // the stop timer (stopAfter)
};
StopCause stopCause();

// Arms the stop timer: after `seconds` of wall-clock time (at once for 0 or less) the
// stop flag rises as a stop signal raises it, so every wait and sleep ends at once.
// A child made by detach() does not inherit the timer: arm it after detaching.
void stopAfter(std::int64_t seconds);

// True once the stop timer has fired.
bool stopTimerFired();

// True when a SIGHUP that does not stop the program arrived since the last call (which
// clears the flag): the log file is to be reopened.
bool takeReopenRequest();

// How many such SIGHUPs have arrived since installStopHandlers (never cleared): what is
// kept for the whole run and read from the system once (the TLS trust store) is read
// again when it has changed. Always 0 on Windows, which has no SIGHUP.
unsigned hangups();

// The device and inode number of an open file.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// The identity of the file or socket behind descriptor `fd` (1 standard output, 2
// standard error); none when it is closed (on Windows the volume serial number and the
// file index; none for a console or a pipe).
std::optional<FileIdentity> descriptorIdentity(int fd);

// ---- files and directories

// A move-only owner of one open file: a file descriptor on POSIX, a file HANDLE on
// Windows (held as an integer of pointer size; INVALID_HANDLE_VALUE is -1 there too).
// The destructor closes it. A default-made one owns nothing (valid() false);
// descriptor 0 is a valid one.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(std::intptr_t fd) : fd_(fd) {}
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
  std::intptr_t get() const { return fd_; }
  // Closes the descriptor; harmless when not valid.
  void close();

 private:
  std::intptr_t fd_ = -1;
};

// Names inside a save folder may belong to other users: a group-writable folder or a
// service's state folder is shared, and whoever can write there can put a symbolic link
// (on Windows a reparse point: a symbolic link or a junction) in place of a file or a
// folder that Tunro is about to open, to have it write into a file of their choice. So
// the calls below never follow a link at the final component of the name they are
// given: a link of that name, or anything else that is not what the call expects (a
// folder where a file is expected, a device, a pipe, a socket), is refused instead. A
// trailing '/' does not make a link followed. The folders on the way to that name are
// taken as they are; the caller checks, with entryKind, those it made itself. The POSIX
// layer opens with O_NOFOLLOW (and O_EXCL where it creates) and checks with lstat and
// fstat; a Windows layer opens with FILE_FLAG_OPEN_REPARSE_POINT and checks the
// attributes and the file type of what it opened.

// What a name is: the entry itself, never what a link of that name points to.
enum class EntryKind {
  Missing,  // no such name (or it cannot be looked at: the reason in lastError())
  File,     // a regular file
  Folder,   // a folder (a directory)
  Link,     // a symbolic link, whether or not its target exists (Windows: any reparse point)
  Other,    // a device, a pipe, a socket
};

// The kind of the final component of `path`, which is not followed when it is a link.
EntryKind entryKind(const std::string& path);

// Why a name was refused: it was not a regular file.
enum class Refusal {
  None,
  Link,        // a symbolic link (Windows: a reparse point)
  NotRegular,  // a folder, a device, a pipe or a socket
};

// How openFile opens a file. Every mode but Read creates a missing file (mode 0666 less the
// umask, as other tools make them; on Windows with the folder's inherited rights) and
// keeps the descriptor from programs started later (close-on-exec; not inherited).
// Others may read a file while it is written (on Windows: shared for reading, writing
// and deleting).
enum class OpenMode {
  CreateExclusive,  // write only; fails when anything of that name exists
  CreateTruncate,   // read and write; an existing regular file is emptied
  Append,           // write only; every write goes to the end
  Read,             // read only, from the start; never creates: a missing file fails
};

// Opens the regular file `path` as `mode` says; not valid() on failure. A name that is a
// link, or not a regular file, is refused as the comment above says: nothing is created,
// emptied or written through it, the open never waits (not even for a pipe's reader), and
// `refused` (when given) says why. Other failures leave the reason in lastError() and
// `refused` None. (CreateExclusive fails with lastError().alreadyExists for any existing
// name, and tells a link or a non-regular one apart through `refused` too.)
FileDescriptor openFile(const std::string& path, OpenMode mode, Refusal* refused = nullptr);

// Reads at most `size` bytes of `fd` at its position, resuming after interrupted reads:
// the count, 0 at the end of the file, -1 on failure (the reason in lastError()).
std::int64_t readSome(const FileDescriptor& fd, void* buffer, std::size_t size);

// Writes all `size` bytes to `fd`, resuming after interrupted and short writes. False
// when fewer could be written (disk full, I/O error).
bool writeAll(const FileDescriptor& fd, const void* data, std::size_t size);

// A gathered write: the pieces one after the other, as if they were one buffer, in one
// system call where the system takes them all at once (as many as it allows per call
// otherwise), resuming after interrupted and short writes. False when fewer bytes could
// be written (disk full, I/O error).
bool writeAll(const FileDescriptor& fd, std::span<const std::string_view> pieces);

// True when `path` can be opened as a directory. This one follows links: it is for the
// save directory, a path the user chose (which may well be a link); a folder inside it
// is looked at with entryKind.
bool directoryExists(const std::string& path);

// The names of the entries of the folder `path` (not "." and ".."), in no set order;
// none when it cannot be listed (the reason in lastError()). The folder itself is
// followed when it is a link, as directoryExists follows it; what each entry is,
// entryKind says.
std::optional<std::vector<std::string>> folderEntries(const std::string& path);

// Creates one level of directory, mode 0777 less the umask; false on failure (the reason
// in lastError()). Never follows a link: a link of that name (even a dangling one) makes
// it fail (alreadyExists).
bool makeDirectory(const std::string& path);

// Removes the regular file `path`. Anything else of that name, a folder or a link
// included, is left in place: false, and `refused` (when given) says why. False with
// the reason in lastError() when the file cannot be removed.
bool removeFile(const std::string& path, Refusal* refused = nullptr);

// An exclusive lock (flock; on Windows LockFileEx on the one byte past the end of the
// file that no content reaches) on a file, held until the object is destroyed or the
// process ends: the kernel releases it then, so a process that dies leaves no stale lock.
// A child made by detach() keeps holding it. Move-only.
class FileLock {
 public:
  enum class Outcome { Locked, Busy, Failed, Refused };

  // Opens `path` (creating it, mode 0666 less the umask) and locks it without waiting:
  // Locked (and `lock` holds it), Busy when another process holds the lock, Failed when
  // the file cannot be opened or created (the reason in `error`), Refused when `path` is
  // a link or not a regular file (as openFile refuses it; the reason in `refused` when
  // given): nothing is then written or emptied through it.
  static Outcome acquire(const std::string& path, FileLock& lock, SystemError& error,
                         Refusal* refused = nullptr);
  bool held() const { return fd_.valid(); }
  // True when the lock is held and `path` itself still names the locked file (not
  // removed, nor replaced by another file or by a link, as when its folder was removed
  // and made again).
  bool heldAt(const std::string& path) const;
  // Replaces the file's content with `text`; false on failure.
  bool rewrite(const std::string& text);

 private:
  FileDescriptor fd_;
};

// The size in bytes of the regular file `path` (a link is not followed); none for
// anything else or when it cannot be read.
std::optional<std::uint64_t> fileSize(const std::string& path);

// Modification time of the entry `path` itself (a link is not followed), or none when
// it cannot be read.
std::optional<std::time_t> modificationTime(const std::string& path);

// Gives the file `from` the name `to`, failing (the reason in lastError(), nothing
// changed) when `to` exists, a link included. Neither name is followed when it is a link. A file open under
// the old name stays open under the new one.
bool renameNoReplace(const std::string& from, const std::string& to);

// Gives the file `from` the name `to` in one step, replacing whatever file `to` named:
// a reader of `to` sees the old file or the new one, never a part of either. A link
// named `to` is itself replaced, never followed; a folder of that name makes it fail.
// False on failure, the reason in lastError() (nothing changed). On Windows
// MoveFileExW with MOVEFILE_REPLACE_EXISTING, which neither follows a link at `to`.
bool replaceFile(const std::string& from, const std::string& to);

// Shortens the file open as `fd` by its last `bytes` bytes (all of them when it holds
// fewer); false on failure (the reason in lastError()). A file open for appending is
// shortened too (on Windows through a second handle with the right to write).
bool dropFileTail(const FileDescriptor& fd, std::uint64_t bytes);

// Waits until what was written to `fd` is on the disk (fsync; on Windows
// FlushFileBuffers); false on failure (the reason in lastError()).
bool syncFile(const FileDescriptor& fd);

// Preallocation of a file that is written faster than a stream's rate (see
// recording/outfile.h, the one place that uses it). Reserves the blocks of
// [offset, offset + length) without changing the file's size (Linux: fallocate with
// FALLOC_FL_KEEP_SIZE), so that a reader or a process killed meanwhile still sees the
// bytes written and nothing else. Only where the file system is measured to gain from it
// (ext4: fewer, larger block allocations); elsewhere (tmpfs, where it costs pages and
// time; file systems not measured) and on Windows it reserves nothing: false, as when
// the system refused.
bool preallocate(const FileDescriptor& fd, std::uint64_t offset, std::uint64_t length);

// Gives back the blocks reserved past the end of the file (preallocate; a killed run
// leaves them: ftruncate to its own size) and tells its size; none on failure. Windows
// reserves nothing: the size alone.
std::optional<std::uint64_t> trimToSize(const FileDescriptor& fd);

// ---- shared modules

// A shared module loaded into the process (dlopen with RTLD_NOW | RTLD_LOCAL: every
// symbol bound at load, none made visible to the rest of the process; on Windows
// LoadLibraryExW of the DLL). Move-only; the destructor unloads it, so nothing it gave
// may be used afterwards.
class Module {
 public:
  // Loads the module at `path`, which must name the file (a path with a '/', or on
  // Windows a '\\': it is never looked for in the library path or the current
  // directory). None on failure, with the system's reason in `error` (it names the file).
  static std::optional<Module> load(const std::string& path, std::string& error);
  // The address of the exported symbol `name`; null when there is none (`error` says so).
  void* symbol(const char* name, std::string& error) const;

 private:
  struct Unload {
    void operator()(void* handle) const;
  };
  std::unique_ptr<void, Unload> handle_;
};

// The folder that holds the running executable (from /proc/self/exe, links resolved;
// on Windows GetModuleFileNameW), without a trailing '/' (or '\\'); none when it cannot
// be read.
std::optional<std::string> executableFolder();

}  // namespace platform
