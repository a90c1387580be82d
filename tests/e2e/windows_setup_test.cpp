// The Windows installer (scripts/package-windows) and a station's service, end to end, in
// a Wine prefix of the test's own, as fresh as a new Windows: the installer run silently;
// tunro started from the PATH; a recording by the installed program; a service that it
// installs, which Wine's sc and net start and stop, with its log, its files and its
// events; the service removed; then the uninstaller, and what it leaves.
//
// Wine reports the events of ReportEventW on its debugging channel "eventlog" (err: for an
// error, warn: for a warning) on the standard error of the program: the services of the
// prefix, the recorder's among them, get the channel and a file of the test's for it.
// Wine sends no service a shutdown control (SERVICE_CONTROL_SHUTDOWN is checked by the
// Windows unit tests, tests/platform/win32/platform_service_win32_test.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/recorder.h"
#include "tests/support/station_process.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using testsupport::ProcessOptions;
using testsupport::RunResult;
using testsupport::StationProcess;

constexpr const char* kProgramFolder = "Program Files/Tunro";
constexpr const char* kUninstallKey = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tunro";
constexpr const char* kEventSourceKey = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Tunro";
constexpr const char* kSystemEnvironment = "HKLM\\System\\CurrentControlSet\\Control\\Session Manager\\Environment";

// A Wine prefix made for the test, with a Wine server and services of its own, ended with
// everything it runs when the test ends.
class WinePrefix {
 public:
  WinePrefix() {
    // Made, and left to end, as wine-server-ctl makes a prefix; then a server kept running.
    ProcessOptions options = this->options();
    booted_ = run("wineboot", {"--init"}, options).status.exitedWith(0) &&
              run("wineserver", {"-w"}, options).status.exitedWith(0) &&
              run("wineserver", {"-p"}, options).status.exitedWith(0);
    // The services that the first program starts live as long as the server, with its
    // standard error: the file of the events.
    options.env.push_back("WINEDEBUG=-all,err+eventlog,warn+eventlog");
    options.outputDir = dir_.path();
    testsupport::Process first("wine", {"cmd", "/c", "exit"}, options);
    const auto status = first.waitFor(120s);
    booted_ = booted_ && status && status->exitedWith(0);
    eventsPath_ = first.stderrPath();
  }
  ~WinePrefix() {
    run("wineserver", {"-k"}, options());
    run("wineserver", {"-w"}, options());
  }
  WinePrefix(const WinePrefix&) = delete;
  WinePrefix& operator=(const WinePrefix&) = delete;

  bool booted() const { return booted_; }
  std::string prefix() const { return dir_.path() + "/prefix"; }
  // The Linux path of a path of drive C: ("Program Files/Tunro").
  std::string drive(const std::string& path) const { return prefix() + "/drive_c/" + path; }
  std::string events() const { return testsupport::readFile(eventsPath_); }

  // What a process run in this prefix needs in its environment.
  ProcessOptions options(const std::string& workDir = "") const {
    ProcessOptions options;
    options.workDir = workDir;
    options.env = {"WINEPREFIX=" + prefix(), "WINEDEBUG=-all", "WINEDLLOVERRIDES=mscoree,mshtml=,winemenubuilder.exe="};
    for (const char* name : kProxyVariables) options.unsetEnv.emplace_back(name);
    return options;
  }

  // A Windows program of the prefix (or of the PATH), run through the runner of the
  // program under test. Under load Wine now and then fails to start a program at all (it
  // fails without a word, as scripts/test says): such a run is made once more. The
  // programs run here say why they fail, but the silent installer and uninstaller, which
  // would only do their work again.
  RunResult wine(const std::vector<std::string>& args, const std::string& workDir = "") const {
    std::vector<std::string> words = programUnderTest().runner;
    words.insert(words.end(), args.begin(), args.end());
    RunResult result = run(words.front(), {words.begin() + 1, words.end()}, options(workDir));
    if (!result.status.exitedWith(0) && result.out.empty() && result.err.empty())
      result = run(words.front(), {words.begin() + 1, words.end()}, options(workDir));
    return result;
  }

  // The text `reg query KEY` prints, empty when there is no such key.
  std::string query(const std::string& key) const {
    const RunResult result = wine({"reg", "query", key});
    return result.status.exitedWith(0) ? result.out : "";
  }

  // Every file of drive C but the temporary ones, by its path there.
  std::set<std::string> files() const {
    std::set<std::string> out;
    const fs::path root = drive("");
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      const std::string path = fs::relative(it->path(), root).generic_string();
      if (it->is_directory() && (it->path().filename() == "Temp" || it->path().filename() == "temp")) {
        it.disable_recursion_pending();
        continue;
      }
      out.insert(path + (it->is_directory() ? "/" : ""));
    }
    return out;
  }

 private:
  static RunResult run(const std::string& program, const std::vector<std::string>& args, const ProcessOptions& options) {
    return testsupport::runProcess(program, args, options, 120s);
  }

  testsupport::ScratchDir dir_{"wine"};
  bool booted_ = false;
  std::string eventsPath_;
};

// The Windows path that Wine gives a Linux path (its drive Z: is the root).
std::string windowsPath(const std::string& linux) {
  std::string out = "Z:" + linux;
  for (char& c : out)
    if (c == '/') c = '\\';
  return out;
}

// The file of `build` whose name starts with `prefix` and ends with `suffix`; empty when none.
std::string fileOf(const fs::path& build, const std::string& prefix, const std::string& suffix) {
  for (const auto& entry : fs::directory_iterator(build)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > prefix.size() + suffix.size() && name.rfind(prefix, 0) == 0 &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      return entry.path().string();
  }
  return "";
}

// The state of a service as `sc query` says it ("RUNNING", "STOPPED"), and its exit codes.
struct ServiceState {
  std::string state;
  std::string win32ExitCode;
  std::string serviceExitCode;
};
ServiceState stateOf(const WinePrefix& windows, const std::string& service) {
  const std::string out = windows.wine({"sc", "query", service}).out;
  // The words after "NAME :" ("STATE : 4  RUNNING", "WIN32_EXIT_CODE : 1066  (0x42a)").
  const auto words = [&out](const std::string& name) {
    std::vector<std::string> found;
    const std::size_t at = out.find(" " + name + " ");
    if (at == std::string::npos) return found;
    const std::size_t colon = out.find(':', at);
    std::istringstream line(out.substr(colon + 1, out.find('\n', colon) - colon - 1));
    for (std::string word; line >> word;) found.push_back(word);
    return found;
  };
  const auto state = words("STATE"), win32 = words("WIN32_EXIT_CODE"), specific = words("SERVICE_EXIT_CODE");
  return {state.size() > 1 ? state[1] : "", win32.empty() ? "" : win32[0], specific.empty() ? "" : specific[0]};
}

// Waits until the service is in `state`; false after `timeout`.
bool waitForState(const WinePrefix& windows, const std::string& service, const std::string& state,
                  std::chrono::milliseconds timeout = 30s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (stateOf(windows, service).state != state) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// The lines of the events that Wine wrote for the station `station`: "err: TEXT" and
// "warn: TEXT".
std::vector<std::string> eventsOf(const std::string& events, const std::string& station) {
  std::vector<std::string> out;
  const std::string mark = ":eventlog:ReportEventW L\"" + station + ": ";
  for (std::size_t at = events.find(mark); at != std::string::npos; at = events.find(mark, at + 1)) {
    const std::size_t line = events.rfind('\n', at) + 1;
    const std::size_t kind = events.find(':', line) + 1;
    const std::size_t end = events.find('\n', at);
    const std::string text = events.substr(at + mark.size(), end - at - mark.size());
    out.push_back(events.substr(kind, events.find(':', kind) - kind) + ": " + text.substr(0, text.rfind('"')));
  }
  return out;
}

bool holds(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}
// How many of `lines` hold `text`.
long mentioning(const std::vector<std::string>& lines, const std::string& text) {
  return std::count_if(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

TEST(WindowsSetup, InstalledTunroRecordsRunsAServiceAndUninstallsCleanly) {
  if (!windowsProgram()) GTEST_SKIP() << "the installer is the Windows program's (e2e-windows)";
  const fs::path build = fs::path(programUnderTest().path).parent_path();
  const std::string setup = fileOf(build, "tunro-", "-win64-setup.exe");
  ASSERT_FALSE(setup.empty()) << "no installer in " << build.string() << ": scripts/package-windows makes it";
  const WinePrefix windows;
  ASSERT_TRUE(windows.booted()) << windows.events();
  const std::set<std::string> fresh = windows.files();

  // Installed silently: the files, the PATH, the Start menu, the event source, and the
  // entry of "Apps & features".
  RunResult run = windows.wine({setup, "/S"});
  ASSERT_TRUE(run.status.exitedWith(0)) << run.status.describe() << "\n" << run.out << run.err;
  std::set<std::string> installed;
  for (const auto& entry : fs::directory_iterator(windows.drive(kProgramFolder)))
    installed.insert(entry.path().filename().string());
  EXPECT_EQ((std::set<std::string>{"LICENSE", "README.html", "README.txt", "tunro-tls.dll", "tunro.conf.example",
                                   "tunro.exe", "uninstall.exe"}),
            installed);
  EXPECT_TRUE(testsupport::fileExists(
      windows.drive("ProgramData/Microsoft/Windows/Start Menu/Programs/Tunro/Tunro README.lnk")));
  EXPECT_NE(std::string::npos, windows.query(kSystemEnvironment).find(";C:\\Program Files\\Tunro"));
  EXPECT_NE(std::string::npos, windows.query(kEventSourceKey).find("C:\\Program Files\\Tunro\\tunro.exe"));
  const std::string entry = windows.query(kUninstallKey);
  EXPECT_NE(std::string::npos, entry.find("Tunro 1.5")) << entry;
  EXPECT_NE(std::string::npos, entry.find("\"C:\\Program Files\\Tunro\\uninstall.exe\" /S")) << entry;

  // From the PATH.
  run = windows.wine({"cmd", "/c", "tunro", "-h"});
  EXPECT_TRUE(run.status.exitedWith(0)) << run.err;
  EXPECT_NE(std::string::npos, run.out.find("Usage: ./tunro -c path/to/tunro.conf\n")) << run.out;
  EXPECT_NE(std::string::npos, run.out.find("-install-service NAME -c path\\to\\tunro.conf")) << run.out;

  // The installed program records, with its own TLS module beside it.
  {
    StationProcess station(kThreeSongs);
    Recorder rec({"url = \"" + station.url() + "\""});
    rec.start({}, windows.options(), "C:\\Program Files\\Tunro\\tunro.exe");
    ASSERT_TRUE(station.waitFor(120s).has_value()) << station.log();
    EXPECT_TRUE(rec.stop().exitedWith(0)) << rec.log();
    expectThreeSongs(rec);
  }

  // A station's service: its configuration names its folders relative to its own folder,
  // and the service's working folder is the system's.
  const std::string station = "e2e jazz";
  const std::string service = "Tunro " + station;
  StationProcess radio(kThreeSongs);
  Recorder rec({});
  const std::string config = "url = \"" + radio.url() + "\"\nsavedirectory = \"rec\"\nbogus = \"1\"\n";
  testsupport::writeFile(rec.dir() + "/tunro.conf", config);
  run = windows.wine({"tunro", "-install-service", station, "-c", "tunro.conf"}, rec.dir());
  ASSERT_TRUE(run.status.exitedWith(0)) << run.status.describe() << "\n" << run.out << run.err;
  EXPECT_EQ("Installed the service `" + service + "': it records with " + windowsPath(rec.dir() + "/tunro.conf") +
                " from the start of Windows on, as NT AUTHORITY\\LocalService.\nStart it now with: net start \"" +
                service + "\"\n",
            run.out);
  const std::string registered = windows.query("HKLM\\System\\CurrentControlSet\\Services\\" + service);
  EXPECT_NE(std::string::npos, registered.find("\"C:\\Program Files\\Tunro\\tunro.exe\" -service \"" + station +
                                               "\" -c \"" + windowsPath(rec.dir() + "/tunro.conf") + "\""))
      << registered;
  EXPECT_NE(std::string::npos, registered.find("Start    REG_DWORD    0x2")) << registered;  // automatic
  run = windows.wine({"tunro", "-install-service", station, "-c", "tunro.conf"}, rec.dir());
  EXPECT_TRUE(run.status.exitedWith(1)) << run.status.describe() << run.out;
  EXPECT_EQ("Cannot install the service `" + service + "': it exists already (-remove-service removes it).\n", run.err);

  run = windows.wine({"net", "start", service});
  ASSERT_TRUE(run.status.exitedWith(0)) << run.status.describe() << "\n" << run.out << run.err;
  ASSERT_TRUE(radio.waitFor(120s).has_value()) << radio.log();
  // The station has gone: the service says so, and goes on.
  ASSERT_TRUE(rec.waitForLogFile("Reconnecting to ", 30s)) << rec.log();
  EXPECT_EQ("RUNNING", stateOf(windows, service).state);
  run = windows.wine({"net", "stop", service});
  EXPECT_TRUE(run.status.exitedWith(0)) << run.status.describe() << "\n" << run.out << run.err;
  ASSERT_TRUE(waitForState(windows, service, "STOPPED"));
  EXPECT_EQ("0", stateOf(windows, service).win32ExitCode);
  ASSERT_TRUE(rec.waitForLogFile("SIGTERM received. Stopping Tunro.\n", 10s)) << rec.log();
  expectThreeSongs(rec);
  // Its errors and notices as events, the start-up's warning among them; nothing else.
  const std::vector<std::string> events = eventsOf(windows.events(), station);
  EXPECT_TRUE(holds(events, "warn: Unknown key `bogus' in config file; ignored.")) << windows.events();
  // Once: the start-up's notes in the log are not reported again.
  EXPECT_EQ(1, mentioning(events, "Unknown key `bogus'")) << windows.events();
  EXPECT_TRUE(holds(events, "warn: Reconnecting to " + radio.url() + " [try 0] in 5 sec.")) << windows.events();
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const std::string& e) { return e.rfind("err: ", 0) == 0; }))
      << windows.events();
  for (const std::string& event : events) EXPECT_EQ(std::string::npos, event.find("Stopping Tunro")) << event;

  // A start that fails: the status of the start-up's exit is the service's exit code, and
  // what it said is an error event.
  testsupport::writeFile(rec.dir() + "/tunro.conf", "url = \"" + radio.url() + "\"\n");
  run = windows.wine({"net", "start", service});
  EXPECT_TRUE(run.status.exitedWith(0)) << run.status.describe() << "\n" << run.out << run.err;
  ASSERT_TRUE(waitForState(windows, service, "STOPPED"));
  const ServiceState failed = stateOf(windows, service);
  EXPECT_EQ("1066", failed.win32ExitCode);  // ERROR_SERVICE_SPECIFIC_ERROR
  EXPECT_EQ("1", failed.serviceExitCode);
  EXPECT_TRUE(holds(eventsOf(windows.events(), station),
                    "err: savedirectory not found in config file.\\nWill quit with exit code 1"))
      << windows.events();
  EXPECT_EQ(1, mentioning(eventsOf(windows.events(), station), "savedirectory not found")) << windows.events();

  // A run that never connects (the station has gone) and is stopped ends with status 4,
  // the service's exit code, and says why in an error event.
  testsupport::writeFile(rec.dir() + "/tunro.conf", config);
  run = windows.wine({"net", "start", service});
  ASSERT_TRUE(waitForState(windows, service, "RUNNING"));
  run = windows.wine({"net", "stop", service});
  EXPECT_TRUE(run.status.exitedWith(0)) << run.status.describe() << "\n" << run.out << run.err;
  ASSERT_TRUE(waitForState(windows, service, "STOPPED"));
  const ServiceState unrecorded = stateOf(windows, service);
  EXPECT_EQ("1066", unrecorded.win32ExitCode);
  EXPECT_EQ("4", unrecorded.serviceExitCode);
  const std::vector<std::string> ended = eventsOf(windows.events(), station);
  EXPECT_TRUE(std::any_of(ended.begin(), ended.end(), [](const std::string& e) {
    return e.rfind("err: Nothing was recorded: no connection succeeded", 0) == 0;
  })) << windows.events();

  // Removed while it runs: stopped first, so that it closes its files.
  run = windows.wine({"net", "start", service});
  ASSERT_TRUE(waitForState(windows, service, "RUNNING"));
  run = windows.wine({"tunro", "-remove-service", station});
  EXPECT_TRUE(run.status.exitedWith(0)) << run.err;
  EXPECT_EQ("Stopped and removed the service `" + service + "'.\n", run.out);
  EXPECT_EQ("", windows.query("HKLM\\System\\CurrentControlSet\\Services\\" + service));
  run = windows.wine({"tunro", "-remove-service", station});
  EXPECT_TRUE(run.status.exitedWith(1));
  EXPECT_EQ("Cannot remove the service `" + service + "': there is no such service.\n", run.err);

  // Installed again, into the user's PATH: the folder leaves the system's, and the user's
  // other entries stay as they were.
  run = windows.wine({"reg", "add", "HKCU\\Environment", "/v", "Path", "/t", "REG_EXPAND_SZ", "/d", "C:\\mine;;D:\\x", "/f"});
  ASSERT_TRUE(run.status.exitedWith(0)) << run.status.describe() << "\n" << run.out << run.err;
  run = windows.wine({setup, "/S", "/PATH=user"});
  ASSERT_TRUE(run.status.exitedWith(0)) << run.status.describe() << "\n" << run.out << run.err;
  EXPECT_EQ(std::string::npos, windows.query(kSystemEnvironment).find("Tunro"));
  EXPECT_NE(std::string::npos, windows.query("HKCU\\Environment").find("C:\\mine;;D:\\x;C:\\Program Files\\Tunro"));
  EXPECT_TRUE(windows.wine({setup, "/S", "/PATH=everyone"}).status.exitedWith(2));

  // Uninstalled: what the installer made goes, and nothing else. The uninstaller runs a
  // copy of itself and returns at once.
  testsupport::writeFile(windows.drive(kProgramFolder) + "/my.conf", config);
  run = windows.wine({"C:\\Program Files\\Tunro\\uninstall.exe", "/S"});
  EXPECT_TRUE(run.status.exitedWith(0)) << run.status.describe() << "\n" << run.out << run.err;
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (testsupport::fileExists(windows.drive(kProgramFolder) + "/uninstall.exe") && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(100ms);
  installed.clear();
  for (const auto& left : fs::directory_iterator(windows.drive(kProgramFolder)))
    installed.insert(left.path().filename().string());
  EXPECT_EQ(std::set<std::string>{"my.conf"}, installed);
  EXPECT_EQ("", windows.query(kUninstallKey));
  EXPECT_EQ("", windows.query(kEventSourceKey));
  EXPECT_EQ(std::string::npos, windows.query(kSystemEnvironment).find("Tunro"));
  const std::string userPath = windows.query("HKCU\\Environment");
  const std::size_t mine = userPath.find("C:\\mine;;D:\\x");
  ASSERT_NE(std::string::npos, mine) << userPath;
  EXPECT_TRUE(userPath[mine + 13] == '\r' || userPath[mine + 13] == '\n') << userPath;
  EXPECT_EQ(std::string::npos, userPath.find("Tunro")) << userPath;
  EXPECT_EQ(3u, rec.files().size());
  fs::remove(windows.drive(kProgramFolder) + "/my.conf");
  fs::remove(windows.drive(kProgramFolder));
  const std::set<std::string> left = windows.files();
  std::vector<std::string> added, removed;
  std::set_difference(left.begin(), left.end(), fresh.begin(), fresh.end(), std::back_inserter(added));
  std::set_difference(fresh.begin(), fresh.end(), left.begin(), left.end(), std::back_inserter(removed));
  EXPECT_TRUE(added.empty()) << testing::PrintToString(added);
  EXPECT_TRUE(removed.empty()) << testing::PrintToString(removed);
}

}  // namespace
}  // namespace e2e
