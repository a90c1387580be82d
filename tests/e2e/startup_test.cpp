// Start-up, end to end: the checks that end the program before it records (with their
// exact exit statuses and lines on stderr), the lock that keeps one recorder per save
// folder, the modes of what it creates, and what a configuration line reaches.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform_net.h"
#include "tests/e2e/recorder.h"
#include "tests/support/station_process.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using testsupport::StationProcess;

std::string urlLine(const std::string& url) { return "url = \"" + url + "\""; }

// Rewrites the scratch folder's tunro.conf with exactly `lines`.
void writeConfig(const Recorder& rec, const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  testsupport::writeFile(rec.dir() + "/tunro.conf", text);
}

// Root writes through any permission bits; without these capabilities it is held to
// them like any user, so a folder or file without the bits is really refused.
std::vector<std::string> heldToPermissions(std::vector<std::string> args) {
  std::vector<std::string> command = programCommand(args);
  if (::geteuid() == 0) command.insert(command.begin(), {"setpriv", "--bounding-set", "-dac_override,-dac_read_search", "--"});
  return command;
}

testsupport::RunResult runHeldToPermissions(const Recorder& rec) {
  const std::vector<std::string> command = heldToPermissions({"-c", rec.dir() + "/tunro.conf"});
  testsupport::ProcessOptions options;
  options.workDir = rec.dir();
  return testsupport::runProcess(command.front(), std::vector<std::string>(command.begin() + 1, command.end()),
                                 options, 30s);
}

// The system's words for a refused access: strerror's, or under Wine FormatMessage's.
std::string accessDenied() { return windowsProgram() ? "Access denied" : "Permission denied"; }

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

std::string reading(const Recorder& rec) { return "Reading config file: " + rec.dir() + "/tunro.conf\n"; }

// A folder without write permission, and a configuration without read permission, end
// the start-up with status 1 before any connection.
TEST(StartUp, UnwritableSaveFolderAndUnreadableConfigurationEndWithStatusOne) {
  // Wine's server opens the files of a Windows program, and it runs for the whole test
  // run with root's capabilities: a test as root cannot take them from the program.
  if (windowsProgram() && ::geteuid() == 0)
    GTEST_SKIP() << "Windows: under Wine as root the files are opened by the Wine server, with every right";
  StationProcess station;
  {
    Recorder rec({urlLine(station.url())});
    fs::create_directory(rec.recDir());
    fs::permissions(rec.recDir(), fs::perms::owner_read | fs::perms::owner_exec |
                                      fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
    const auto run = runHeldToPermissions(rec);
    EXPECT_TRUE(run.status.exitedWith(1)) << run.status.describe() << run.err;
    EXPECT_EQ("Unable to create files in " + shownPath(rec.recDir()) + " (" + shownPath(rec.recDir()) +
                  ".tunro.lock: " + accessDenied() + "). Verify rights.\n",
              run.err);
    EXPECT_NE(std::string::npos, rec.log().find("Unable to create files in " + shownPath(rec.recDir())));
    fs::permissions(rec.recDir(), fs::perms::owner_all);
  }
  {
    Recorder rec({urlLine(station.url())});
    fs::permissions(rec.dir() + "/tunro.conf", fs::perms::none);
    const auto run = runHeldToPermissions(rec);
    EXPECT_TRUE(run.status.exitedWith(1)) << run.status.describe();
    EXPECT_EQ(reading(rec), run.out);
    EXPECT_EQ("Unable to open config file. (" + rec.dir() + "/tunro.conf: Permission denied)\n"
              "Could not read config from: " + rec.dir() + "/tunro.conf.\n",
              run.err);
  }
  EXPECT_EQ("", station.requests()) << "nothing may connect";
}

// The log line that holds `needle`, whole; empty when there is none.
std::string logLine(const std::string& log, const std::string& needle) {
  const std::size_t at = log.find(needle);
  if (at == std::string::npos) return "";
  const std::size_t begin = log.rfind('\n', at);
  const std::size_t start = begin == std::string::npos ? 0 : begin + 1;
  return log.substr(start, log.find('\n', at) - start);
}

// A save folder that cannot be made ends the start-up with its reason, and what the
// program had written reaches its standard output, be it a file or a pipe. Only then
// is the missing folder an error in the log: one made at the first start is not.
TEST(StartUp, FolderThatCannotBeMadeGivesItsReasonAndKeepsTheOutput) {
  Recorder rec({});
  writeConfig(rec, {"savedirectory = \"" + rec.dir() + "/no/such/\"",
                    urlLine("http://127.0.0.1:" + std::to_string(platform::pickFreeLoopbackPort()) + "/"),
                    "logfile = \"" + rec.dir() + "/tunro.log\""});
  const std::string conf = rec.dir() + "/tunro.conf";
  const struct { const char* what; std::string program; std::vector<std::string> args; } runs[] = {
      {"to a file", TUNRO_BIN, {"-c", conf}},
      {"to a pipe", "/bin/bash", {"-c", "set -o pipefail; \"$0\" -c \"$1\" | cat", TUNRO_BIN, conf}},
  };
  for (const auto& r : runs) {
    SCOPED_TRACE(r.what);
    const auto run = testsupport::runProcess(r.program, r.args, {}, 30s);
    EXPECT_TRUE(run.status.exitedWith(255)) << run.status.describe();
    EXPECT_EQ("Reading config file: " + conf + "\n", run.out);
    EXPECT_EQ("Failed trying to create " + rec.dir() + "/no/such/. Verify rights. (No such file or directory)\n",
              run.err);
  }
  const std::string failed = logLine(rec.log(), "Unable to open " + rec.dir() + "/no/such/ for writing");
  EXPECT_NE(std::string::npos, failed.find("[DEBUG PRIO 1]")) << rec.log();

  writeConfig(rec, {"savedirectory = \"" + rec.recDir() + "\"",
                    urlLine("http://127.0.0.1:" + std::to_string(platform::pickFreeLoopbackPort()) + "/"),
                    "logfile = \"" + rec.dir() + "/tunro.log\"", "timetostop = 1s"});
  const auto run = testsupport::runProcess(TUNRO_BIN, {"-c", conf}, {}, 30s);
  EXPECT_TRUE(run.status.exitedWith(4)) << run.status.describe() << ": nothing listens, nothing was recorded";
  const std::string log = rec.log();
  EXPECT_NE(std::string::npos, logLine(log, "Unable to open " + rec.recDir() + " for writing").find("[DEBUG PRIO 3]"))
      << log;
  EXPECT_NE(std::string::npos, logLine(log, "Created " + rec.recDir()).find("[DEBUG PRIO 3]")) << log;
}

// With background = 1 the start-up checks are made before detaching, so the caller
// gets their status; once they pass, the caller gets 0 and the recording goes on.
TEST(StartUp, BackgroundDetachesOnlyAfterTheChecks) {
  StationProcess station({"--rate", "128000", "--metaint", "8000", "--title", "1000", "Alpha - One"});
  Recorder rec({});
  // The save folder cannot be made (its parent is missing).
  writeConfig(rec, {"savedirectory = \"" + rec.dir() + "/no/such/\"", urlLine(station.url()),
                    "background = 1", "logfile = \"" + rec.dir() + "/tunro.log\""});
  rec.start();
  auto status = rec.waitForExit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exitedWith(255)) << status->describe();
  EXPECT_NE(std::string::npos, rec.log().find("Failed trying to create " + shownPath(rec.dir() + "/no/such/")));
  const std::string err = rec.process().stderrText();
  EXPECT_EQ(1, std::count(err.begin(), err.end(), '\n')) << err;
  EXPECT_TRUE(hasReason(err, "Failed trying to create " + shownPath(rec.dir() + "/no/such/") + ". Verify rights. (",
                        "No such file or directory", ")\n"))
      << err;

  if (windowsProgram()) {
    // Nothing detaches there (no fork: "Fork not available under WIN32." and the
    // recording goes on in the foreground, which SongFiles.BackgroundDetaches checks).
    std::cerr << "Windows: no detached recorder to refuse a second one\n";
    return;
  }
  // A second recorder on a folder that a detached one holds is refused, in the foreground.
  writeConfig(rec, {"savedirectory = \"" + rec.recDir() + "\"", urlLine(station.url()),
                    "background = 1", "timetostop = 20s", "logfile = \"" + rec.dir() + "/tunro.log\""});
  rec.start();
  status = rec.waitForExit(10s);
  ASSERT_TRUE(status.has_value() && status->exitedWith(0));
  ASSERT_TRUE(rec.waitForLogFile("New file opened", 30s)) << rec.log();
  rec.start();
  status = rec.waitForExit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exitedWith(1)) << status->describe();
  EXPECT_EQ("Another Tunro is already recording into " + shownPath(rec.recDir()) + " (" + shownPath(rec.recDir()) +
                ".tunro.lock is locked). Exiting.\n",
            rec.process().stderrText());
  // The detached recorder wrote its own process id into the lock.
  const std::string pid = testsupport::readFile(rec.recDir() + ".tunro.lock");
  ASSERT_FALSE(pid.empty());
  EXPECT_EQ(0, ::kill(std::stol(pid), SIGTERM)) << pid;
  EXPECT_TRUE(rec.waitForLogFile("Server connection closed.\n", 30s));
}

// A second recorder on the same folder is refused and the first goes on unharmed; once
// the first has been killed (no clean-up at all), a new one takes the folder.
TEST(StartUp, OneRecorderPerSaveFolder) {
  StationProcess station({"--rate", "400000", "--metaint", "4000", "--title", "1000", "Alpha - One"});
  Recorder first({urlLine(station.url())});
  first.start();
  ASSERT_TRUE(first.waitForLog("New file opened")) << first.log();

  Recorder second({});
  writeConfig(second, {"savedirectory = \"" + first.recDir() + "\"", urlLine(station.url()),
                       "logfile = \"" + second.dir() + "/tunro.log\""});
  second.start();
  const auto refused = second.waitForExit(10s);
  ASSERT_TRUE(refused.has_value());
  EXPECT_TRUE(refused->exitedWith(1)) << refused->describe();
  EXPECT_EQ("Another Tunro is already recording into " + shownPath(first.recDir()) + " (" + shownPath(first.recDir()) +
                ".tunro.lock is locked). Exiting.\n",
            second.process().stderrText());
  EXPECT_EQ(1u, count(station.requests(), "GET ")) << "only the first connects";

  const std::string before = first.files().at("Alpha - One.mp3");
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(first.process().running());
  const std::string after = first.files().at("Alpha - One.mp3");
  EXPECT_GT(after.size(), before.size());
  EXPECT_TRUE(locateStationAudio(after).has_value()) << "one stretch of the stream, nothing mixed in";

  first.process().kill();
  ASSERT_TRUE(first.waitForExit(10s).has_value());
  second.start();
  EXPECT_TRUE(second.waitForLog("Locked " + shownPath(first.recDir()) + ".tunro.lock\n")) << second.log();
  EXPECT_TRUE(second.waitForLog("Using extension: mp3\n")) << second.log();
  EXPECT_TRUE(second.stop().exitedWith(0));
}

// Files and folders are made with 0666 and 0777 less the umask.
TEST(StartUp, FilesFollowTheUmask) {
  SKIP_FOR_WINDOWS("there is no umask: files and folders take the rights that their folder gives them (its ACL; "
                   "under Wine the Unix modes of Wine's choice)");
  StationProcess station({"--connections", "1", "--metaint", "4096", "--title", "2", "Alpha - One",
                          "--title", "2", "Beta - Two", "--script-end", "close"});
  Recorder rec({urlLine(station.url()), "mavomode = 1", "cuttype = m", "cutdelay = 30",
                "weekbackup = 1"});
  const mode_t old = ::umask(002);
  rec.start();
  ::umask(old);
  ASSERT_TRUE(station.waitFor(60s).has_value());
  ASSERT_TRUE(rec.waitForLog("Closing server connection.")) << rec.log();
  ASSERT_TRUE(rec.stop().exitedWith(0));
  auto mode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(0, ::stat(p.c_str(), &st)) << p;
    return st.st_mode & 07777;
  };
  EXPECT_EQ(0775u, mode(rec.recDir()));
  EXPECT_EQ(0664u, mode(rec.recDir() + ".tunro.lock"));
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(rec.recDir())) {
    SCOPED_TRACE(entry.path().string());
    EXPECT_EQ(entry.is_directory() ? 0775u : 0664u, mode(entry.path()));
    files += entry.is_regular_file() ? 1 : 0;
  }
  EXPECT_LE(2u, files) << "the lock and an interval file";
}

// Paths are UTF-8 everywhere: the configuration's name on the command line, the log and
// the save folder it names (on Windows the program's manifest makes UTF-8 its code page,
// for the command line and the C runtime's file names).
TEST(StartUp, NonAsciiPathsOfTheConfigurationTheLogAndTheFolder) {
  StationProcess station(kThreeSongs);
  Recorder rec({});
  const std::string folder = rec.dir() + "/Caf\xC3\xA9 \xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";  // Café Привет
  fs::create_directory(fs::path(folder));
  const std::string conf = folder + "/r\xC3\xA9glages.conf", log = folder + "/journal \xC3\xA9.log";
  testsupport::writeFile(conf, "savedirectory = \"" + folder + "/\xC3\xA9missions\"\nlogfile = \"" + log + "\"\n" +
                                   urlLine(station.url()) + "\n");
  rec.start({"-c", conf});
  ASSERT_TRUE(station.waitFor(60s).has_value()) << station.log();
  EXPECT_TRUE(rec.stop().exitedWith(0));
  EXPECT_NE(std::string::npos, rec.process().stdoutText().find("Reading config file: " + conf + "\n"));
  EXPECT_NE(std::string::npos, testsupport::readFile(log).find("New file opened: " + shownPath(folder + "/\xC3\xA9missions/Alpha - One.mp3") + "\n"))
      << testsupport::readFile(log);
  EXPECT_TRUE(fs::is_regular_file(fs::path(folder + "/\xC3\xA9missions/Beta - Two.mp3")));
}

// What the configuration says reaches where it should: a quoted URL with a query string
// reaches the server byte for byte, and unknown keys and yes/no words are reported.
TEST(StartUp, QueryStringUrlAndConfigurationWarnings) {
  StationProcess station({"--connections", "1", "--metaint", "4096", "--title", "2", "Alpha - One",
                          "--script-end", "close"});
  Recorder rec({urlLine(station.url("/stream?sid=1&token=a=b")), "usenumber = 1", "quietmode = yes"});
  rec.start();
  ASSERT_TRUE(station.waitFor(60s).has_value());
  ASSERT_TRUE(rec.waitForLog("Closing server connection.")) << rec.log();
  ASSERT_TRUE(rec.stop().exitedWith(0));
  const std::string request = station.requests();
  EXPECT_EQ(0u, request.find("GET /stream?sid=1&token=a=b HTTP/1.0\r\n")) << request;
  EXPECT_EQ(0u, rec.process().stderrText().find(
                    "Unknown key `usenumber' in config file; ignored.\n"
                    "Key `quietmode' in config file: `yes' is read as 0; only 1 means yes (0 means no).\n"))
      << rec.process().stderrText();
  EXPECT_EQ(1u, rec.files().count("Alpha - One.mp3")) << "quietmode yes is no: the status is drawn";
  EXPECT_NE(std::string::npos, rec.process().stdoutText().find("please.delete"));
}


// A URL on the command line records that station with every setting at its default:
// into the current folder, or -d FOLDER, until stopped, or for -l DURATION; with -c the
// other settings come from that file (its url keys and savedirectory give way).
TEST(CommandLineUrl, RecordsIntoTheFolderForTheDuration) {
  {
    StationProcess station(kThreeSongs);
    Recorder rec({});
    rec.startWith({station.url(), "-d", "rec"});
    ASSERT_TRUE(station.waitFor(60s).has_value()) << station.log();
    ASSERT_TRUE(rec.waitForLog("Closing server connection.")) << rec.log();
    EXPECT_TRUE(rec.stop().exitedWith(0));
    expectThreeSongs(rec);
    EXPECT_EQ(std::string::npos, rec.process().stdoutText().find("Reading config file")) << "no file was read";
  }
  {
    StationProcess station(kThreeSongs);
    Recorder rec({});
    writeConfig(rec, {urlLine("http://127.0.0.1:9/unused"), "savedirectory = \"elsewhere\"", "usenumbers = 1",
                      "logfile = \"" + rec.dir() + "/tunro.log\""});
    rec.startWith({"-c", "tunro.conf", station.url(), "-d", "rec"});
    ASSERT_TRUE(station.waitFor(60s).has_value()) << station.log();
    ASSERT_TRUE(rec.waitForLog("Closing server connection.")) << rec.log();
    EXPECT_TRUE(rec.stop().exitedWith(0));
    const auto files = rec.files();
    EXPECT_EQ(1u, files.count("0001_Alpha - One.mp3")) << rec.log();
    EXPECT_EQ(1u, files.count("0002_Beta - Two.mp3")) << rec.log();
    EXPECT_FALSE(fs::exists(rec.dir() + "/elsewhere"));
    EXPECT_EQ(1u, count(station.requests(), "GET ")) << "only the station of the command line";
  }
  {
    StationProcess station({"--rate", "128000", "--metaint", "4000", "--title", "1000", "Alpha - One"});
    Recorder rec({});
    const auto start = std::chrono::steady_clock::now();
    rec.startWith({station.url(), "-l", "2s"});
    const auto status = rec.waitForExit(20s);
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_TRUE(status->exitedWith(0)) << status->describe();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_NE(std::string::npos, rec.process().stdoutText().find("Setting timetostop: 2\n"));
    EXPECT_NE(std::string::npos, rec.log().find("TimeToStop reached. Stopping Tunro.\n")) << rec.log();
    const std::string song = testsupport::readFile(rec.dir() + "/Alpha - One.mp3");
    EXPECT_GT(song.size(), 0u) << rec.log();
    EXPECT_TRUE(locateStationAudio(song).has_value());
  }
}

// A log in the save folder (or below it) on a first run: the folder is made first, and
// the log is written there, not on the console. A log that still cannot be opened is said
// once on stderr, with its reason, and the log goes to stdout.
TEST(StartUp, LogInASaveFolderThatDoesNotExistYet) {
  StationProcess station({"--rate", "400000", "--metaint", "4000", "--title", "1000", "Alpha - One"});
  {
    Recorder rec({});
    const std::string log = rec.recDir() + "logs/tunro.log";
    writeConfig(rec, {urlLine(station.url()), "savedirectory = \"" + rec.recDir() + "\"", "logfile = \"" + log + "\"",
                      "quietmode = 1"});
    rec.start();
    ASSERT_TRUE(waitForSize(log, 1, 30s));
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (testsupport::readFile(log).find("New file opened") == std::string::npos &&
           std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(rec.stop().exitedWith(0));
    const std::string text = testsupport::readFile(log);
    EXPECT_NE(std::string::npos, text.find("Created " + shownPath(rec.recDir()) + "\n")) << text;
    EXPECT_NE(std::string::npos, text.find("New file opened")) << text;
    EXPECT_EQ(std::string::npos, rec.process().stdoutText().find("[DEBUG PRIO")) << rec.process().stdoutText();
    EXPECT_EQ("", rec.process().stderrText());
  }
  {
    Recorder rec({});
    const std::string log = rec.dir() + "/no/such/tunro.log";
    writeConfig(rec, {urlLine(station.url()), "savedirectory = \"" + rec.recDir() + "\"", "logfile = \"" + log + "\"",
                      "quietmode = 1"});
    rec.start();
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (rec.process().stdoutText().find("New file opened") == std::string::npos &&
           std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(rec.stop().exitedWith(0));
    const std::string err = rec.process().stderrText();
    EXPECT_TRUE(hasReason(err, "Unable to open the log file " + log + ": ", "No such file or directory",
                          "; the log goes to standard output.\n"))
        << err;
    EXPECT_EQ(1, std::count(err.begin(), err.end(), '\n')) << err;
    EXPECT_NE(std::string::npos, rec.process().stdoutText().find("New file opened")) << rec.process().stdoutText();
  }
}

// What the start-up says on stderr reaches the log too, once it is open: notes at
// priority 2, the refusal that ends the start-up at priority 1.
TEST(StartUp, StartUpNotesAndRefusalsReachTheLog) {
  StationProcess station({"--rate", "400000", "--metaint", "4000", "--title", "1000", "Alpha - One"});
  Recorder rec({urlLine(station.url()), "timetostop = 30", "usenumber = 1"});
  rec.start();
  ASSERT_TRUE(rec.waitForLog("New file opened")) << rec.log();
  EXPECT_TRUE(rec.stop().exitedWith(0));
  const std::string log = rec.log();
  for (const std::string note : {"Unknown key `usenumber' in config file; ignored.",
                                 "Key `timetostop' in config file: `30' has no unit (h, m or s); no time limit is set."}) {
    EXPECT_NE(std::string::npos, logLine(log, note).find("[DEBUG PRIO 2]")) << log;
    EXPECT_NE(std::string::npos, rec.process().stderrText().find(note + "\n"));
  }
  writeConfig(rec, {urlLine(station.url()), "savedirectory = \"" + rec.recDir() + "\"",
                    "logfile = \"" + rec.dir() + "/refused.log\"", "usenumber = 1", "charset = \"KOI9-R\""});
  const auto run = testsupport::runProcess(programCommand().front(), [&] {
    std::vector<std::string> args = programCommand({"-c", rec.dir() + "/tunro.conf"});
    return std::vector<std::string>(args.begin() + 1, args.end());
  }(), {}, 30s);
  EXPECT_TRUE(run.status.exitedWith(1)) << run.status.describe();
  const std::string refused = testsupport::readFile(rec.dir() + "/refused.log");
  EXPECT_NE(std::string::npos, logLine(refused, "Unknown key `usenumber'").find("[DEBUG PRIO 2]")) << refused;
  EXPECT_NE(std::string::npos,
            logLine(refused, "Unknown charset `KOI9-R': the system's converter does not know it.").find("[DEBUG PRIO 1]"))
      << refused;
}

// Standard output that is a file or a pipe gets its lines as they come, not at the end.
TEST(StartUp, StandardOutputThatIsNoTerminalGetsItsLinesAtOnce) {
  StationProcess station({"--rate", "128000", "--metaint", "4000", "--title", "1000", "Alpha - One"});
  Recorder rec({urlLine(station.url()), "quietmode = 1"});
  rec.start();
  ASSERT_TRUE(rec.waitForLog("New file opened")) << rec.log();
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (rec.process().stdoutText().find("icy-name: Tunro Test Station") == std::string::npos &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(50ms);
  const std::string out = rec.process().stdoutText();
  EXPECT_TRUE(rec.process().running());
  EXPECT_EQ(0u, out.find(reading(rec))) << out;
  EXPECT_NE(std::string::npos, out.find("icy-name: Tunro Test Station\n")) << out;
  EXPECT_TRUE(rec.stop().exitedWith(0));
}

// A configuration saved as "Unicode" by a Windows editor (UTF-16 with its byte-order
// mark, CR LF) is read as such; a folder named as the configuration is said to be one.
TEST(StartUp, ConfigurationAsWindowsEditorsSaveIt) {
  StationProcess station(kThreeSongs);
  Recorder rec({});
  const std::string text = "// Tunro\r\nurl = \"" + station.url() + "\"\r\nsavedirectory = \"" + rec.recDir() +
                           "\"\r\nlogfile = \"" + rec.dir() + "/tunro.log\"\r\n";
  std::string utf16 = "\xFF\xFE";
  for (const char c : text) utf16 += std::string{c, '\0'};
  testsupport::writeFile(rec.dir() + "/tunro.conf", utf16);
  rec.start();
  ASSERT_TRUE(station.waitFor(60s).has_value()) << station.log() << rec.process().stderrText();
  ASSERT_TRUE(rec.waitForLog("Closing server connection.")) << rec.log();
  EXPECT_TRUE(rec.stop().exitedWith(0));
  expectThreeSongs(rec);
  EXPECT_EQ(std::string::npos, rec.process().stderrText().find("config file")) << rec.process().stderrText();

  const auto run = testsupport::runProcess(programCommand().front(), [&] {
    std::vector<std::string> args = programCommand({"-c", rec.recDir()});
    return std::vector<std::string>(args.begin() + 1, args.end());
  }(), {}, 30s);
  EXPECT_TRUE(run.status.exitedWith(1)) << run.status.describe();
  EXPECT_EQ("Unable to open config file. (" + rec.recDir() + ": Is a directory)\nCould not read config from: " +
                rec.recDir() + ".\n",
            run.err);
}

}  // namespace
}  // namespace e2e
