/*
 * Runs child programs for the tests and captures their output in files. The Process constructor
 * prepares files, arguments and environment, forks, and learns through a close-on-exec pipe
 * whether the exec worked. From then on pid_ and status_ are the shared state: waitFor reaps the
 * child and stores its status, and signals are sent only while no status is stored, because the
 * system may reuse a reaped pid. runProcess joins these steps into one call, and a scratch folder
 * holds the output files when the options name none.
 */
#include "tests/support/subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testsupport {

namespace {

std::string errnoText(const std::string& what, int err) {
  return what + ": " + std::strerror(err);
}

// The child's environment: the test's own, less `unset`, with `extra` added or replacing.
std::vector<std::string> childEnvironment(const ProcessOptions& options) {
  // "TZ=UTC" gives "TZ"; an entry without "=" is its own name, as find then returns npos and
  // substr takes the whole.
  auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool drop = false;
    for (const auto& u : options.unsetEnv) drop = drop || nameOf(entry) == u;
    for (const auto& x : options.env) drop = drop || nameOf(entry) == nameOf(x);
    if (!drop) env.emplace_back(entry);
  }
  // Inherited entries of the same names were dropped above, so the child does not see an old value
  // beside the new one.
  env.insert(env.end(), options.env.begin(), options.env.end());
  return env;
}

// The pointers lead into `strings`, which must stay alive and unchanged while they are used. The
// closing null ends the list, as exec requires.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

ExitStatus decode(int raw) {
  ExitStatus s;
  if (WIFSIGNALED(raw)) {
    s.signal = WTERMSIG(raw);
  } else {
    s.code = WEXITSTATUS(raw);
  }
  return s;
}

// Hands errno to the parent through the report pipe.
[[noreturn]] void childFailed(int reportFd) {
  int err = errno;
  ssize_t ignored = ::write(reportFd, &err, sizeof err);
  (void)ignored;
  // _exit skips the exit handlers and stdio buffers copied from the test, which exit would run and
  // flush a second time.
  _exit(127);
}

// Only async-signal-safe calls between fork and exec: everything is prepared before.
[[noreturn]] void childExec(const char* program, char** argv, char** envp, const char* workDir,
                            const char* stdinPath, int outFd, int errFd, int reportFd) {
  auto fail = [reportFd]() { childFailed(reportFd); };
  // A session of its own, and so a process group: no controlling terminal, whatever
  // terminal the tests were started from (a SIGHUP is then what it is for a service).
  setsid();
  // The test may run with signals blocked or ignored; the child starts clean.
  sigset_t none;
  sigemptyset(&none);
  // The signal mask survives an exec, and so does an ignored signal, hence both resets here.
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);
  int in = ::open(stdinPath, O_RDONLY);
  if (in < 0) fail();
  // The copies made by dup2 are not close-on-exec, so they stay open in the program while outFd
  // and errFd close.
  if (dup2(in, 0) < 0 || dup2(outFd, 1) < 0 || dup2(errFd, 2) < 0) fail();
  // Changing folder after the open above means that a relative stdinPath counts from the test's
  // folder, but a relative program path with a slash counts from workDir.
  if (workDir[0] != '\0' && chdir(workDir) != 0) fail();
  // Returns only on failure. A bare name is looked up in the PATH of the test, not in the one of
  // `envp`.
  execvpe(program, argv, envp);
  childFailed(reportFd);
}

std::atomic<unsigned> outputCounter{0};

}  // namespace

std::string ExitStatus::describe() const {
  return signal != 0 ? "signal " + std::to_string(signal) : "exit " + std::to_string(code);
}

Process::Process(const std::string& program, const std::vector<std::string>& args,
                 const ProcessOptions& options) {
  std::string dir = options.outputDir;
  if (dir.empty()) {
    ownDir_.emplace("process");
    dir = ownDir_->path();
  }
  // The second "sh" started by test process 4321 might get "sh-4321-1": the pid separates test
  // processes that share a folder, the counter the children of one process.
  std::string base = std::filesystem::path(program).filename().string() + "-" +
                     std::to_string(getpid()) + "-" + std::to_string(outputCounter++);
  stdoutPath_ = dir + "/" + base + ".stdout";
  stderrPath_ = dir + "/" + base + ".stderr";

  int outFd = ::open(stdoutPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int errFd = ::open(stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int report[2] = {-1, -1};
  if (outFd < 0 || errFd < 0 || pipe2(report, O_CLOEXEC) != 0) {
    // Saved first, since the closes below may change errno.
    int err = errno;
    if (outFd >= 0) ::close(outFd);
    if (errFd >= 0) ::close(errFd);
    throw std::runtime_error(errnoText("cannot prepare the output files in " + dir, err));
  }

  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<std::string> envStrings = childEnvironment(options);
  std::vector<char*> argv = pointers(argStrings);
  std::vector<char*> envp = pointers(envStrings);
  std::string stdinPath = options.stdinPath.empty() ? "/dev/null" : options.stdinPath;

  pid_t pid = fork();
  if (pid == 0) {
    childExec(program.c_str(), argv.data(), envp.data(), options.workDir.c_str(),
              stdinPath.c_str(), outFd, errFd, report[1]);
  }
  // Taken before the closes can overwrite it. The parent must also close its write end of the
  // report pipe, or the read below would not reach the end of the pipe after a successful exec.
  int forkErr = errno;
  ::close(outFd);
  ::close(errFd);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    throw std::runtime_error(errnoText("fork", forkErr));
  }
  // The report pipe closes on a successful exec; an errno arrives when it failed.
  int childErr = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &childErr, sizeof childErr);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  pid_ = pid;
  if (got == static_cast<ssize_t>(sizeof childErr)) {
    // Reaps the failed child here, because the destructor does not run for an object whose
    // constructor throws.
    waitFor(std::chrono::seconds(10));
    throw std::runtime_error(errnoText("cannot start " + program, childErr));
  }
}

Process::Process(Process&& other) noexcept
    : pid_(other.pid_),
      status_(other.status_),
      stdoutPath_(std::move(other.stdoutPath_)),
      stderrPath_(std::move(other.stderrPath_)),
      ownDir_(std::move(other.ownDir_)) {
  // With pid -1 the moved-from object has no child left to signal or reap.
  other.pid_ = -1;
}

Process::~Process() {
  // A child whose status is stored is already reaped. Otherwise the wait below can block without a
  // time limit, as SIGKILL cannot be caught or ignored.
  if (pid_ > 0 && !status_) {
    kill();
    int raw = 0;
    while (waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
  }
}

std::optional<ExitStatus> Process::waitFor(std::chrono::milliseconds timeout) {
  // The stored status answers repeated calls; a second waitpid for a reaped child would fail.
  if (status_ || pid_ <= 0) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int raw = 0;
    pid_t r = waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      status_ = decode(raw);
      return status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    // Tested after the poll, so a timeout of 0 still looks once, which running() relies on. With
    // 12 ms the polls come at about 0, 5, 10 and 15 ms.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Process::terminate() {
  if (pid_ > 0 && !status_) ::kill(pid_, SIGTERM);
}

void Process::interrupt() {
  if (pid_ > 0 && !status_) ::kill(pid_, SIGINT);
}

// The negative pid names the child's group, whose id equals the pid because childExec called
// setsid. The status is not collected here; a later waitFor or the destructor does that.
void Process::kill() {
  if (pid_ > 0 && !status_) {
    // The group reaches what the child started itself (a shell's commands); the
    // pid alone covers a child that left the group.
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
  }
}

std::string Process::stdoutText() const { return readFile(stdoutPath_); }
std::string Process::stderrText() const { return readFile(stderrPath_); }

bool Process::waitForStdout(std::string_view needle, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Read before checking the exit so that the last output of an ended child counts.
    bool ended = !running();
    // The whole file is read again on each round, so a needle written in two parts is found once
    // both are there.
    if (stdoutText().find(needle) != std::string::npos) return true;
    if (ended || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

RunResult runProcess(const std::string& program, const std::vector<std::string>& args,
                     const ProcessOptions& options, std::chrono::milliseconds timeout) {
  Process p(program, args, options);
  auto status = p.waitFor(timeout);
  if (!status) {
    p.kill();
    // Collects the status after the kill. If none comes within 10 s, the result below reports
    // signal 9 all the same.
    status = p.waitFor(std::chrono::seconds(10));
  }
  // The texts are read before `p` is destroyed, which may remove the folder that holds them.
  return RunResult{status.value_or(ExitStatus{0, SIGKILL}), p.stdoutText(), p.stderrText()};
}

ScratchDir::ScratchDir(std::string_view tag) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") +
                        "/tunro-" + std::string(tag) + "-XXXXXX";
  // mkdtemp replaces the six X in place, so on success `pattern` is the path of the new folder.
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error(errnoText("cannot create a scratch folder " + pattern, errno));
  }
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  // Empty after a move: the new owner removes the folder.
  if (path_.empty()) return;
  if (std::getenv("TUNRO_KEEP_SCRATCH") != nullptr) {
    std::cerr << "kept scratch folder " << path_ << "\n";
    return;
  }
  // The error code keeps remove_all from throwing out of the destructor when a file cannot be
  // removed.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string ScratchDir::file(std::string_view name) const {
  return path_ + "/" + std::string(name);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  // When the file is missing or empty nothing is inserted, and the result is an empty string.
  content << in.rdbuf();
  return content.str();
}

void writeFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing flushes the buffer, so the check below also sees a write that fails only then, such as
  // on a full disk.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

bool fileExists(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so a link whose target is gone counts as absent.
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace testsupport
