// Status output, end to end: the exact bytes the program writes on standard output (the
// console status line redrawn in place, or the TUNROGUI: lines of front-end mode) and
// the hourly statistics block in the log, on a clock set by the test.
//
// The clock is libfaketime reading a file that the test rewrites: the file holds a time
// without "@", so the program's clock stands still at it, and every uptime, hour and
// countdown it prints is exact. The test only moves the clock while no station listens,
// so the program cannot reach a boundary before the new time is in place.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/recorder.h"
#include "support/utf8.h"
#include "tests/support/station_process.h"
#include "tests/support/terminal.h"
#include "tests/support/time_helpers.h"

namespace e2e {
namespace {

using testsupport::FakeClock;
using testsupport::StationProcess;

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Polls the log until `done` holds for it; false after a minute.
bool waitForLog(const Recorder& rec, const std::function<bool(const std::string&)>& done) {
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (!done(rec.log())) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// True when `after` appears in `log` behind the first `count` occurrences of `before`.
bool logged(const std::string& log, const std::string& before, std::size_t times,
            const std::string& after) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < times; ++i) {
    at = log.find(before, at);
    if (at == std::string::npos) return false;
    at += before.size();
  }
  return log.find(after, at) != std::string::npos;
}

// A port of 127.0.0.1 that was free a moment ago, for a station started later.
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  if (fd >= 0) ::close(fd);
  return port;
}

// The station's header block as the program echoes it: each header on a line of its
// own, ended by LF alone (CR is a control character, never echoed).
std::string headerEcho(int metaint, const std::string& type = "audio/mpeg") {
  return "\n\nicy-name: Tunro Test Station\ncontent-type: " + type +
         "\nicy-br: 128\nicy-metaint: " + std::to_string(metaint) + "\n\n\n\n";
}

// One in-place redraw of the console status over a line of `width` characters.
std::string redraw(std::size_t width, const std::string& line) {
  return "\r" + std::string(width, ' ') + "\r" + line;
}

std::string readingLine(const Recorder& rec) {
  return "Reading config file: " + rec.dir() + "/tunro.conf\n";
}

// The station closes a connection where the block after its script would be: the
// program has then drawn the status of that last boundary and logged the loss.
const char* const kLost = "Closing server connection.\n";

struct RunCase {
  const char* what;
  const char* clock;
  std::vector<std::string> config;
  std::vector<std::string> args;     // program options besides -c
  std::vector<std::string> station;  // script of the single connection
  std::string expected;              // stdout after the "Reading config file" line
};

// Runs the case against a station of one connection and compares standard output.
void runCase(const RunCase& c) {
  SCOPED_TRACE(c.what);
  StationProcess station(c.station);
  std::vector<std::string> config = c.config;
  config.push_back("url = \"" + station.url("/stream") + "\"");
  Recorder rec(config);
  FakeClock clock(rec.dir());
  clock.set(c.clock);
  rec.start(c.args, clock.options());
  ASSERT_TRUE(station.waitFor(60s).has_value()) << station.log();
  ASSERT_TRUE(rec.waitForLog(kLost)) << rec.log();
  ASSERT_TRUE(rec.stop().exitedWith(0));
  EXPECT_EQ(readingLine(rec) + c.expected, rec.process().stdoutText()) << rec.log();
}

std::vector<std::string> oneConnection(std::vector<std::string> script, const char* type = "audio/mpeg") {
  std::vector<std::string> args = {"--connections", "1", "--metaint", "2048", "--content-type", type};
  args.insert(args.end(), script.begin(), script.end());
  args.insert(args.end(), {"--script-end", "close"});
  return args;
}

// Console lines beyond song mode: the hour pair of interval mode (no wrap at midnight),
// an Ogg stream whose blocks carry titles like any other, and a quiet program that
// prints no status at all.
TEST(StatusOutput, ConsoleLinesOfIntervalModeOggAndQuietMode) {
  if (!testsupport::haveFakeTime()) GTEST_SKIP() << "libfaketime is not installed";
  const RunCase cases[] = {
      {"interval mode at 23:20", "2026-12-22 23:20:00", {"mavomode = 1", "cuttype = h", "cutdelay = 1"},
       {}, oneConnection({"--title", "1", "Alpha - One"}),
       headerEcho(2048) + redraw(80, "[0j 0h:0m:0s][2Ko] 23h -> 24h please.delete") +
           redraw(80, "[0j 0h:0m:0s][4Ko] 23h -> 24h Alpha - One") + "\n"},
      {"ogg stream", "2026-12-22 14:20:00", {}, {},
       oneConnection({"--title", "1", "Alpha - One"}, "application/ogg"),
       headerEcho(2048, "application/ogg") + redraw(80, "[0j 0h:0m:0s][2Ko] please.delete") +
           redraw(80, "[0j 0h:0m:0s][4Ko] Alpha - One") + "\n"},
      {"quietmode 1", "2026-12-22 14:20:00", {"quietmode = 1"}, {},
       oneConnection({"--title", "1", "Alpha - One"}), headerEcho(2048) + "\n"},
  };
  for (const auto& c : cases) runCase(c);
}

// Front-end lines: titles without their colons, the announcement without its marker,
// a bare marker shown whole, the countdown of interval mode, and the titles of an Ogg
// stream.
TEST(StatusOutput, FrontEndLines) {
  if (!testsupport::haveFakeTime()) GTEST_SKIP() << "libfaketime is not installed";
  const RunCase cases[] = {
      {"song mode", "2026-12-22 14:20:00", {}, {"-g"},
       oneConnection({"--title", "1", "Alpha: One", "--title", "1", "A suivre : Beta - Two", "--title",
                      "1", "Beta - Two", "--title", "1", "A suivre"}),
       headerEcho(2048) + "TUNROGUI:please.delete: :\n" + "TUNROGUI:Alpha One: :\n" +
           "TUNROGUI:Alpha One:  Beta - Two:\n" + "TUNROGUI:Beta - Two:  Beta - Two:\n" +
           "TUNROGUI:Beta - Two:A suivre:\n" + "\n"},
      // 2556 s left of an hour is 71 % done in exact arithmetic, 28 after single precision.
      {"interval mode, one-hour slots at 14:17:24", "2026-12-22 14:17:24",
       {"mavomode = 1", "cuttype = h", "cutdelay = 1"}, {"-g"},
       oneConnection({"--title", "1", "Alpha - One"}),
       headerEcho(2048) + "TUNROGUI:please.delete: :2556:28\n" + "TUNROGUI:Alpha - One: :2556:28\n" +
           "\n"},
      {"interval mode, 20-minute slots at the first second of a slot", "2026-12-22 14:20:00",
       {"mavomode = 1", "cuttype = m", "cutdelay = 20"}, {"-g"},
       oneConnection({"--title", "1", "Alpha - One"}),
       headerEcho(2048) + "TUNROGUI:please.delete: :1200:0\n" + "TUNROGUI:Alpha - One: :1200:0\n" + "\n"},
      {"ogg stream", "2026-12-22 14:20:00", {}, {"-g"},
       oneConnection({"--title", "1", "Alpha - One"}, "application/ogg"),
       headerEcho(2048, "application/ogg") + "TUNROGUI:please.delete: :\n" +
           "TUNROGUI:Alpha - One: :\n" + "\n"},
  };
  for (const auto& c : cases) runCase(c);
}

// One run across two connections on a clock the test moves: the console status of song
// mode (announcement, widening for a long title), uptime counted from start-up (before
// the first connection delay) and across the reconnection, the byte count that goes on
// over connections at the current metaint, and the statistics block of the first
// boundary an hour or more after start-up, with the counters of that moment.
TEST(StatusOutput, ConsoleAndStatisticsAcrossAReconnection) {
  if (!testsupport::haveFakeTime()) GTEST_SKIP() << "libfaketime is not installed";
  const int port = freePort();
  ASSERT_NE(0, port);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/stream";
  Recorder rec({"url = \"" + url + "\""});
  FakeClock clock(rec.dir());
  clock.set("2026-12-22 14:20:00");
  rec.start({}, clock.options());

  // No station yet: the first attempt fails after start-up has read the clock.
  ASSERT_TRUE(rec.waitForLog("Remote host connection failed.")) << rec.log();
  clock.set("2026-12-22 14:20:05");
  const std::string gamma = "Gamma - " + std::string(70, 'x');
  {
    StationProcess first({"--port", std::to_string(port), "--connections", "1", "--metaint", "4096",
                          "--title", "1", "Alpha - One", "--title", "1", "A suivre : Beta - Two",
                          "--title", "1", "Beta - Two", "--title", "1", gamma, "--script-end",
                          "close"});
    ASSERT_TRUE(first.waitFor(60s).has_value()) << first.log();
  }
  // The first station has gone: once its last boundary is handled, the reconnection
  // fails until the second one listens.
  const std::string lostInBlock = "Error reading from server socket";
  const std::string failed = "Remote host connection failed.";
  ASSERT_TRUE(waitForLog(rec, [&](const std::string& log) { return logged(log, lostInBlock, 1, failed); }))
      << rec.log();
  clock.set("2026-12-23 15:22:03");
  {
    StationProcess second({"--port", std::to_string(port), "--connections", "1", "--metaint", "2048",
                           "--title", "1", "Delta - Four", "--script-end", "close"});
    ASSERT_TRUE(second.waitFor(60s).has_value()) << second.log();
  }
  ASSERT_TRUE(waitForLog(rec, [&](const std::string& log) { return count(log, lostInBlock) == 2; }))
      << rec.log();
  ASSERT_TRUE(rec.stop().exitedWith(0));

  // The latest announcement stays: it is shown again as soon as the title playing is
  // not part of it.
  const std::string announced = " -> A suivre : Beta - Two";
  const std::string longLine = "[0j 0h:0m:5s][20Ko] " + gamma + announced;
  ASSERT_GT(longLine.size(), 80u);
  const std::string expected =
      readingLine(rec) + headerEcho(4096) + redraw(80, "[0j 0h:0m:5s][4Ko] please.delete") +
      redraw(80, "[0j 0h:0m:5s][8Ko] Alpha - One") +
      redraw(80, "[0j 0h:0m:5s][12Ko] Alpha - One" + announced) +
      // While the announced song plays, the announcement contains the title: no arrow.
      // The loss is said on stderr, on a line of its own: the status line is ended first.
      redraw(80, "[0j 0h:0m:5s][16Ko] Beta - Two") + redraw(80, longLine) + "\n" + headerEcho(2048) +
      // 6 and then 7 boundaries, counted at the 2048 bytes of the new connection.
      redraw(longLine.size(), "[1j 1h:2m:3s][12Ko] " + gamma + announced) +
      redraw(longLine.size(), "[1j 1h:2m:3s][14Ko] Delta - Four" + announced) + "\n";
  EXPECT_EQ(expected, rec.process().stdoutText());

  // Written at the first boundary of the second connection, before its title is read:
  // three songs so far (Delta is the fourth), two successful connections.
  const std::string block =
      "Uptime: 1 days, 1 hours, 2 min, 3 seconds\nDownloaded: 12Ko\nSongs played: 3\n"
      "Reconnections: 2\n";
  const std::string log = rec.log();
  const auto at = log.find(block);
  ASSERT_NE(std::string::npos, at) << log;
  EXPECT_EQ('\n', log[at - 1]) << "the block starts a line of its own";
  EXPECT_EQ(1u, count(log, "Uptime: ")) << log;
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// `text` without the terminal's control sequences (ESC [ ... and a final letter), which
// Wine's console adds to what a Windows program writes on a Unix terminal.
std::string withoutControlSequences(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1B' && i + 1 < text.size() && text[i + 1] == '[') {
      i += 2;
      while (i < text.size() && !std::isalpha(static_cast<unsigned char>(text[i]))) ++i;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

// The pieces of a terminal's output between its carriage returns that are status lines
// showing `title` (each starts with "[" and the uptime), from byte `from` on.
std::vector<std::string> statusLines(const std::string& output, std::size_t from, const std::string& title) {
  std::vector<std::string> lines;
  for (std::size_t at = output.find('\r', from); at != std::string::npos; at = output.find('\r', at + 1)) {
    const std::size_t end = std::min(output.find('\r', at + 1), output.size());
    const std::string piece = withoutControlSequences(output.substr(at + 1, end - at - 1));
    if (piece.rfind("[0j ", 0) == 0 && piece.find("] " + title) != std::string::npos) lines.push_back(piece);
  }
  return lines;
}

// The columns a piece takes: one per character (the test's titles have no wide ones).
std::size_t columns(const std::string& piece) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < piece.size(); ++n) {
    const auto c = utf8Decode(piece, i);
    i += c ? c->length : 1;
  }
  return n;
}

// On a terminal the status line is cut to the terminal's width less one column, on a
// whole character, and so is the wipe before it: every redraw stays on its line,
// however long the title, and the cut follows the terminal when it is resized. (The
// Windows program runs in the console that Wine makes of the Unix terminal: of the
// terminal's size when it started, which it keeps.)
TEST(StatusOutput, ConsoleLineFitsTheTerminal) {
  // Élodie - éééé...: a cut anywhere in the title falls between two two-byte characters.
  std::string title = "\xC3\x89lodie - ";
  for (int i = 0; i < 100; ++i) title += "\xC3\xA9";
  StationProcess station({"--metaint", "4096", "--rate", "262144", "--title", "10000", title});
  Recorder rec({"url = \"" + station.url() + "\""});
  testsupport::ProcessOptions options;
  options.workDir = rec.dir();
  const std::vector<std::string> command = programCommand({"-c", rec.dir() + "/tunro.conf"});
  testsupport::TerminalProcess terminal(command.front(), {command.begin() + 1, command.end()}, options, 40);
  ASSERT_TRUE(terminal.waitForOutput("] \xC3\x89lodie", 30s)) << terminal.output();
  ASSERT_TRUE(terminal.waitForOutput("\r[0j 0h:0m:", 10s, terminal.output().size())) << terminal.output();
  const std::size_t resized = terminal.output().size();
  terminal.resize(61);
  // The redraw after the next one certainly saw the new width.
  ASSERT_TRUE(terminal.waitForOutput("] \xC3\x89lodie", 10s, resized));
  const std::size_t later = terminal.output().size();
  ASSERT_TRUE(terminal.waitForOutput("] \xC3\x89lodie", 10s, later));
  ::kill(terminal.pid(), windowsProgram() ? SIGINT : SIGTERM);
  const auto status = terminal.waitFor(30s);
  ASSERT_TRUE(status && status->exitedWith(0)) << terminal.output();
  const std::string output = terminal.output();

  const std::string shown = "\xC3\x89lodie";
  const auto narrow = statusLines(output.substr(0, resized), 0, shown);
  ASSERT_FALSE(narrow.empty()) << output;
  for (const std::string& line : narrow) {
    EXPECT_EQ(39u, columns(line)) << line;  // the title is longer than any terminal here
    EXPECT_TRUE(isValidUtf8(line)) << line;
  }
  const auto wide = statusLines(output, later, shown);
  ASSERT_FALSE(wide.empty()) << output;
  const std::size_t wideColumns = windowsProgram() ? 39 : 60;
  for (const std::string& line : wide) {
    EXPECT_EQ(wideColumns, columns(line)) << line;
    EXPECT_TRUE(isValidUtf8(line)) << line;
  }
  // No wipe reaches the last column either, and nothing but the redraws follows the
  // first status line: no line break, no wrap.
  const std::size_t first = output.find("\r[0j ");
  ASSERT_NE(std::string::npos, first);
  const std::string redraws = output.substr(first, output.rfind("\r[0j ") - first);
  EXPECT_EQ(std::string::npos, redraws.find('\n')) << redraws;
  EXPECT_EQ(std::string::npos, output.substr(first, resized - first).find(std::string(40, ' ')));
  EXPECT_EQ(std::string::npos, output.substr(resized).find(std::string(61, ' ')));
}

// A statistics block that cannot reach the log file (a full disk: /dev/full takes the
// bytes into the stdio buffer and refuses them at the flush) ends the recording with
// status 3, at the first boundary an hour after start-up.
TEST(StatusOutput, StatisticsBlockThatCannotBeFlushedEndsWithStatusThree) {
  if (!testsupport::haveFakeTime()) GTEST_SKIP() << "libfaketime is not installed";
  StationProcess station({"--rate", "128000", "--metaint", "4096", "--meta", "100000 empty"});
  Recorder rec({});
  testsupport::writeFile(rec.dir() + "/tunro.conf",
                         "savedirectory = \"" + rec.recDir() + "\"\nlogfile = \"/dev/full\"\n"
                         "url = \"" + station.url() + "\"\n");
  FakeClock clock(rec.dir());
  clock.set("2026-12-22 14:20:00");
  rec.start({}, clock.options());
  ASSERT_TRUE(rec.process().waitForStdout("[0j 0h:0m:0s][4Ko]", 30s)) << rec.process().stdoutText();
  clock.set("2026-12-22 15:20:00");
  const auto status = rec.waitForExit(30s);
  ASSERT_TRUE(status.has_value()) << "still recording";
  EXPECT_TRUE(status->exitedWith(3)) << status->describe();
}

}  // namespace
}  // namespace e2e
