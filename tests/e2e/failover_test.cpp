// Outages, end to end: every failed attempt moves on in the pool, failures and retries
// are said on the console (a server's text in them cleaned), the first connection is
// made at once, timetostop counts wall-clock time in every state, and a stop in any
// state is logged as a stop.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform_net.h"
#include "tests/e2e/recorder.h"
#include "tests/support/certificates.h"
#include "tests/support/station_process.h"

namespace e2e {
namespace {

using testsupport::StationProcess;
using Clock = std::chrono::steady_clock;

std::string urlLine(const std::string& url) { return "url = \"" + url + "\""; }

std::string refusingUrl() {
  return "http://127.0.0.1:" + std::to_string(platform::pickFreeLoopbackPort()) + "/stream";
}

// Polls the program's stderr until it holds `needle`.
bool waitForStderr(Recorder& rec, const std::string& needle, std::chrono::milliseconds timeout = 30s) {
  const auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    if (rec.process().stderrText().find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// A first server that answers 404 (a mount without its source) is left for the second,
// which is recorded; the console says why and where it goes next.
TEST(Failover, AServerThatAnswers404MovesOnToTheNext) {
  StationProcess missing({"--status", "HTTP/1.0 404 Not Found"});
  StationProcess good({"--connections", "1", "--metaint", "4096", "--title", "2", "Alpha - One",
                       "--title", "2", "Beta - Two", "--script-end", "close"});
  Recorder rec({urlLine(missing.url()), urlLine(good.url())});
  rec.start();
  ASSERT_TRUE(good.waitFor(60s).has_value()) << rec.log();
  ASSERT_TRUE(rec.waitForLog("Closing server connection.")) << rec.log();
  ASSERT_TRUE(rec.stop().exitedWith(0));
  const auto files = rec.files();
  ASSERT_EQ(1u, files.count("Alpha - One.mp3")) << rec.log();
  EXPECT_TRUE(sameBytes(audio(4096, 3 * 4096) + id3Tag("One", "Alpha", "Tunro Test Station"),
                        files.at("Alpha - One.mp3")));
  EXPECT_EQ(0u, rec.process().stderrText().find(
                    "Unknown error code received: 404 Not Found (" + missing.url() + ", try 1)\n"
                    "Reconnecting to " + good.url() + " [try 1] in 5 sec.\n"))
      << rec.process().stderrText();
}

// A refused port and a host name that cannot resolve (not even a valid name, so that no
// query leaves the machine) are said on stderr, with the URL and the try number, and the
// attempts go on; in front-end mode stderr stays silent and stdout as it always is.
TEST(Failover, RefusedPortAndUnresolvableHostAreSaidAndRetried) {
  const std::string refused = refusingUrl(), unresolvable = "http://bad_host!/stream";
  const std::string last = "Nothing was recorded: no connection succeeded. The last failure: ";
  {
    Recorder rec({urlLine(refused), urlLine(unresolvable)});
    rec.start();
    EXPECT_TRUE(waitForStderr(rec, "Reconnecting to " + refused + " [try 2] in 5 sec.\n", 20s))
        << rec.process().stderrText();
    EXPECT_TRUE(rec.process().running());
    // Nothing was recorded: a failure, said last.
    EXPECT_TRUE(rec.stop().exitedWith(4));
    const std::string err = rec.process().stderrText();
    // Each with the system's reason, and the resolver's saying that Tunro goes on.
    EXPECT_EQ(0u, err.find("Remote host connection failed. (")) << err;
    EXPECT_TRUE(hasReason(err, "Remote host connection failed. (", "Connection refused",
                          ") (" + refused + ", try 1)\nReconnecting to http://bad_host!:80/stream [try 1] in 5 sec.\n"
                          "Error with gethostbyname. exiting. (bad_host!: "))
        << err;
    EXPECT_TRUE(hasReason(err, "Error with gethostbyname. exiting. (bad_host!: ", "Name or service not known",
                          "; Tunro tries again) (http://bad_host!:80/stream, try 2)\nReconnecting to " + refused +
                              " [try 2] in 5 sec.\n"))
        << err;
    const std::size_t end = err.rfind(last);
    ASSERT_NE(std::string::npos, end) << err;
    EXPECT_EQ(err.size(), err.find('\n', end) + 1) << "the last line";
  }
  {
    Recorder rec({urlLine(refused), urlLine(unresolvable)});
    rec.start({"-g"});
    ASSERT_TRUE(rec.waitForLog("[try 2]", 20s)) << rec.log();
    EXPECT_TRUE(rec.stop().exitedWith(4));
    // Standard error holds only the end of the recording, which failed.
    const std::string err = rec.process().stderrText();
    EXPECT_EQ(0u, err.find(last)) << err;
    EXPECT_EQ(1, std::count(err.begin(), err.end(), '\n')) << err;
    EXPECT_EQ("Reading config file: " + rec.dir() + "/tunro.conf\n\n", rec.process().stdoutText());
  }
}

// Redirects name a server that refuses and a host that cannot resolve, in URLs holding
// an 8-bit CSI, a CSI in UTF-8 and a right-to-left override: the notices on stderr show
// the URLs cleaned, and so does every line of the log.
TEST(Failover, ServerTextInTheNoticesIsCleaned) {
  const std::string refusing = "http://127.0.0.1:" + std::to_string(platform::pickFreeLoopbackPort());
  const char* controls = "\\x9B2Jb\\xC2\\x9B31mc\\xE2\\x80\\xAEd";
  struct Case {
    std::string location, before, reason, after, logged;
  };
  const Case cases[] = {
      {refusing + "/a" + controls, "Remote host connection failed. (", "Connection refused",
       ") (" + refusing + "/a2Jb31mcd, try 1)\n", "Redirected to " + refusing + "/a2Jb31mcd\n"},
      {std::string("http://bad_host!") + controls + "/x", "Error with gethostbyname. exiting. (bad_host!2Jb31mcd: ",
       "Name or service not known", "; Tunro tries again) (http://bad_host!2Jb31mcd:80/x, try 1)\n",
       "Servername: bad_host!2Jb31mcd\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    StationProcess redirect({"--redirect", "302", c.location});
    Recorder rec({urlLine(redirect.url())});
    rec.start();
    const std::string retry = "Reconnecting to " + redirect.url() + " [try 1] in 5 sec.\n";
    EXPECT_TRUE(waitForStderr(rec, retry, 20s)) << rec.process().stderrText();
    EXPECT_TRUE(rec.stop().exitedWith(4));
    const std::string err = rec.process().stderrText();
    EXPECT_EQ(0u, err.find(c.before)) << err;
    EXPECT_TRUE(hasReason(err, c.before, c.reason, c.after + retry)) << err;
    const std::string log = rec.log();
    EXPECT_NE(std::string::npos, log.find(c.logged)) << log;
    for (const char* raw : {"\x9B", "\xC2\x9B", "\xE2\x80\xAE"}) EXPECT_EQ(std::string::npos, log.find(raw));
  }
}

// The notice of a lost connection shows the URL as the log does: its scheme, an IPv6
// host in brackets, and the mount point of a redirect cleaned.
TEST(Failover, LostConnectionNoticeShowsTheUrlAsTheLogDoes) {
  const auto& certificates = testsupport::TestCertificates::shared();
  const std::vector<std::string> shortStream = {"--connections", "1", "--metaint", "4096", "--bytes", "10000"};
  struct Case {
    const char* what;
    std::vector<std::string> station;  // then shortStream
    bool ipv6;
  };
  const Case cases[] = {
      {"https", testsupport::TestCertificates::stationArgs(certificates.good()), false},
      {"a redirect to IPv6", {"--ipv6"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.ipv6 && !testsupport::haveIpv6Loopback()) continue;
    std::vector<std::string> args = c.station;
    args.insert(args.end(), shortStream.begin(), shortStream.end());
    StationProcess station(args);
    std::optional<StationProcess> redirect;
    std::string first = station.urlFor("localhost"), shown = first;
    if (c.ipv6) {
      redirect.emplace(std::vector<std::string>{"--redirect", "302", station.url("/live\\xE2\\x80\\xAE\\x9B")});
      first = redirect->url();
      shown = station.url("/live");
    }
    Recorder rec({urlLine(first), "cafile = \"" + certificates.caFile() + "\""});
    rec.start();
    const std::string notice = " (" + shown + ")\nReconnecting to " + first + " [try 0] in 5 sec.\n";
    EXPECT_TRUE(waitForStderr(rec, notice, 30s)) << rec.process().stderrText();
    EXPECT_TRUE(rec.stop().exitedWith(0));
  }
}

// The first attempt is made at once: the 5-second delay is only for retries. (A check
// that the wait is gone, with a wide margin, not a measurement of speed.)
TEST(Failover, FirstConnectionAtOnce) {
  StationProcess station({"--metaint", "4096", "--title", "1000", "Alpha - One"});
  Recorder rec({urlLine(station.url())});
  const auto start = Clock::now();
  rec.start();
  while (station.requests().empty() && Clock::now() - start < 10s) std::this_thread::sleep_for(10ms);
  EXPECT_LT(Clock::now() - start, 3s) << "the request came after the 5-second delay";
  EXPECT_TRUE(rec.stop().exitedWith(0));
}

// timetostop ends the run on time, with status 0, whatever the program is doing: trying
// a server that is down from the start, waiting to retry one that died, or waiting for
// data from one that stalls. What was recorded is kept.
TEST(Failover, TimeToStopIsWallClockTimeInEveryState) {
  struct Case {
    const char* what;
    std::vector<std::string> station;  // none: no server at all
  };
  const Case cases[] = {
      {"server down from the start", {}},
      {"server dying in mid-recording",
       {"--connections", "1", "--rate", "128000", "--metaint", "4096", "--title", "1000", "Alpha - One",
        "--bytes", "24000"}},
      {"server stalling in mid-recording",
       {"--rate", "128000", "--metaint", "4096", "--title", "1000", "Alpha - One", "--stall-after",
        "24000", "60"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<StationProcess> station;
    if (!c.station.empty()) station.emplace(c.station);
    Recorder rec({urlLine(station ? station->url() : refusingUrl()), "timetostop = 4s"});
    const auto start = Clock::now();
    rec.start();
    const auto status = rec.waitForExit(20s);
    const auto took = Clock::now() - start;
    ASSERT_TRUE(status.has_value()) << "still running";
    // A run that never connected recorded nothing: a failure of its own.
    EXPECT_TRUE(status->exitedWith(station ? 0 : 4)) << status->describe();
    EXPECT_GE(took, 3900ms);
    EXPECT_LT(took, 7s) << "not on time";
    EXPECT_NE(std::string::npos, rec.log().find("TimeToStop reached. Stopping Tunro.\n")) << rec.log();
    if (!station) continue;
    const auto files = rec.files();
    ASSERT_EQ(1u, files.count("Alpha - One.mp3")) << rec.log();
    const std::string& kept = files.at("Alpha - One.mp3");
    EXPECT_TRUE(sameBytes(audio(4096, 24000), kept));
  }
}

// A run whose every attempt failed (a refused port, a 404) records nothing: at its
// timetostop it ends with status 4, its last line on stderr and in the log saying so
// with the last failure; a run that recorded ends with 0 (TimeToStopOnTimeInEveryState).
TEST(Failover, NothingRecordedEndsWithStatusFourAndTheLastFailure) {
  StationProcess missing({"--status", "HTTP/1.0 404 Not Found"});
  struct Case {
    std::string url, before, reason, after;
  };
  const std::string refused = refusingUrl();
  const Case cases[] = {
      {refused, "Remote host connection failed. (", "Connection refused", ") (" + refused + ", try "},
      {missing.url(), "Unknown error code received: 404 Not Found (", "", missing.url() + ", try "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Recorder rec({urlLine(c.url), "timetostop = 2s"});
    rec.start();
    const auto status = rec.waitForExit(20s);
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_TRUE(status->exitedWith(4)) << status->describe();
    const std::string last = "Nothing was recorded: no connection succeeded. The last failure: " + c.before;
    const std::string err = rec.process().stderrText(), log = rec.log();
    const std::size_t line = err.rfind(last);
    ASSERT_NE(std::string::npos, line) << err;
    EXPECT_EQ(err.size(), err.find('\n', line) + 1) << "the last line: " << err;
    EXPECT_TRUE(c.reason.empty() || hasReason(err.substr(line), last, c.reason, c.after)) << err;
    EXPECT_NE(std::string::npos, err.find(c.after, line)) << err;
    const std::size_t logged = log.rfind("[DEBUG PRIO 1][File: tunro]");
    ASSERT_NE(std::string::npos, logged) << log;
    EXPECT_NE(std::string::npos, log.find(last, logged)) << log;
    EXPECT_EQ(log.size(), log.find('\n', logged) + 1) << "the last line: " << log;
  }
}

// A station that stops sending is given up after 10 s, the log saying why on the same
// line, and the next connection goes on into the same file.
TEST(Failover, AStationSilentForTenSecondsIsGivenUpWithItsReason) {
  StationProcess station({"--rate", "128000", "--metaint", "4096", "--title", "1000", "Alpha - One", "--stall-after",
                          "12000", "30", "--next", "--metaint", "4096", "--title", "1000", "Alpha - One"});
  Recorder rec({urlLine(station.url())});
  rec.start();
  ASSERT_TRUE(rec.waitForLog("Connection Error. (no data for 10 seconds)\n", 30s)) << rec.log();
  ASSERT_TRUE(rec.waitForLog("Reconnecting to " + station.url() + " [try 0] in 5 sec.\n", 10s)) << rec.log();
  EXPECT_TRUE(rec.stop().exitedWith(0));
}

// A stop is logged as a stop, at priority 3 and naming the signal or timetostop,
// whatever the program was doing; nothing that the stop cut short is logged as a
// failure (no error line after it came).
TEST(Failover, AStopIsLoggedAsAStopInEveryState) {
  const testsupport::TestCertificates& certificates = testsupport::TestCertificates::shared();
  std::vector<std::string> handshake = testsupport::TestCertificates::stationArgs(certificates.good());
  handshake.insert(handshake.end(), {"--stall-in-handshake", "30"});
  struct Case {
    const char* what;
    std::vector<std::string> station;  // none: nothing listens
    const char* ready;                 // the stop comes once the log holds this
    int signal;                        // 0: timetostop, 2 s after start
    const char* line;
    int status = 4;                    // 4: nothing recorded, no connection succeeded
  };
  const Case cases[] = {
      {"connecting (the TLS handshake)", handshake, "Connected.\n", SIGTERM, "SIGTERM received. Stopping Tunro.\n"},
      {"waiting between attempts", {}, "[try 1] in 5 sec.\n", SIGINT, "SIGINT received. Stopping Tunro.\n"},
      {"reading the answer", {"--stall-before-status", "30"}, "Connected.\n", SIGTERM,
       "SIGTERM received. Stopping Tunro.\n"},
      {"reading the answer, timetostop", {"--stall-in-headers", "30"}, "Connected.\n", 0,
       "TimeToStop reached. Stopping Tunro.\n"},
      {"recording", {"--rate", "128000", "--metaint", "4096", "--title", "1000", "Alpha - One"}, "New file opened",
       SIGINT, "SIGINT received. Stopping Tunro.\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<StationProcess> station;
    if (!c.station.empty()) station.emplace(c.station);
    std::vector<std::string> config = {urlLine(station ? station->url() : refusingUrl()),
                                       "cafile = \"" + certificates.caFile() + "\""};
    if (c.signal == 0) config.push_back("timetostop = 2s");
    // Wine ends a Windows program at once on SIGTERM; it gives SIGINT to it as Ctrl-C
    // (Ctrl-Break and the closing of its console, which it logs as SIGTERM, have no
    // counterpart that a test can send it).
    const bool asCtrlC = windowsProgram() && c.signal == SIGTERM;
    const int signal = asCtrlC ? SIGINT : c.signal;
    const std::string line = asCtrlC ? "SIGINT received. Stopping Tunro.\n" : c.line;
    Recorder rec(config);
    rec.start();
    ASSERT_TRUE(rec.waitForLog(c.ready, 30s)) << rec.log();
    const std::size_t before = rec.log().size();
    if (signal != 0) ::kill(rec.process().pid(), signal);
    const auto status = rec.waitForExit(20s);
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_TRUE(status->exitedWith(c.status)) << status->describe();
    const std::string log = rec.log();
    // The end of a run that recorded nothing says so, last: an error of the run, not of
    // what the stop cut short.
    std::string after = log.substr(before);
    const std::size_t nothing = after.find("Nothing was recorded: no connection succeeded");
    EXPECT_EQ(c.status == 4, nothing != std::string::npos) << after;
    if (nothing != std::string::npos) after = after.substr(0, after.rfind('\n', nothing) + 1);
    EXPECT_EQ(std::string::npos, after.find("[DEBUG PRIO 1]")) << after;
    const std::size_t stop = after.find(line);
    ASSERT_NE(std::string::npos, stop) << log;
    EXPECT_EQ(after.rfind("[DEBUG PRIO 3]", stop), after.rfind("[DEBUG PRIO", stop)) << after;
  }
}

}  // namespace
}  // namespace e2e
