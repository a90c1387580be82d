/*
 * Runs the tunro program in a scratch folder and checks what it leaves there. programUnderTest()
 * settles once which executable is run, and programCommand() turns that into the words the start
 * methods launch. The constructor has already written the configuration by then, and one of the
 * start methods must have run before stop(), waitForExit() or waitForLog(), which use the process
 * it creates. Waiting is done by polling the log or a file's size until a deadline. The checks
 * then compare recorded files byte for byte with computed station audio and tags.
 */
#include "tests/e2e/recorder.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

namespace e2e {

namespace fs = std::filesystem;

// The environment is read at the first call only, so a later change to the variable has no effect.
// "wine-run tunro.exe" gives the runner {"wine-run"} and the path "tunro.exe"; a variable with
// nothing but blanks in it keeps the build's path.
const ProgramUnderTest& programUnderTest() {
  static const ProgramUnderTest program = [] {
    ProgramUnderTest p;
    p.path = TUNRO_BIN;
    if (const char* command = std::getenv("TUNRO_E2E_COMMAND")) {
      std::istringstream words(command);
      for (std::string word; words >> word;) p.runner.push_back(word);
      if (!p.runner.empty()) {
        p.path = p.runner.back();
        p.runner.pop_back();
      }
    }
    // The length test comes first because size() - 4 would wrap around for a shorter path and
    // compare() would throw. The match is case-sensitive.
    p.windows = p.path.size() > 4 && p.path.compare(p.path.size() - 4, 4, ".exe") == 0;
    return p;
  }();
  return program;
}

Recorder::Recorder(const std::vector<std::string>& config) {
  std::string text = "savedirectory = \"" + recDir() + "\"\nlogfile = \"" + dir() + "/tunro.log\"\n";
  for (const auto& line : config) text += line + "\n";
  testsupport::writeFile(dir() + "/tunro.conf", text);
}

std::vector<std::string> programCommand(const std::vector<std::string>& args) {
  const ProgramUnderTest& tested = programUnderTest();
  std::vector<std::string> words = tested.runner;
  words.push_back(tested.path);
  words.insert(words.end(), args.begin(), args.end());
  return words;
}

std::string shownPath(const std::string& path) {
  if (!windowsProgram()) return path;
  std::string out = path;
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

// In the replacement, $& stands for the matched character and the backslash before it is literal:
// "a.b" becomes "a\.b".
std::string regexLiteral(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

std::string moduleOfProgramUnderTest() {
  if (!windowsProgram()) return TUNRO_TLS_MODULE;
  return fs::path(programUnderTest().path).parent_path().string() + "/tunro-tls.dll";
}

bool hasReason(const std::string& text, const std::string& before, const std::string& reason,
               const std::string& after) {
  if (!windowsProgram()) return text.find(before + reason + after) != std::string::npos;
  // A `before` whose line does not fit is passed over and the search goes on one character later.
  // For "failed: Access denied\n" with `before` "failed: ", from is 8 and both end and the first
  // line break are 21, so it matches. An empty reason fails on end > from; text without a line
  // break passes, as npos is the largest value.
  for (std::size_t at = text.find(before); at != std::string::npos; at = text.find(before, at + 1)) {
    const std::size_t from = at + before.size();
    const std::size_t end = text.find(after, from);
    if (end != std::string::npos && end > from && text.find('\n', from) >= end) return true;
  }
  return false;
}

void askToStop(testsupport::Process& process) {
  if (windowsProgram())
    process.interrupt();
  else
    process.terminate();
}

void Recorder::start(const std::vector<std::string>& args, const testsupport::ProcessOptions& options,
                     const std::string& program) {
  std::vector<std::string> all = {"-c", dir() + "/tunro.conf"};
  all.insert(all.end(), args.begin(), args.end());
  testsupport::ProcessOptions opts = options;
  if (opts.workDir.empty()) opts.workDir = dir();
  // The stations are on loopback: a proxy of the test's own environment is not theirs
  // (a test that wants one names it in `options.env`).
  for (const char* name : kProxyVariables) opts.unsetEnv.emplace_back(name);
  std::vector<std::string> command = programCommand(all);
  // programCommand() puts the path right after the runner's words, so this index is the path's: 1
  // for a runner of one word. The runner and the arguments stay as they are.
  if (!program.empty()) command[programUnderTest().runner.size()] = program;
  process_.emplace(command.front(), std::vector<std::string>(command.begin() + 1, command.end()), opts);
}

void Recorder::startWith(const std::vector<std::string>& args) {
  testsupport::ProcessOptions options;
  options.workDir = dir();
  for (const char* name : kProxyVariables) options.unsetEnv.emplace_back(name);
  const std::vector<std::string> command = programCommand(args);
  process_.emplace(command.front(), std::vector<std::string>(command.begin() + 1, command.end()), options);
}

// `wrapper` needs at least one word, since the first is taken as the executable.
void Recorder::startThrough(const std::vector<std::string>& wrapper) {
  std::vector<std::string> all(wrapper.begin() + 1, wrapper.end());
  const std::vector<std::string> command = programCommand({"-c", dir() + "/tunro.conf"});
  all.insert(all.end(), command.begin(), command.end());
  testsupport::ProcessOptions options;
  options.workDir = dir();
  for (const char* name : kProxyVariables) options.unsetEnv.emplace_back(name);
  process_.emplace(wrapper.front(), all, options);
}

testsupport::ExitStatus Recorder::stop() {
  askToStop(*process_);
  auto status = process_->waitFor(30s);
  if (!status) {
    process_->kill();
    status = process_->waitFor(5s);
  }
  return *status;
}

bool Recorder::waitForLog(const std::string& needle, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (log().find(needle) != std::string::npos) return true;
    // The log is read once more after the process is seen to have ended, because its last lines
    // may have been written between the read above and this check.
    if (!process_->running()) return log().find(needle) != std::string::npos;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// A program that has died is not noticed here, so a missing line costs the whole timeout.
bool Recorder::waitForLogFile(const std::string& needle, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (log().find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::optional<testsupport::ExitStatus> Recorder::waitForExit(std::chrono::milliseconds timeout) {
  return process_->waitFor(timeout);
}

std::map<std::string, std::string> Recorder::files() const {
  std::map<std::string, std::string> out;
  // Iterating over a folder that does not exist would throw; a run that saved nothing gives an
  // empty map instead.
  if (!fs::exists(recDir())) return out;
  for (const auto& entry : fs::recursive_directory_iterator(recDir()))
    if (entry.is_regular_file() && entry.path().filename() != ".tunro.lock")
      out[fs::relative(entry.path(), recDir()).string()] = testsupport::readFile(entry.path());
  return out;
}

::testing::AssertionResult sameBytes(const std::string& expected, const std::string& actual) {
  if (expected == actual) return ::testing::AssertionSuccess();
  // Where one text is the beginning of the other, the offset reported is the shorter length: 2 for
  // "abcd" against "ab".
  std::size_t i = 0;
  while (i < expected.size() && i < actual.size() && expected[i] == actual[i]) ++i;
  return ::testing::AssertionFailure() << "expected " << expected.size() << " bytes, got "
                                       << actual.size() << "; first difference at offset " << i;
}

// The parts add up to 3 + 3 * 30 + 4 + 30 + 1 = 128 bytes. Longer texts are cut at 30 bytes and
// shorter ones filled with zeros. Both comments take 30 bytes: the trackless one is 28 characters
// and two zeros.
std::string id3Tag(const std::string& title, const std::string& artist, const std::string& album, bool trackless) {
  auto field = [](const std::string& s) {
    std::string f = s.substr(0, 30);
    f.resize(30, '\0');
    return f;
  };
  std::string tag = "TAG" + field(title) + field(artist) + field(album) + std::string(4, '\0');
  tag += trackless ? std::string("by Tunro https://tunro.examp") + '\0' + '\0' : "by Tunro https://tunro.example";
  tag += '\xff';  // no genre
  return tag;
}

namespace {
constexpr const char* kDecoder = "/usr/bin/mpg123";
}  // namespace

bool waitForSize(const std::string& path, std::uintmax_t size, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  std::error_code error;
  while (std::chrono::steady_clock::now() < end) {
    // On failure file_size() returns the largest value, which would pass the comparison, so a file
    // not there yet is told apart only by `error`.
    if (std::filesystem::file_size(path, error) >= size && !error) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

Decoded decode(const std::string& path) {
  auto run = testsupport::runProcess(kDecoder, {"-t", path}, {}, 30s);
  Decoded out{run.status, run.err, {}};
  std::string line;
  // The search runs on a lower-case copy while the line is kept as written. It stops at the first
  // word found, so a line with several counts once.
  auto judge = [&] {
    std::string lower = line;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const char* word : {"error", "warning", "illegal", "resync", "skipped"})
      if (lower.find(word) != std::string::npos) {
        out.complaints.push_back(line);
        break;
      }
    line.clear();
  };
  for (char c : run.err) {
    if (c == '\n' || c == '\r') judge();
    else line += c;
  }
  // Judges text left after the last line break.
  judge();
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  return text;
}

std::vector<std::string> threeSongScript(int metaint) {
  return {"--connections", "1", "--metaint", std::to_string(metaint), "--title", "3", "Alpha - One",
          "--title", "3", "Beta - Two", "--title", "3", "Gamma - Three", "--script-end", "close"};
}

// Filled during start-up, so an initializer at namespace scope in another source file must not
// rely on it.
const std::vector<std::string> kThreeSongs = threeSongScript(8192);

// `m` must be the script's metaint. The first block precedes the first title and belongs to no
// file: at 8192, "One" covers 8192 to 32768 and "Two" 32768 to 57344. The third song's length is
// not fixed, so its own size sets the range compared.
void expectThreeSongs(const Recorder& rec, std::uint64_t m) {
  const auto files = rec.files();
  ASSERT_EQ(3u, files.size()) << rec.log();
  const std::string album = "Tunro Test Station";
  EXPECT_TRUE(sameBytes(audio(m, 4 * m) + id3Tag("One", "Alpha", album), files.at("Alpha - One.mp3")));
  EXPECT_TRUE(sameBytes(audio(4 * m, 7 * m) + id3Tag("Two", "Beta", album), files.at("Beta - Two.mp3")));
  const std::string& last = files.at("Gamma - Three.mp3");
  EXPECT_TRUE(sameBytes(audio(7 * m, 7 * m + last.size()), last));
}

}  // namespace e2e
