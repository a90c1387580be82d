// Running as a service, end to end: the log reopened on SIGHUP while the recording goes
// on, the log "-" on standard error, with the journal's priorities under systemd, and the
// errors and notices as events of the Windows Event Log (eventlog = 1). A SIGHUP is a
// stop where there is a terminal to lose: on a terminal that is closed.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/e2e/recorder.h"
#include "tests/support/station_process.h"
#include "tests/support/terminal.h"

namespace e2e {
namespace {

using testsupport::StationProcess;

// The end of the line that a SIGHUP leaves when it has reopened the log file `log`.
std::string reopened(const std::string& log) {
  return "] SIGHUP received: log file " + log + " reopened; the trust store is read again at the next https connection.\n";
}

// Log rotation: the log is renamed away, then SIGHUP after SIGHUP arrives while the
// songs go by. The recorder goes on, writes its next lines into a fresh file of the old
// name (the first of them saying what the signal did, at priority 3), and every song
// file holds exactly its audio.
TEST(Service, SighupReopensTheLogAndLosesNoAudio) {
  SKIP_FOR_WINDOWS("there is no SIGHUP: the log is never reopened (a log is moved away while Tunro is stopped)");
  const std::uint64_t m = 4096;
  std::vector<std::string> args = {"--connections", "1", "--metaint", "4096", "--rate", "262144"};
  const int songs = 8;
  for (int i = 0; i < songs; ++i)
    args.insert(args.end(), {"--title", "3", "Artist - Song " + std::to_string(i)});
  args.insert(args.end(), {"--script-end", "close"});
  StationProcess station(args);
  Recorder rec({"url = \"" + station.url() + "\""});
  rec.start();
  ASSERT_TRUE(rec.waitForLog("New file opened: ")) << rec.log();

  const std::string log = rec.dir() + "/tunro.log";
  std::filesystem::rename(log, log + ".1");
  while (!station.waitFor(30ms)) ::kill(rec.process().pid(), SIGHUP);
  ASSERT_TRUE(rec.process().running()) << rec.process().waitFor(0ms)->describe();
  ASSERT_TRUE(rec.stop().exitedWith(0));

  const std::string old = testsupport::readFile(log + ".1");
  EXPECT_NE(std::string::npos, old.find("New file opened: " + shownPath(rec.recDir() + "Artist - Song 0.mp3") + "\n"));
  const std::string fresh = rec.log();
  EXPECT_EQ(0u, fresh.find("[")) << fresh;
  const std::size_t firstLine = fresh.find('\n');
  EXPECT_NE(std::string::npos, fresh.substr(0, firstLine + 1).find("[DEBUG PRIO 3]")) << fresh;
  EXPECT_NE(std::string::npos, fresh.substr(0, firstLine + 1).find(reopened(log))) << fresh;
  const std::size_t lastSong = fresh.find("New file opened: " + shownPath(rec.recDir() + "Artist - Song 7.mp3") + "\n");
  ASSERT_NE(std::string::npos, lastSong) << fresh;
  // One connection all along: the only reconnection follows the station's close.
  EXPECT_EQ(std::string::npos, old.find("Reconnecting to ")) << old;
  EXPECT_GT(fresh.find("Reconnecting to "), lastSong) << fresh;

  const auto files = rec.files();
  ASSERT_EQ(static_cast<std::size_t>(songs), files.size()) << fresh;
  for (int i = 0; i + 1 < songs; ++i) {
    SCOPED_TRACE(i);
    const std::uint64_t begin = m + 3 * m * static_cast<std::uint64_t>(i);
    EXPECT_TRUE(sameBytes(audio(begin, begin + 3 * m) +
                              id3Tag("Song " + std::to_string(i), "Artist", "Tunro Test Station"),
                          files.at("Artist - Song " + std::to_string(i) + ".mp3")));
  }
  const std::string& last = files.at("Artist - Song 7.mp3");
  const std::uint64_t begin = m + 3 * m * (songs - 1);
  EXPECT_TRUE(sameBytes(audio(begin, begin + 3 * m), last));
}

// A station for the terminal tests: one long song at a modest pace, so that a recorder
// is recording when the test acts, and its file is a stretch of station audio.
std::vector<std::string> longSongStation() {
  return {"--metaint", "4096", "--rate", "131072", "--title", "10000", "Alpha - One"};
}

// The process id that the recorder wrote into its lock file; 0 while there is none.
pid_t lockHolder(const Recorder& rec) {
  const std::string text = testsupport::readFile(rec.recDir() + ".tunro.lock");
  return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
}

// True once no process holds the lock of the save folder: the next Tunro may record there.
bool lockFreeWithin(const Recorder& rec, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const int fd = ::open((rec.recDir() + ".tunro.lock").c_str(), O_RDONLY | O_CLOEXEC);
    const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0) ::close(fd);
    if (free) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// The recording is one unbroken stretch of the station's audio.
void expectOneStretch(const Recorder& rec) {
  const auto files = rec.files();
  ASSERT_EQ(1u, files.size()) << rec.log();
  const std::string& audio = files.begin()->second;
  EXPECT_GT(audio.size(), 4096u);
  EXPECT_TRUE(locateStationAudio(audio).has_value()) << files.begin()->first << " " << audio.size();
}

// Starts the program with the recorder's configuration on a terminal of 80 columns,
// through the words `before` (a shell, nohup), in the recorder's folder.
std::unique_ptr<testsupport::TerminalProcess> onTerminal(const Recorder& rec, const std::vector<std::string>& before) {
  std::vector<std::string> command = before;
  for (const std::string& word : programCommand({"-c", rec.dir() + "/tunro.conf"})) command.push_back(word);
  testsupport::ProcessOptions options;
  options.workDir = rec.dir();
  return std::make_unique<testsupport::TerminalProcess>(command.front(),
                                                         std::vector<std::string>(command.begin() + 1, command.end()),
                                                         options, 80);
}

// Kills a recorder that the test did not start itself (under a shell, detached), should
// the test end before it stops.
struct KillAtEnd {
  pid_t pid = 0;
  ~KillAtEnd() {
    if (pid > 0) ::kill(pid, SIGKILL);
  }
};

// A terminal closed under a recorder in the foreground stops it, as SIGTERM would: its
// file is closed, the log says so, and the folder's lock is free for the next start,
// whether it is the terminal's own program or runs under a shell of that terminal (whose
// end passes the hangup on).
TEST(Service, AClosedTerminalStopsTheRecording) {
  SKIP_FOR_WINDOWS("there is no SIGHUP: closing the console window stops Tunro (CTRL_CLOSE_EVENT, logged as SIGTERM)");
  const struct {
    const char* what;
    std::vector<std::string> before;  // the words that run the program
  } cases[] = {
      {"the terminal's program", {}},
      {"under a shell", {"/bin/sh", "-c", "\"$@\"; echo ended", "sh"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StationProcess station(longSongStation());
    Recorder rec({"url = \"" + station.url() + "\""});
    const auto terminal = onTerminal(rec, c.before);
    ASSERT_TRUE(rec.waitForLogFile("New file opened: ", 30s)) << rec.log() << terminal->output();
    KillAtEnd recorder{lockHolder(rec)};
    ASSERT_GT(recorder.pid, 0);
    ASSERT_TRUE(waitForSize(rec.recDir() + "Alpha - One.mp3", 3 * 4096, 20s));

    terminal->hangUp();
    ASSERT_TRUE(rec.waitForLogFile("] SIGHUP received. Stopping Tunro.\n", 20s)) << rec.log();
    EXPECT_TRUE(lockFreeWithin(rec, 20s));
    const auto status = terminal->waitFor(20s);
    ASSERT_TRUE(status.has_value());
    if (c.before.empty()) {
      EXPECT_TRUE(status->exitedWith(0)) << status->describe();
    }
    EXPECT_EQ(std::string::npos, rec.log().find("SIGHUP received: ")) << rec.log();
    expectOneStretch(rec);
  }
}

// Where there is no terminal to lose, a SIGHUP reopens the log and the recording goes on:
// under nohup (which ignores SIGHUP for the program it starts), whose terminal may even
// close; with background = 1, detached from the terminal it was started from.
TEST(Service, AHangupWithoutATerminalToLoseReopensTheLog) {
  SKIP_FOR_WINDOWS("there is no SIGHUP");
  const struct {
    const char* what;
    std::vector<std::string> before;
    std::vector<std::string> config;
  } cases[] = {
      {"under nohup", {"nohup"}, {}},
      {"background", {}, {"background = \"1\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StationProcess station(longSongStation());
    std::vector<std::string> config = c.config;
    config.push_back("url = \"" + station.url() + "\"");
    Recorder rec(config);
    const auto terminal = onTerminal(rec, c.before);
    ASSERT_TRUE(rec.waitForLogFile("New file opened: ", 30s)) << rec.log() << terminal->output();
    KillAtEnd recorder{lockHolder(rec)};
    ASSERT_GT(recorder.pid, 0);

    // The terminal closes; then a SIGHUP comes as logrotate sends it.
    terminal->hangUp();
    const std::string log = rec.dir() + "/tunro.log";
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(0, ::kill(recorder.pid, SIGHUP));
    ASSERT_TRUE(rec.waitForLogFile(reopened(log), 20s)) << rec.log();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(std::string::npos, rec.log().find("Stopping Tunro")) << rec.log();

    ASSERT_EQ(0, ::kill(recorder.pid, SIGTERM));
    ASSERT_TRUE(rec.waitForLogFile("] SIGTERM received. Stopping Tunro.\n", 20s)) << rec.log();
    EXPECT_TRUE(lockFreeWithin(rec, 20s));
    recorder.pid = 0;
    expectOneStretch(rec);
  }
}

struct Output {
  std::string out;
  std::string err;
};

// Runs the program in a scratch folder with `config` (no logfile key unless it holds
// one), through the shell commands `wrapper`, until the station has served its one
// connection; what it wrote.
Output outputOfARun(const std::vector<std::string>& config, const std::string& wrapper,
                    const testsupport::ProcessOptions& base) {
  StationProcess station({"--connections", "1", "--metaint", "4096", "--title", "2", "Alpha - One",
                          "--title", "2", "Beta - Two", "--script-end", "close"});
  testsupport::ScratchDir dir("service");
  std::string text = "url = \"" + station.url() + "\"\nsavedirectory = \"rec\"\n";
  for (const auto& line : config) text += line + "\n";
  testsupport::writeFile(dir.file("tunro.conf"), text);
  testsupport::ProcessOptions options = base;
  options.workDir = dir.path();
  std::vector<std::string> shell = {"-c", wrapper + "exec \"$@\" -c tunro.conf", "sh"};
  for (const std::string& word : programCommand()) shell.push_back(word);
  testsupport::Process tunro("/bin/sh", shell, options);
  EXPECT_TRUE(station.waitFor(60s).has_value());
  // Once the station has gone, the next attempt fails and a notice tells of the next one.
  const auto end = std::chrono::steady_clock::now() + 30s;
  while ((tunro.stdoutText() + tunro.stderrText()).find("Reconnecting to ") == std::string::npos &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(50ms);
  askToStop(tunro);
  const auto status = tunro.waitFor(30s);
  EXPECT_TRUE(status && status->exitedWith(0));
  EXPECT_FALSE(testsupport::fileExists(dir.file("tunro.log")));
  EXPECT_TRUE(testsupport::fileExists(dir.file("rec/Alpha - One.mp3")));
  return {tunro.stdoutText(), tunro.stderrText()};
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// As systemd starts it: no logfile in the configuration, TUNRO_DEFAULT_LOGFILE=-, and
// standard output and error both connected to the journal, which JOURNAL_STREAM names.
// Every log line is one message with its priority, and no status line is drawn there.
TEST(Service, JournalGetsOneLinePerMessageWithItsPriority) {
  SKIP_FOR_WINDOWS("there is no journal (JOURNAL_STREAM names a Linux device and inode, which no Windows file "
                   "identity matches): the log \"-\" gives plain lines, as DashLogsPlainLinesOnStandardError checks");
  testsupport::ProcessOptions options;
  options.env = {"TUNRO_DEFAULT_LOGFILE=-"};
  const std::string journal = outputOfARun(
      {}, "exec 2>&1; JOURNAL_STREAM=$(stat -L -c %d:%i /dev/stderr) && export JOURNAL_STREAM && ",
      options).out;
  const std::regex line(R"(<([356])>\[\d\d:\d\d:\d\d\] \[DEBUG PRIO (\d)\]\[File: \w+\]\[Line: \d+\] .*)");
  int messages = 0;
  for (const auto& l : lines(journal)) {
    if (l.empty() || l[0] != '<') continue;  // the header lines of the connection
    ++messages;
    std::smatch match;
    ASSERT_TRUE(std::regex_match(l, match, line)) << l;
    const int level = std::stoi(match[1]), prio = std::stoi(match[2]);
    EXPECT_EQ(level, prio == 1 ? 3 : prio == 2 ? 5 : 6) << l;
  }
  EXPECT_GT(messages, 10) << journal;
  EXPECT_NE(std::string::npos, journal.find("] Using extension: mp3\n"));
  EXPECT_NE(std::string::npos, journal.find("<3>[")) << journal;
  EXPECT_NE(std::string::npos, journal.find("<5>[")) << journal;
  EXPECT_NE(std::string::npos, journal.find("Reading config file: tunro.conf\n"));
  EXPECT_EQ(std::string::npos, journal.find("[0j ")) << journal;
}

// logfile = "-" away from the journal: the lines of the log file, on standard error;
// the status line on standard output as usual.
TEST(Service, DashLogsPlainLinesOnStandardError) {
  testsupport::ProcessOptions options;
  options.unsetEnv = {"JOURNAL_STREAM", "TUNRO_DEFAULT_LOGFILE"};
  const Output run = outputOfARun({"logfile = \"-\""}, "", options);
  const std::regex line(R"(\[\d\d:\d\d:\d\d\] \[DEBUG PRIO [123]\]\[File: \w+\]\[Line: \d+\] .*)");
  const auto all = lines(run.err);
  ASSERT_FALSE(all.empty());
  for (const auto& l : all) EXPECT_TRUE(std::regex_match(l, line)) << l;
  EXPECT_NE(std::string::npos, run.err.find("] Using extension: mp3\n"));
  EXPECT_NE(std::string::npos, run.out.find("[0j 0h:0m:")) << run.out;
}

// eventlog = 1: the log's errors and notices are events too, with the configuration
// file's name before them, and nothing else is. Wine shows the events on its debugging
// channel "eventlog", on standard error (err: for an error, warn: for a warning). Where
// there is no Event Log (Linux), a line says that the setting is ignored.
TEST(Service, EventLogTakesTheErrorsAndNotices) {
  testsupport::ProcessOptions options;
  options.unsetEnv = {"JOURNAL_STREAM", "TUNRO_DEFAULT_LOGFILE"};
  options.env = {"WINEDEBUG=-all,err+eventlog,warn+eventlog"};
  const Output run = outputOfARun({"logfile = \"-\"", "eventlog = \"1\""}, "", options);
  if (!windowsProgram()) {
    EXPECT_NE(std::string::npos,
              run.err.find("Key `eventlog' in config file: this system has no Windows Event Log (under systemd the "
                           "journal takes the log: logfile = \"-\"); ignored.\n"))
        << run.err;
    return;
  }
  const std::regex logLine(R"(\[\d\d:\d\d:\d\d\] \[DEBUG PRIO (\d)\]\[File: \w+\]\[Line: \d+\] (.*))");
  const std::regex eventLine(R"re([0-9a-f]+:(err|warn):eventlog:ReportEventW L"tunro\.conf: (.*)")re");
  std::vector<std::string> expected, events;
  for (const auto& l : lines(run.err)) {
    std::smatch match;
    if (std::regex_match(l, match, logLine) && match[1] != "3")
      expected.push_back((match[1] == "1" ? "err: " : "warn: ") + match[2].str());
    else if (std::regex_match(l, match, eventLine))
      events.push_back(match[1].str() + ": " + match[2].str());
  }
  EXPECT_EQ(expected, events) << run.err;
  EXPECT_NE(std::string::npos, run.err.find(":err:eventlog:")) << run.err;
  EXPECT_NE(std::string::npos, run.err.find(":warn:eventlog:")) << run.err;
}

}  // namespace
}  // namespace e2e
