// Test helpers that run other programs: a child process owned by the test (its
// standard output and error captured to files), scratch folders that clean up after
// themselves, and whole-file reads and writes.
//
// A Process never outlives the test that started it: its destructor kills a child
// that is still running (SIGKILL to its process group) and reaps it. A child runs in a
// session of its own, without a controlling terminal (tests/support/terminal.h gives it
// one).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// True in the test programs of the Windows build, whose tests say where Windows behaves
// otherwise by design, and check that instead.
#ifdef _WIN32
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif

// How a child ended: its exit code (0..255, so an exit(-1) reads 255 and exit(-2)
// reads 254), or the signal that killed it.
struct ExitStatus {
  int code = 0;    // meaningful when signal is 0
  int signal = 0;  // the killing signal, 0 when the child exited
  bool exited() const { return signal == 0; }
  bool exitedWith(int c) const { return signal == 0 && code == (c & 0xFF); }
  // "exit 0", "exit 255", "signal 9".
  std::string describe() const;
};

struct ProcessOptions {
  std::string workDir;                // empty: the test's working directory
  std::vector<std::string> env;       // "NAME=value": added to, or replacing, the test's environment
  std::vector<std::string> unsetEnv;  // names removed from the child's environment
  std::string stdinPath;              // empty: /dev/null
  std::string outputDir;              // folder for the stdout/stderr files; empty: a scratch folder of its own
};

// A fresh, unique folder under $TMPDIR (or /tmp), removed with its content at
// destruction unless the environment variable TUNRO_KEEP_SCRATCH is set (then its path
// is printed on stderr). Throws std::runtime_error when it cannot be created.
class ScratchDir {
 public:
  explicit ScratchDir(std::string_view tag = "test");
  ~ScratchDir();
  ScratchDir(ScratchDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  ScratchDir& operator=(ScratchDir&&) = delete;
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name (nothing is created).
  std::string file(std::string_view name) const;

 private:
  std::string path_;
};

class Process {
 public:
  // Starts `program` (a path, or a name looked up in PATH) with `args` (argv[1..]).
  // Its stdout and stderr go to two files (stdoutPath, stderrPath). Throws
  // std::runtime_error when the program cannot be started (the message says why).
  Process(const std::string& program, const std::vector<std::string>& args,
          const ProcessOptions& options = {});
  ~Process();
  Process(Process&&) noexcept;
  Process& operator=(Process&&) = delete;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // Waits at most `timeout` for the child to end; its status, or none while it still runs.
  // Once the child has ended every later call answers at once with the same status.
  std::optional<ExitStatus> waitFor(std::chrono::milliseconds timeout);
  bool running() { return !waitFor(std::chrono::milliseconds(0)).has_value(); }

  // SIGTERM to the child (the polite stop the program handles); no effect once it ended.
  void terminate();
  // SIGINT to the child (Ctrl-C; Wine gives it to a Windows program as CTRL_C_EVENT,
  // whereas SIGTERM ends one at once); no effect once it ended.
  void interrupt();
  // SIGKILL to the child's process group; no effect once it ended.
  void kill();

  const std::string& stdoutPath() const { return stdoutPath_; }
  const std::string& stderrPath() const { return stderrPath_; }
  // What the child has written so far (the whole file).
  std::string stdoutText() const;
  std::string stderrText() const;

  // Polls stdout until it contains `needle`; false when the child ended without it or
  // `timeout` passed.
  bool waitForStdout(std::string_view needle, std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  std::string stdoutPath_;
  std::string stderrPath_;
  std::optional<ScratchDir> ownDir_;  // the folder of the output files when no outputDir was given
  void* handle_ = nullptr;            // Windows: the child's process handle
};

// Runs `program` to its end (killing it after `timeout`, then the status says signal 9).
struct RunResult {
  ExitStatus status;
  std::string out;
  std::string err;
};
RunResult runProcess(const std::string& program, const std::vector<std::string>& args,
                     const ProcessOptions& options = {},
                     std::chrono::milliseconds timeout = std::chrono::seconds(60));

// The whole content of `path` (binary); empty when it cannot be read.
std::string readFile(const std::string& path);
// Replaces `path` with `content` (binary); throws std::runtime_error on failure.
void writeFile(const std::string& path, std::string_view content);
// True when `path` names an existing file or folder.
bool fileExists(const std::string& path);

}  // namespace testsupport
