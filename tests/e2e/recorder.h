// End-to-end runs of the real tunro executable: a scratch folder with a configuration,
// the program started in it, and what it recorded.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/subprocess.h"
#include "tools/station_audio.h"

namespace e2e {

using namespace std::chrono_literals;

// The proxy variables that the program reads; every run starts without them.
inline constexpr const char* kProxyVariables[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                                  "ALL_PROXY", "no_proxy", "NO_PROXY"};

// The program the tests run: the build's tunro, or the command that TUNRO_E2E_COMMAND
// gives, words without spaces in them: the program's path last, what runs it before
// (the Windows build's "wine-run tunro.exe"). CMakeLists.txt registers every test a
// second time so (label e2e-windows).
struct ProgramUnderTest {
  std::string path;
  std::vector<std::string> runner;  // the command before the program's path; empty: none
  bool windows = false;             // a Windows program (its name ends with ".exe")
};
const ProgramUnderTest& programUnderTest();

// True when the tests run the Windows program.
inline bool windowsProgram() { return programUnderTest().windows; }

// The words that start the program under test: its runner's, then its path; `args`
// after them.
std::vector<std::string> programCommand(const std::vector<std::string>& args = {});

// `path` as the program under test writes it in its log and on its console: the Windows
// program writes the paths it makes with '\\' (C:\\Radio\\Song.mp3), the save folder
// included, whatever separators its setting had.
std::string shownPath(const std::string& path);

// `text` itself as a regular expression: a Windows path's backslashes and dots match
// only themselves.
std::string regexLiteral(const std::string& text);

// The TLS module beside the program under test (the build's tunro-tls.so, or the
// tunro-tls.dll beside tunro.exe).
std::string moduleOfProgramUnderTest();

// The polite stop of `process`: SIGTERM, or SIGINT for the Windows program (Wine ends
// one at once on SIGTERM, and gives SIGINT to it as Ctrl-C).
void askToStop(testsupport::Process& process);

// True when `text` holds `before`, then the system's reason for a failure, then `after`:
// strerror's `reason` for the Linux program; for the Windows program the system's own
// message (FormatMessage's, whose words Windows and Wine choose), any one line.
bool hasReason(const std::string& text, const std::string& before, const std::string& reason,
               const std::string& after = "\n");

// Ends a test that the Windows program cannot pass by design, with the reason in the
// test's output ("Windows: ..."): where Windows does something else, a test says what and
// checks that instead.
#define SKIP_FOR_WINDOWS(why) \
  if (::e2e::windowsProgram()) GTEST_SKIP() << "Windows: " << why

// A run of tunro in a scratch folder: tunro.conf, the log tunro.log and the save
// directory rec/ all live there.
class Recorder {
 public:
  // Writes tunro.conf: savedirectory, logfile and the lines of `config`.
  explicit Recorder(const std::vector<std::string>& config);

  const std::string& dir() const { return scratch_.path(); }
  std::string recDir() const { return scratch_.path() + "/rec/"; }
  std::string log() const { return testsupport::readFile(scratch_.path() + "/tunro.log"); }
  testsupport::Process& process() { return *process_; }

  // Starts the program (`program`, the program under test by default; either through
  // the runner of the program under test) with "-c tunro.conf" and `args`, in the
  // scratch folder.
  void start(const std::vector<std::string>& args = {}, const testsupport::ProcessOptions& options = {},
             const std::string& program = "");
  // Starts the program with exactly `args` (no configuration named), in the scratch
  // folder.
  void startWith(const std::vector<std::string>& args);
  // The same through `wrapper`: its first word is run with the rest of it, then the
  // program's path and "-c tunro.conf" (e.g. a namespace of its own).
  void startThrough(const std::vector<std::string>& wrapper);
  // SIGTERM (SIGINT for the Windows program, which Wine ends at once on SIGTERM), then
  // the exit status (the program ends within a few seconds).
  testsupport::ExitStatus stop();
  // Waits until the log holds `needle`; false after `timeout`.
  bool waitForLog(const std::string& needle, std::chrono::milliseconds timeout = 60s);
  // Waits until the log holds `needle`, whether or not the started process still runs
  // (a detached program goes on in a process of its own).
  bool waitForLogFile(const std::string& needle, std::chrono::milliseconds timeout);
  // Waits for the program to end by itself.
  std::optional<testsupport::ExitStatus> waitForExit(std::chrono::milliseconds timeout = 60s);

  // The recorded files under rec/ (names relative to it, sub-folders included) and their
  // content; the lock file .tunro.lock is left out.
  std::map<std::string, std::string> files() const;

 private:
  testsupport::ScratchDir scratch_{"e2e"};
  std::optional<testsupport::Process> process_;
};

// The 128-byte ID3v1 tail that the program writes, built by hand from the field texts;
// `trackless` with id3v2 = 1, where the comment's last two bytes are zero.
std::string id3Tag(const std::string& title, const std::string& artist, const std::string& album,
                   bool trackless = false);

// Compares recorded bytes without printing them: on a mismatch it tells the sizes and
// the first offset that differs.
::testing::AssertionResult sameBytes(const std::string& expected, const std::string& actual);

// Waits until the file `path` holds at least `size` bytes; false after `timeout`.
bool waitForSize(const std::string& path, std::uintmax_t size, std::chrono::milliseconds timeout);

// What mpg123 said about a file it decoded.
struct Decoded {
  testsupport::ExitStatus status;
  std::string err;                       // everything it wrote on stderr
  std::vector<std::string> complaints;   // the lines that report a fault in the stream
};

// Decodes `path` with mpg123 to its null output. It runs without -q, because -q also
// silences the notes a damaged stream gives ("Illegal Audio-MPEG-Header",
// "Trying to resync", "Skipped N bytes"); those and any line with "error" or "warning"
// count as complaints. A file cut inside a frame at its start is hunted through
// silently, and one cut inside its last frame without a tag just ends, so a clean
// recording gives none.
Decoded decode(const std::string& path);

// The lines, each ended by a line break.
std::string joined(const std::vector<std::string>& lines);

// The station's audio at offsets [begin, end).
inline std::string audio(std::uint64_t begin, std::uint64_t end) {
  return stationAudio(begin, static_cast<std::size_t>(end - begin));
}

// A station script of three songs of three blocks each at `metaint`, over one connection
// that ends after the third has begun; kThreeSongs is the one at metaint 8192.
std::vector<std::string> threeSongScript(int metaint);
extern const std::vector<std::string> kThreeSongs;
// The files of that script, byte for byte: two whole tagged songs and the third from its
// boundary on, untagged.
void expectThreeSongs(const Recorder& rec, std::uint64_t metaint = 8192);

}  // namespace e2e
