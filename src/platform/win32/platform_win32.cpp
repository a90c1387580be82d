// Windows layer for errors, the clock, the process (console, stop requests, the stop
// timer), files, folders, the folder lock and shared modules. Names are UTF-8 in the
// program and UTF-16 for the system's wide functions.
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/platform_service.h"
#include "platform/win32/win32.h"

namespace platform {

namespace win32 {

std::wstring widen(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int size = static_cast<int>(utf8.size());
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), n);
  return wide;
}

std::string narrow(const wchar_t* text, int length) {
  if (text == nullptr || length == 0) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string utf8(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, length, utf8.data(), n, nullptr, nullptr);
  // A length of -1 counts the terminator too.
  if (length < 0 && !utf8.empty() && utf8.back() == '\0') utf8.pop_back();
  return utf8;
}

std::string errorText(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = n > 0 ? narrow(buffer, static_cast<int>(n)) : std::string();
  if (buffer != nullptr) ::LocalFree(buffer);
  // The system's messages end with ".\r\n": one line without the full stop, as strerror
  // gives it.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

HANDLE stopEvent() {
  // Manual reset: once set it stays set, and every later wait ends at once too.
  static const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

std::optional<std::wstring> programPath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return std::nullopt;
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    if (path.size() > 32768) return std::nullopt;
    path.resize(path.size() * 2);
  }
}

namespace {
// 100 ns intervals from 1601-01-01 to 1970-01-01, both at 00:00 UTC.
constexpr std::int64_t kEpochOffset = 116444736000000000LL;
constexpr std::int64_t kTicksPerSecond = 10000000LL;
}  // namespace

std::time_t unixTime(const FILETIME& time) {
  const std::int64_t ticks =
      static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
  const std::int64_t since = ticks - kEpochOffset;
  // Rounded toward minus infinity, as the seconds of a file time before the epoch are.
  return static_cast<std::time_t>(since >= 0 ? since / kTicksPerSecond : -((-since + kTicksPerSecond - 1) / kTicksPerSecond));
}

FILETIME fileTime(std::time_t t) {
  const std::uint64_t ticks = static_cast<std::uint64_t>(static_cast<std::int64_t>(t) * kTicksPerSecond + kEpochOffset);
  FILETIME out;
  out.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
  out.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return out;
}

}  // namespace win32

using win32::narrow;
using win32::ScopedHandle;
using win32::widen;

// ---- errors

SystemError lastError() {
  const DWORD code = ::GetLastError();
  SystemError error;
  error.code = static_cast<int>(code);
  if (code != 0) error.text = win32::errorText(code);
  error.alreadyExists = code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS;
  error.notFound = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
  // Keep it for a second look: reading it must not change it.
  ::SetLastError(code);
  return error;
}

void clearLastError() { ::SetLastError(0); }

void setLastError(const SystemError& error) { ::SetLastError(static_cast<DWORD>(error.code)); }

// ---- paths

char pathSeparator() { return '\\'; }

std::string nativePath(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

// ---- clock

namespace {
std::function<std::time_t()>& clockSeam() {
  static std::function<std::time_t()> seam;
  return seam;
}
}  // namespace

std::time_t now() {
  if (clockSeam()) return clockSeam()();
  FILETIME time;
  ::GetSystemTimeAsFileTime(&time);
  return win32::unixTime(time);
}

void setClock(std::function<std::time_t()> clock) { clockSeam() = std::move(clock); }

// ---- process

namespace {

std::atomic<bool> stopFlag{false};
std::atomic<bool> timerFlag{false};
// The first StopCause: the control handler and the stop timer run in threads of their
// own, and only the first to come sets it.
std::atomic<int> firstCause{static_cast<int>(StopCause::None)};

void raiseStop(StopCause cause) {
  int none = static_cast<int>(StopCause::None);
  firstCause.compare_exchange_strong(none, static_cast<int>(cause));
  if (cause == StopCause::Timer) timerFlag = true;
  stopFlag = true;
  ::SetEvent(win32::stopEvent());
}

// The standard streams that show on a console: given a buffer of their own in
// setUpConsole, flushed by the console's flusher and by exit.
std::vector<std::FILE*>& consoleStreams() {
  static std::vector<std::FILE*> streams;
  return streams;
}

void flushConsoleStreams() {
  for (std::FILE* stream : consoleStreams()) std::fflush(stream);
}

// The C runtime writes an unbuffered stream to the console a byte at a time, and the
// console then shows each byte of a UTF-8 sequence as a character of its own. So the
// console's streams are buffered, and their buffers are written out here a few times a
// second, whole: what the program does not flush itself still shows within 100 ms.
DWORD WINAPI flushConsole(void*) {
  for (;;) {
    ::Sleep(100);
    flushConsoleStreams();
  }
}

BOOL WINAPI onConsoleControl(DWORD type) {
  switch (type) {
    // Ctrl-C interrupts, as SIGINT does; Ctrl-Break and the ends below ask the program
    // to end, as SIGTERM does.
    case CTRL_C_EVENT:
      raiseStop(StopCause::Interrupt);
      return TRUE;
    case CTRL_BREAK_EVENT:
      raiseStop(StopCause::Terminate);
      return TRUE;
    case CTRL_LOGOFF_EVENT:
      // A service gets this whenever a user logs off, which is no end of its own.
      if (runningAsService()) return TRUE;
      [[fallthrough]];
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      raiseStop(StopCause::Terminate);
      // The system ends the process as soon as this returns (and at the latest a few
      // seconds after a window was closed): hold it here while the recording closes its
      // file and returns from main, which ends this thread with the process.
      ::Sleep(10000);
      return TRUE;
    default:
      return FALSE;
  }
}

// The stop timer: waits on the stop event until `seconds` (passed as the parameter)
// have gone by, then raises the stop as the timer. A stop that comes first ends it.
DWORD WINAPI stopTimer(void* parameter) {
  const auto seconds = reinterpret_cast<std::intptr_t>(parameter);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // In slices of a day at most: a DWORD of milliseconds holds only 49 days.
    const DWORD slice = static_cast<DWORD>(std::min<std::int64_t>(left.count(), 86400000));
    if (::WaitForSingleObject(win32::stopEvent(), slice) == WAIT_OBJECT_0) return 0;
  }
  raiseStop(StopCause::Timer);
  return 0;
}

}  // namespace

void win32::requestStop(StopCause cause) { raiseStop(cause); }

void setUpConsole() {
  bool console = false;
  for (std::FILE* stream : {stdout, stderr}) {
    const int fd = _fileno(stream);
    if (fd < 0) continue;
    // Binary: "\n" is written as it is, never as "\r\n" (files and pipes get the bytes
    // the program wrote, and the console takes a bare "\n" as a line end too).
    _setmode(fd, _O_BINARY);
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    DWORD mode = 0;
    if (handle == INVALID_HANDLE_VALUE || ::GetConsoleMode(handle, &mode) == 0) {
      // A file or a pipe: the C runtime has no line buffering (it takes _IOLBF for full
      // buffering), so standard output is written out by the flusher, as a console is.
      if (stream == stdout) consoleStreams().push_back(stream);
      continue;
    }
    std::setvbuf(stream, nullptr, _IOFBF, 1 << 16);
    consoleStreams().push_back(stream);
    console = true;
  }
  if (consoleStreams().empty()) return;
  // The program's text is UTF-8: the console shows it as such.
  if (console) ::SetConsoleOutputCP(CP_UTF8);
  const HANDLE flusher = ::CreateThread(nullptr, 0, flushConsole, nullptr, 0, nullptr);
  if (flusher != nullptr) ::CloseHandle(flusher);
}

std::optional<std::size_t> terminalColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (::GetConsoleScreenBufferInfo(::GetStdHandle(STD_OUTPUT_HANDLE), &info) == 0) return std::nullopt;
  // The window's width: what the user sees of the buffer, never wider than it.
  const int columns = info.srWindow.Right - info.srWindow.Left + 1;
  if (columns <= 0) return std::nullopt;
  return static_cast<std::size_t>(columns);
}

void sleepSeconds(int seconds) {
  if (seconds <= 0) return;
  // The stop event is watched by the wait itself: a stop that came before it ends it too.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!stopFlag) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    ::WaitForSingleObject(win32::stopEvent(), static_cast<DWORD>(std::min<std::int64_t>(left.count(), 86400000)));
  }
}

bool detach() {
  std::fputs("Fork not available under WIN32.\n", stdout);
  std::fflush(stdout);
  return true;
}

long processId() { return static_cast<long>(::GetCurrentProcessId()); }

void installStopHandlers() {
  win32::stopEvent();
  ::SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

bool stopRequested() { return stopFlag; }

StopCause stopCause() { return static_cast<StopCause>(firstCause.load()); }

unsigned hangups() { return 0; }  // no SIGHUP on Windows

void stopAfter(std::int64_t seconds) {
  if (seconds <= 0) {
    raiseStop(StopCause::Timer);
    return;
  }
  // Longer than any recording: a century stands for "practically never".
  constexpr std::int64_t kCentury = 100LL * 366 * 86400;
  const auto parameter = reinterpret_cast<void*>(static_cast<std::intptr_t>(std::min(seconds, kCentury)));
  const HANDLE timer = ::CreateThread(nullptr, 0, stopTimer, parameter, 0, nullptr);
  if (timer != nullptr) ::CloseHandle(timer);
}

bool stopTimerFired() { return timerFlag; }

// There is no SIGHUP on Windows: the log is never reopened.
bool takeReopenRequest() { return false; }

// ---- files and directories

namespace {

HANDLE handleOf(const FileDescriptor& fd) { return reinterpret_cast<HANDLE>(fd.get()); }

// `path` for the wide functions, without its trailing separators (which would name the
// folder a link points to). None, with ERROR_INVALID_NAME, when a ':' follows the drive:
// Windows would take "Artist: Song.mp3" for the stream " Song.mp3" of a file "Artist" (an
// alternate data stream), and hide the audio there.
std::optional<std::wstring> wideName(const std::string& path) {
  std::wstring wide = widen(path);
  std::size_t drive = 0;
  if (wide.rfind(L"\\\\?\\", 0) == 0 || wide.rfind(L"//?/", 0) == 0) drive = 4;
  if (wide.size() >= drive + 2 && wide[drive + 1] == L':' && std::iswalpha(wide[drive])) drive += 2;
  if (wide.find(L':', drive) != std::wstring::npos) {
    ::SetLastError(ERROR_INVALID_NAME);
    return std::nullopt;
  }
  while (wide.size() > drive + 1 && (wide.back() == L'/' || wide.back() == L'\\')) wide.pop_back();
  return wide;
}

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

// What an open handle is: a reparse point, a folder, a file of the disk or anything else.
EntryKind kindOf(HANDLE handle) {
  if (::GetFileType(handle) != FILE_TYPE_DISK) return EntryKind::Other;
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(handle, &info) == 0) return EntryKind::Other;
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return EntryKind::Link;
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return EntryKind::Folder;
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0) return EntryKind::Other;
  return EntryKind::File;
}

// Sharing that lets others read the file while it is written, and rename or remove it
// (a song is moved to incomplete/ while it is open).
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens `path` with `access` and `disposition`, never through a final reparse point
// (FILE_FLAG_OPEN_REPARSE_POINT opens the link itself, which is then refused), and
// keeps it only when it is a regular file of the disk. `refused` tells a refusal from
// other failures, whose reason stays in GetLastError.
FileDescriptor openRegular(const std::string& path, DWORD access, DWORD disposition, Refusal& refused) {
  refused = Refusal::None;
  // A name that is already a link, a folder or a device is refused before anything is
  // created or emptied through it.
  const EntryKind before = entryKind(path);
  if (before != EntryKind::Missing && before != EntryKind::File) {
    refused = refusalOf(before);
    ::SetLastError(before == EntryKind::Link ? ERROR_CANT_ACCESS_FILE : ERROR_ACCESS_DENIED);
    if (disposition == CREATE_NEW) ::SetLastError(ERROR_FILE_EXISTS);
    return FileDescriptor();
  }
  const std::optional<std::wstring> name = wideName(path);
  if (!name) return FileDescriptor();
  const auto open = [&](DWORD how) {
    return ScopedHandle(::CreateFileW(name->c_str(), access, kShareAll, nullptr, how,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  };
  ScopedHandle handle;
  if (disposition == OPEN_ALWAYS) {
    // An existing entry, else a new file made exclusively: OPEN_ALWAYS would make a file
    // through a dangling link where the system shows it as no entry at all (Wine does,
    // for the links of its Unix side). Made by another between the two steps: opened.
    handle = open(OPEN_EXISTING);
    if (!handle.valid() && ::GetLastError() == ERROR_FILE_NOT_FOUND) {
      handle = open(CREATE_NEW);
      if (!handle.valid() && ::GetLastError() == ERROR_FILE_EXISTS) handle = open(OPEN_EXISTING);
    }
  } else {
    handle = open(disposition);
  }
  if (!handle.valid()) {
    const DWORD err = ::GetLastError();
    // The name changed meanwhile, or the open says why it refused: the name tells.
    refused = refusalOf(entryKind(path));
    ::SetLastError(err);
    return FileDescriptor();
  }
  const EntryKind kind = kindOf(handle.get());
  if (kind != EntryKind::File) {
    refused = refusalOf(kind);
    ::SetLastError(ERROR_ACCESS_DENIED);
    return FileDescriptor();
  }
  // Programs started later do not inherit it.
  ::SetHandleInformation(handle.get(), HANDLE_FLAG_INHERIT, 0);
  return FileDescriptor(reinterpret_cast<std::intptr_t>(handle.release()));
}

// The volume and the file index of an open handle: the identity of the file.
std::optional<FileIdentity> identityOf(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(handle) != FILE_TYPE_DISK || ::GetFileInformationByHandle(handle, &info) == 0)
    return std::nullopt;
  return FileIdentity{info.dwVolumeSerialNumber,
                      (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

bool truncateToZero(HANDLE handle) {
  LARGE_INTEGER zero{};
  return ::SetFilePointerEx(handle, zero, nullptr, FILE_BEGIN) != 0 && ::SetEndOfFile(handle) != 0;
}

}  // namespace

void FileDescriptor::close() {
  if (fd_ >= 0) ::CloseHandle(reinterpret_cast<HANDLE>(std::exchange(fd_, -1)));
}

EntryKind entryKind(const std::string& path) {
  // The attributes of the name itself: a reparse point (a symbolic link or a junction)
  // is not followed.
  const std::optional<std::wstring> name = wideName(path);
  const DWORD attributes = name ? ::GetFileAttributesW(name->c_str()) : INVALID_FILE_ATTRIBUTES;
  if (attributes == INVALID_FILE_ATTRIBUTES) return EntryKind::Missing;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return EntryKind::Link;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return EntryKind::Folder;
  if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) return EntryKind::Other;
  return EntryKind::File;
}

FileDescriptor openFile(const std::string& path, OpenMode mode, Refusal* refused) {
  DWORD access = GENERIC_WRITE;
  DWORD disposition = OPEN_ALWAYS;
  switch (mode) {
    case OpenMode::CreateExclusive: disposition = CREATE_NEW; break;
    case OpenMode::CreateTruncate: access = GENERIC_READ | GENERIC_WRITE; break;  // emptied once known to be a file
    // Append data only, without the right to write elsewhere: every write goes to the end.
    case OpenMode::Append: access = FILE_APPEND_DATA | SYNCHRONIZE; break;
    case OpenMode::Read:
      access = GENERIC_READ;
      disposition = OPEN_EXISTING;
      break;
  }
  Refusal why = Refusal::None;
  FileDescriptor fd = openRegular(path, access, disposition, why);
  if (refused != nullptr) *refused = why;
  if (fd.valid() && mode == OpenMode::CreateTruncate && !truncateToZero(handleOf(fd))) return FileDescriptor();
  return fd;
}

std::int64_t readSome(const FileDescriptor& fd, void* buffer, std::size_t size) {
  DWORD got = 0;
  const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (::ReadFile(handleOf(fd), buffer, ask, &got, nullptr) == 0) return -1;
  return got;
}

bool writeAll(const FileDescriptor& fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    DWORD written = 0;
    const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (::WriteFile(handleOf(fd), p, ask, &written, nullptr) == 0 || written == 0) return false;
    p += written;
    size -= written;
  }
  return true;
}

bool writeAll(const FileDescriptor& fd, std::span<const std::string_view> pieces) {
  // Windows gathers a write only into an unbuffered file of page-aligned pieces: the
  // pieces are joined into one buffer for one WriteFile instead.
  if (pieces.size() == 1) return writeAll(fd, pieces.front().data(), pieces.front().size());
  std::size_t total = 0;
  for (const std::string_view piece : pieces) total += piece.size();
  std::string joined;
  joined.reserve(total);
  for (const std::string_view piece : pieces) joined.append(piece);
  return writeAll(fd, joined.data(), joined.size());
}

std::optional<FileIdentity> descriptorIdentity(int fd) {
  const intptr_t handle = _get_osfhandle(fd);
  if (handle == -1) return std::nullopt;
  return identityOf(reinterpret_cast<HANDLE>(handle));
}

bool directoryExists(const std::string& path) {
  // Followed when it is a link: the save folder may well be one.
  const std::optional<std::wstring> name = wideName(path);
  if (!name) return false;
  const ScopedHandle handle(::CreateFileW(name->c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                          FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  return handle.valid() && ::GetFileInformationByHandle(handle.get(), &info) != 0 &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::optional<std::vector<std::string>> folderEntries(const std::string& path) {
  const std::optional<std::wstring> name = wideName(path);
  if (!name) return std::nullopt;
  WIN32_FIND_DATAW found{};
  const HANDLE find =
      ::FindFirstFileExW((*name + L"\\*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  std::vector<std::string> names;
  if (find == INVALID_HANDLE_VALUE) {
    if (::GetLastError() == ERROR_FILE_NOT_FOUND) return names;  // not even "." : empty
    return std::nullopt;
  }
  do {
    const std::wstring entry = found.cFileName;
    if (entry != L"." && entry != L"..") names.push_back(narrow(found.cFileName));
  } while (::FindNextFileW(find, &found) != 0);
  const DWORD error = ::GetLastError();
  ::FindClose(find);
  if (error != ERROR_NO_MORE_FILES) {
    ::SetLastError(error);
    return std::nullopt;
  }
  return names;
}

bool makeDirectory(const std::string& path) {
  const std::optional<std::wstring> name = wideName(path);
  return name && ::CreateDirectoryW(name->c_str(), nullptr) != 0;
}

bool removeFile(const std::string& path, Refusal* refused) {
  const Refusal why = refusalOf(entryKind(path));
  if (refused != nullptr) *refused = why;
  if (why != Refusal::None) return false;
  // DeleteFileW removes files only: whatever took the file's place meanwhile, no folder goes.
  const std::optional<std::wstring> name = wideName(path);
  return name && ::DeleteFileW(name->c_str()) != 0;
}

namespace {
// The byte that the folder lock holds: one far past the end of .tunro.lock, which only
// ever holds a process id, so that the lock never keeps anyone from reading that.
constexpr DWORD kLockOffsetHigh = 0x100;  // 2^40 bytes
}  // namespace

FileLock::Outcome FileLock::acquire(const std::string& path, FileLock& lock, SystemError& error,
                                    Refusal* refused) {
  Refusal why = Refusal::None;
  FileDescriptor fd = openRegular(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, why);
  if (refused != nullptr) *refused = why;
  if (!fd.valid()) {
    error = lastError();
    return why != Refusal::None ? Outcome::Refused : Outcome::Failed;
  }
  OVERLAPPED where{};
  where.Offset = 0;
  where.OffsetHigh = kLockOffsetHigh;
  if (::LockFileEx(handleOf(fd), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &where) == 0) {
    error = lastError();
    return error.code == ERROR_LOCK_VIOLATION || error.code == ERROR_IO_PENDING ? Outcome::Busy : Outcome::Failed;
  }
  lock.fd_ = std::move(fd);
  return Outcome::Locked;
}

bool FileLock::heldAt(const std::string& path) const {
  if (!fd_.valid() || entryKind(path) != EntryKind::File) return false;
  const ScopedHandle named(::CreateFileW(wideName(path).value_or(L"").c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!named.valid()) return false;
  const auto mine = identityOf(handleOf(fd_));
  const auto theirs = identityOf(named.get());
  return mine && theirs && mine->device == theirs->device && mine->inode == theirs->inode;
}

bool FileLock::rewrite(const std::string& text) {
  if (!fd_.valid() || !truncateToZero(handleOf(fd_))) return false;
  return writeAll(fd_, text.data(), text.size());
}

std::optional<std::uint64_t> fileSize(const std::string& path) {
  // The attributes of the name itself: a reparse point is not followed, and counts as
  // no file.
  WIN32_FILE_ATTRIBUTE_DATA data{};
  const std::optional<std::wstring> name = wideName(path);
  if (!name || ::GetFileAttributesExW(name->c_str(), GetFileExInfoStandard, &data) == 0) return std::nullopt;
  if ((data.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0)
    return std::nullopt;
  return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

std::optional<std::time_t> modificationTime(const std::string& path) {
  // The entry itself: a link's own time, not its target's.
  WIN32_FILE_ATTRIBUTE_DATA data{};
  const std::optional<std::wstring> name = wideName(path);
  if (!name || ::GetFileAttributesExW(name->c_str(), GetFileExInfoStandard, &data) == 0) return std::nullopt;
  return win32::unixTime(data.ftLastWriteTime);
}

bool renameNoReplace(const std::string& from, const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails when `to` exists, a link included,
  // and moves the entry `from` itself, never what a link points to.
  const std::optional<std::wstring> source = wideName(from);
  const std::optional<std::wstring> target = wideName(to);
  return source && target && ::MoveFileExW(source->c_str(), target->c_str(), 0) != 0;
}

bool replaceFile(const std::string& from, const std::string& to) {
  // MOVEFILE_REPLACE_EXISTING replaces a file of the name `to`, and a link of that name
  // itself (the move acts on names, never on what a link points to); a folder of that
  // name makes it fail.
  const std::optional<std::wstring> source = wideName(from);
  const std::optional<std::wstring> target = wideName(to);
  return source && target && ::MoveFileExW(source->c_str(), target->c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

bool dropFileTail(const FileDescriptor& fd, std::uint64_t bytes) {
  LARGE_INTEGER size{};
  if (::GetFileSizeEx(handleOf(fd), &size) == 0) return false;
  const auto length = static_cast<std::uint64_t>(size.QuadPart);
  LARGE_INTEGER keep{};
  keep.QuadPart = static_cast<LONGLONG>(length - std::min(length, bytes));
  // A handle that may only append has no right to set the end: a second one to the same
  // file does, without a name to look up again.
  HANDLE writer = ::ReOpenFile(handleOf(fd), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
  if (writer == INVALID_HANDLE_VALUE) return false;
  const bool ok = ::SetFilePointerEx(writer, keep, nullptr, FILE_BEGIN) != 0 && ::SetEndOfFile(writer) != 0;
  const DWORD err = ::GetLastError();
  ::CloseHandle(writer);
  if (!ok) ::SetLastError(err);
  return ok;
}

bool syncFile(const FileDescriptor& fd) {
  if (!fd.valid()) {
    ::SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  return ::FlushFileBuffers(handleOf(fd)) != 0;
}

bool preallocate(const FileDescriptor&, std::uint64_t, std::uint64_t) { return false; }

std::optional<std::uint64_t> trimToSize(const FileDescriptor& fd) {
  LARGE_INTEGER size{};
  if (!fd.valid() || ::GetFileSizeEx(handleOf(fd), &size) == 0) return std::nullopt;
  return static_cast<std::uint64_t>(size.QuadPart);
}

// ---- shared modules

void Module::Unload::operator()(void* handle) const { ::FreeLibrary(static_cast<HMODULE>(handle)); }

std::optional<Module> Module::load(const std::string& path, std::string& error) {
  if (path.find_first_of("/\\") == std::string::npos) {
    error = path + ": not a path";
    return std::nullopt;
  }
  // The module's own folder and the system's for what it imports; never the current
  // directory or PATH.
  const HMODULE handle = ::LoadLibraryExW(widen(path).c_str(), nullptr,
                                          LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (handle == nullptr) {
    error = path + ": " + win32::errorText(::GetLastError());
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
  const FARPROC address = ::GetProcAddress(static_cast<HMODULE>(handle_.get()), name);
  if (address == nullptr) {
    error = std::string("the symbol ") + name + ": " + win32::errorText(::GetLastError());
    return nullptr;
  }
  return reinterpret_cast<void*>(address);
}

std::optional<std::string> executableFolder() {
  const std::optional<std::wstring> path = win32::programPath();
  if (!path) return std::nullopt;
  const std::string utf8 = narrow(path->c_str(), static_cast<int>(path->size()));
  const std::size_t slash = utf8.find_last_of("/\\");
  if (slash == std::string::npos) return std::nullopt;
  return utf8.substr(0, slash);
}

}  // namespace platform
