// The Windows side of subprocess.h, for the test programs of the Windows build: children
// started with CreateProcessW (their output to files, as on POSIX), scratch folders in
// the user's temporary folder, and whole-file reads and writes. Windows has no signals:
// terminate() and kill() both end the child with TerminateProcess (its status then reads
// "exit 1", as a console program stopped that way reports).
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/subprocess.h"

namespace testsupport {

namespace {

// The first call only measures: it returns the number of UTF-16 units, and the second fills a
// string of that size. The length is passed explicitly, so no terminator is counted. Empty input
// returns early because the API rejects a length of 0.
std::wstring widen(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
  return wide;
}

std::string narrow(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr,
                                      nullptr);
  std::string utf8(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), n, nullptr, nullptr);
  return utf8;
}

// Reads the calling thread's last error, so it has to run before another Windows call can
// overwrite it.
std::string lastErrorText(const std::string& what) { return what + ": error " + std::to_string(::GetLastError()); }

// One argument quoted as the C runtime of the child splits its command line.
std::wstring quoted(const std::wstring& arg) {
  // An empty argument must still be quoted, as "", or it would vanish from the child's argument
  // list.
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  // Counts the backslashes seen but not yet written, because how many to write depends on the
  // character after them.
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Before a quote the run is doubled and one more backslash escapes the quote, so \" becomes
    // \\\". Before any other character backslashes are literal and stay as they are.
    if (c == L'"') out.append(backslashes * 2 + 1, L'\\');
    else out.append(backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

// The child's environment block: the test's own, less `unset`, with `extra` added or
// replacing (names compared without regard to case, as Windows does).
std::wstring environmentBlock(const ProcessOptions& options) {
  const auto nameOf = [](const std::wstring& entry) {
    // The search for '=' starts at index 1 because Windows keeps per-drive folders in entries that
    // begin with '=': "=C:=C:\src" has the name "=C:".
    std::wstring name = entry.substr(0, entry.find(L'=', 1));
    for (wchar_t& c : name) c = static_cast<wchar_t>(std::towupper(c));
    return name;
  };
  std::vector<std::wstring> extra;
  for (const auto& e : options.env) extra.push_back(widen(e));
  std::vector<std::wstring> entries;
  wchar_t* block = ::GetEnvironmentStringsW();
  // The block is a run of NUL-terminated strings ended by an empty one, so each step skips one
  // string and its NUL.
  for (const wchar_t* p = block; p != nullptr && *p != L'\0'; p += std::wcslen(p) + 1) {
    const std::wstring entry(p);
    bool drop = false;
    for (const auto& u : options.unsetEnv) drop = drop || nameOf(entry) == nameOf(widen(u));
    // An inherited entry goes when an extra one has its name, so "Path=x" replaces "PATH=..."
    // instead of standing beside it. Unsetting filters only inherited entries: a name both unset
    // and added ends up set.
    for (const auto& x : extra) drop = drop || nameOf(entry) == nameOf(x);
    if (!drop) entries.push_back(entry);
  }
  if (block != nullptr) ::FreeEnvironmentStringsW(block);
  entries.insert(entries.end(), extra.begin(), extra.end());
  std::wstring out;
  // Each entry keeps its own NUL and one more ends the block: A=1 and B=2 give "A=1\0B=2\0\0".
  for (const auto& e : entries) out += e + L'\0';
  return out + L'\0';
}

// The TRUE in the security attributes lets the child inherit the handle. The sharing flags let the
// test read or delete the file while the child still has it open. Failure returns
// INVALID_HANDLE_VALUE, not null.
HANDLE inheritableFile(const std::string& path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return ::CreateFileW(widen(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                       disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Together with the process id it keeps output names apart when one test starts the same program
// several times in one folder.
std::atomic<unsigned> outputCounter{0};

}  // namespace

std::string ExitStatus::describe() const {
  return signal != 0 ? "signal " + std::to_string(signal) : "exit " + std::to_string(code);
}

Process::Process(const std::string& program, const std::vector<std::string>& args,
                 const ProcessOptions& options) {
  std::string dir = options.outputDir;
  // Without a folder from the caller, the process owns a scratch folder that lives as long as the
  // object, so the output must be read before the object goes.
  if (dir.empty()) {
    ownDir_.emplace("process");
    dir = ownDir_->path();
  }
  const std::string base = std::filesystem::path(program).stem().string() + "-" +
                           std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(outputCounter++);
  stdoutPath_ = dir + "/" + base + ".stdout";
  stderrPath_ = dir + "/" + base + ".stderr";
  const HANDLE out = inheritableFile(stdoutPath_, GENERIC_WRITE, CREATE_ALWAYS);
  const HANDLE err = inheritableFile(stderrPath_, GENERIC_WRITE, CREATE_ALWAYS);
  // With no input file the child reads from the NUL device and meets end of file at once, instead
  // of waiting on the console.
  const HANDLE in = inheritableFile(options.stdinPath.empty() ? "NUL" : options.stdinPath, GENERIC_READ, OPEN_EXISTING);
  if (out == INVALID_HANDLE_VALUE || err == INVALID_HANDLE_VALUE || in == INVALID_HANDLE_VALUE) {
    for (const HANDLE h : {out, err, in})
      if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    throw std::runtime_error(lastErrorText("cannot prepare the output files in " + dir));
  }
  std::wstring commandLine = quoted(widen(program));
  for (const auto& a : args) commandLine += L" " + quoted(widen(a));
  std::wstring environment = environmentBlock(options);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION info{};
  const std::wstring workDir = widen(options.workDir);
  // With no application name, Windows takes the program from the first token of the command line
  // and searches for it, PATH included. The command line must be a writable buffer, since
  // CreateProcessW may modify it. Handle inheritance must be TRUE for the three standard handles
  // to reach the child, and the Unicode flag matches the wide environment block.
  const BOOL started = ::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE,
                                        CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP, environment.data(),
                                        workDir.empty() ? nullptr : workDir.c_str(), &startup, &info);
  // The error text is taken before the handles are closed, as those calls could change the last
  // error.
  const std::string failure = started ? std::string() : lastErrorText("cannot start " + program);
  // The child has its own inherited copies, so the parent's are closed whether or not the start
  // succeeded.
  for (const HANDLE h : {out, err, in}) ::CloseHandle(h);
  if (!started) throw std::runtime_error(failure);
  ::CloseHandle(info.hThread);
  handle_ = info.hProcess;
  pid_ = static_cast<pid_t>(info.dwProcessId);
}

// The source's handle is cleared so that only the new object waits for, kills and closes the
// child; the source's destructor then returns at once.
Process::Process(Process&& other) noexcept
    : pid_(other.pid_),
      status_(other.status_),
      stdoutPath_(std::move(other.stdoutPath_)),
      stderrPath_(std::move(other.stderrPath_)),
      ownDir_(std::move(other.ownDir_)),
      handle_(other.handle_) {
  other.pid_ = -1;
  other.handle_ = nullptr;
}

// A child with no recorded status is killed and given up to 10 s to end. This happens before the
// members are destroyed, so its output files are normally closed by the time ownDir_ removes its
// folder.
Process::~Process() {
  if (handle_ == nullptr) return;
  if (!status_) {
    kill();
    ::WaitForSingleObject(handle_, 10000);
  }
  ::CloseHandle(handle_);
}

// The first successful wait records the status and later calls return it without touching the
// handle. An empty result means that the child was still running at the timeout, or that the
// object was moved from.
std::optional<ExitStatus> Process::waitFor(std::chrono::milliseconds timeout) {
  if (status_ || handle_ == nullptr) return status_;
  // The cap stays below INFINITE (0xFFFFFFFF) and fits a DWORD: 30 days, 2592000000 ms, becomes
  // 2147483647 ms, nearly 25 days.
  const DWORD ms = static_cast<DWORD>(std::min<std::int64_t>(timeout.count(), 0x7FFFFFFF));
  if (::WaitForSingleObject(handle_, ms) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  ::GetExitCodeProcess(handle_, &code);
  // Keeps the low eight bits, as a POSIX exit status does: a child returning -1 reads as 255.
  status_ = ExitStatus{static_cast<int>(code & 0xFF), 0};
  return status_;
}

void Process::terminate() { kill(); }

void Process::interrupt() { kill(); }

// Only requests the end and does not wait; a later waitFor() collects the status, the 1 passed
// here. Once a status is recorded, it does nothing.
void Process::kill() {
  if (handle_ != nullptr && !status_) ::TerminateProcess(handle_, 1);
}

std::string Process::stdoutText() const { return readFile(stdoutPath_); }
std::string Process::stderrText() const { return readFile(stderrPath_); }

bool Process::waitForStdout(std::string_view needle, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Sampled before the file is read: output written just before the child ended is then still
    // found in this last pass. The other order could miss it.
    const bool ended = !running();
    if (stdoutText().find(needle) != std::string::npos) return true;
    if (ended || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// On a timeout the child is killed and waited for again, so the output is read after it has ended
// and a timed-out run normally reports exit 1. The fallback status covers a child that has not
// ended even 10 s after the kill.
RunResult runProcess(const std::string& program, const std::vector<std::string>& args,
                     const ProcessOptions& options, std::chrono::milliseconds timeout) {
  Process p(program, args, options);
  auto status = p.waitFor(timeout);
  if (!status) {
    p.kill();
    status = p.waitFor(std::chrono::seconds(10));
  }
  return RunResult{status.value_or(ExitStatus{1, 0}), p.stdoutText(), p.stderrText()};
}

ScratchDir::ScratchDir(std::string_view tag) {
  wchar_t temp[MAX_PATH + 1] = L"";
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, temp);
  // GetTempPathW ends its result with a backslash, so the folder name is appended directly.
  std::string root = n > 0 ? narrow(std::wstring(temp, n)) : std::string(".\\");
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string candidate = root + "tunro-" + std::string(tag) + "-" + std::to_string(::GetCurrentProcessId()) +
                                  "-" + std::to_string(counter++) + "-" + std::to_string(::GetTickCount64() % 100000);
    // Creating the folder is itself the test for a free name, which leaves no gap between check
    // and use. Only a name already taken leads to another attempt, with the next counter value;
    // other errors stop the loop.
    if (::CreateDirectoryW(widen(candidate).c_str(), nullptr) != 0) {
      // The program's own separator: the paths of the tests are joined with '/'.
      path_ = candidate;
      for (char& c : path_)
        if (c == '\\') c = '/';
      return;
    }
    if (::GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  throw std::runtime_error(lastErrorText("cannot create a scratch folder in " + root));
}

ScratchDir::~ScratchDir() {
  if (path_.empty()) return;
  if (std::getenv("TUNRO_KEEP_SCRATCH") != nullptr) {
    std::cerr << "kept scratch folder " << path_ << "\n";
    return;
  }
  // The error_code overload keeps a file that cannot be deleted from throwing out of the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(std::filesystem::path(widen(path_)), ignored);
}

std::string ScratchDir::file(std::string_view name) const { return path_ + "/" + std::string(name); }

// Binary mode keeps CR LF pairs as they are on disk. A file that cannot be opened reads as empty
// text, not as an error.
std::string readFile(const std::string& path) {
  std::ifstream in(std::filesystem::path(widen(path)), std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void writeFile(const std::string& path, std::string_view content) {
  std::ofstream out(std::filesystem::path(widen(path)), std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing before the check flushes the buffer, so a write that fails only then, as on a full
  // disk, is reported too.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

// True for folders as well as files, since both have attributes.
bool fileExists(const std::string& path) {
  return ::GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace testsupport
