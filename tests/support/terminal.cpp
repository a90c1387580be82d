/*
 * Puts a program, or the calling process itself, on a new pseudo-terminal and keeps the master
 * end. For a TerminalProcess, a reader thread appends what the program shows to output_ under
 * mutex_, where the test's calls search it. A pipe wakes that thread from its poll, so that hangUp
 * can join it before closing the master. The destructor kills and reaps a program still running,
 * then hangs up.
 */
#include "tests/support/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace testsupport {

namespace {

// Reads errno itself, so it has to be called directly after the call that failed.
std::runtime_error failure(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

void setSize(int fd, unsigned short columns, unsigned short rows) {
  winsize size{};
  size.ws_col = columns;
  size.ws_row = rows;
  ::ioctl(fd, TIOCSWINSZ, &size);
}

}  // namespace

bool leaveTerminal() { return ::setsid() != -1; }

int takeTerminal() {
  // O_NOCTTY keeps this open from giving the process a controlling terminal before it has its new
  // session.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return -1;
  const char* name = ::ptsname(master);
  // leaveTerminal stands last, so a failure in an earlier step leaves the process in its old
  // session.
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || name == nullptr || !leaveTerminal()) {
    ::close(master);
    return -1;
  }
  // The first terminal that a session leader without one opens becomes its own.
  const int fd = ::open(name, O_RDWR | O_CLOEXEC);
  // The ioctl asks explicitly for what the open may already have done; it also succeeds when the
  // terminal is already this session's own.
  if (fd < 0 || ::ioctl(fd, TIOCSCTTY, 0) != 0) {
    ::close(master);
    return -1;
  }
  return master;
}

TerminalProcess::TerminalProcess(const std::string& program, const std::vector<std::string>& args,
                                 const ProcessOptions& options, unsigned short columns, unsigned short rows) {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) throw failure("cannot make a terminal");
  const char* name = ::ptsname(master_);
  if (name == nullptr) throw failure("cannot name the terminal");
  // Copied because ptsname returns a static buffer that a later call may overwrite.
  const std::string slave = name;
  // Set before the fork, so the program finds the right size from its first look.
  setSize(master_, columns, rows);
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw failure("pipe");

  // Everything the child needs is made before the fork.
  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<std::string> envStrings;
  auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  // An inherited variable is kept only if its name is neither unset nor given anew in options.env.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    bool drop = false;
    for (const auto& u : options.unsetEnv) drop = drop || nameOf(entry) == u;
    for (const auto& x : options.env) drop = drop || nameOf(entry) == nameOf(x);
    if (!drop) envStrings.emplace_back(entry);
  }
  envStrings.insert(envStrings.end(), options.env.begin(), options.env.end());
  // These pointers lead into argStrings and envStrings, which must not change from here to the
  // exec.
  std::vector<char*> argv, envp;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw failure("fork");
  if (pid_ == 0) {
    // A session of its own, whose controlling terminal is the first terminal it opens.
    ::setsid();
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGHUP, SIG_DFL);
    // Opened without O_NOCTTY, so that it can become the controlling terminal. Exit code 126
    // stands for a failure to open it or to enter workDir, 127 for a failed exec.
    const int fd = ::open(slave.c_str(), O_RDWR);
    if (fd < 0) ::_exit(126);
    ::ioctl(fd, TIOCSCTTY, 0);
    ::dup2(fd, 0);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    // If the test ran with a standard descriptor closed, fd may itself be 0, 1 or 2, and closing
    // it would take that stream from the program.
    if (fd > 2) ::close(fd);
    if (!options.workDir.empty() && ::chdir(options.workDir.c_str()) != 0) ::_exit(126);
    ::execvpe(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  // Started last, when master_ and wake_ are set and nothing after it can throw: destroying a
  // thread that is still joinable would end the test program.
  reader_ = std::thread([this] { readLoop(); });
}

TerminalProcess::~TerminalProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
  }
  hangUp();
  // hangUp leaves this end open; it is closed here, after the reader that polls it has been
  // joined.
  if (wake_[0] >= 0) ::close(wake_[0]);
}

void TerminalProcess::readLoop() {
  char buffer[4096];
  for (;;) {
    // Blocks without a time limit until the terminal has something or hangUp writes to the pipe.
    pollfd fds[2] = {{master_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the terminal, so a stop wins over output still waiting, which is then not
    // read.
    if (fds[1].revents != 0) return;
    const ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // EIO once no process has the terminal open any more: wait for the end or a new opener.
    if (n <= 0) {
      ::poll(fds + 1, 1, 20);
      // The 20 ms wait on the pipe alone keeps the loop from spinning, as poll reports a hung-up
      // terminal at once.
      if (fds[1].revents != 0) return;
      continue;
    }
    // Held only for the append, not while blocked in poll or read, so output() and waitForOutput
    // are not held up by a silent program.
    const std::lock_guard<std::mutex> lock(mutex_);
    output_.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string TerminalProcess::output() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return output_;
}

bool TerminalProcess::waitForOutput(std::string_view needle, std::chrono::milliseconds timeout,
                                    std::size_t from) const {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      // With `from` 120, a match that starts at byte 118 does not count. If fewer than `from`
      // bytes have come, the wait goes on.
      if (output_.size() >= from && output_.find(needle, from) != std::string::npos) return true;
    }
    if (std::chrono::steady_clock::now() >= end) return false;
    // The lock is released by now, which lets the reader append during the sleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void TerminalProcess::resize(unsigned short columns, unsigned short rows) {
  if (master_ >= 0) setSize(master_, columns, rows);
}

void TerminalProcess::hangUp() {
  // Makes a second call do nothing, such as the destructor's after the test has hung up.
  if (master_ < 0) return;
  if (reader_.joinable()) {
    const char stop = 0;
    [[maybe_unused]] const ssize_t ignored = ::write(wake_[1], &stop, 1);
    // The thread must be gone before master_ closes, or it could poll a descriptor number that has
    // since been given to another file.
    reader_.join();
  }
  ::close(wake_[1]);
  wake_[1] = -1;
  ::close(master_);
  master_ = -1;
}

std::optional<ExitStatus> TerminalProcess::waitFor(std::chrono::milliseconds timeout) {
  // Once reaped, the program cannot be waited for again, so the stored status answers.
  if (status_ || pid_ <= 0) return status_;
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int raw = 0;
    const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      ExitStatus s;
      if (WIFSIGNALED(raw))
        s.signal = WTERMSIG(raw);
      else
        s.code = WEXITSTATUS(raw);
      status_ = s;
      return status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    // Comes after the poll, so a timeout of 0 still checks once.
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace testsupport
