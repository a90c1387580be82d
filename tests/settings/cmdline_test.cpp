// The command line, the configuration keys and the start-up checks: in process for the
// settings, through the built executable for the exit statuses and the exact texts.
#include "settings/cmdline.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "settings/pool.h"
#include "settings/servicecmd.h"
#include "support/namepattern.h"
#include "support/version.h"
#include "tests/support/subprocess.h"

namespace {

namespace fs = std::filesystem;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

const std::string kUsage = std::string(
                               "Tunro help. Tunro is written by the Tunro developers.\n"
                               "For more informations about me and my software,\n"
                               "please visit ") +
                           kMakerAddress +
                           "\n\n"
                           "Usage: ./tunro -c path/to/tunro.conf\n"
                           "    -c path/to/tunro.conf.\n"
                           "   or: ./tunro URL [-d FOLDER] [-l DURATION]\n";

// `text` as a regular expression that matches exactly it.
std::string exactly(const std::string& text) {
  std::string re = "^";
  for (const char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) re += '\\';
    re += c;
  }
  return re + "$";
}

// A scratch folder and the process-wide settings, reset around every test.
class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tunro-cmdline-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
    reset();
  }
  void TearDown() override {
    reset();
    fs::remove_all(dir_);
  }
  static void reset() {
    // The proxy of the test's own environment would become the settings' own.
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
      unsetenv(name);
    cmdLine.reset();
    configFile.clear();
    serversPool.entries.clear();
    poolPosition = 0;
  }
  // Writes `text` as a configuration file and returns its path.
  std::string conf(const std::string& text, const std::string& name = "tunro.conf") {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // Runs parseCommandLine on `args` (the program name is added), keeping stdout and stderr.
  std::unique_ptr<CommandLine> parse(std::vector<std::string> args) {
    args.insert(args.begin(), "tunro");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    CaptureStdout();
    CaptureStderr();
    auto cl = parseCommandLine(static_cast<int>(args.size()), argv.data());
    out_ = GetCapturedStdout();
    err_ = GetCapturedStderr();
    return cl;
  }
  std::unique_ptr<CommandLine> parseConf(const std::string& text) {
    return parse({"-c", conf(text)});
  }
  std::string dir_, out_, err_;
};

const char* kMinimal = "url = \"http://127.0.0.1:8000/stream\"\nsavedirectory = \"./rec\"\n";

TEST_F(Settings, MinimalSongModeConfigurationStarts) {
  const std::string path = conf(kMinimal);
  cmdLine = parse({"-c", path});
  EXPECT_EQ("Reading config file: " + path + "\n", out_);
  EXPECT_EQ("", err_);
  EXPECT_EQ(path, configFile);
  ASSERT_TRUE(cmdLine);
  const CommandLine& c = *cmdLine;
  EXPECT_EQ("./rec/", c.saveDirectory);
  EXPECT_EQ("./tunro.log", c.logFile);
  EXPECT_EQ("A suivre", c.nextTitle);
  EXPECT_EQ((std::vector<int>{0, 0, 0, 1, 1, 0, 0, 30, 0, 0, 0, 0, 0}),
            (std::vector<int>{c.mavoMode, c.quietMode, c.background, c.mavoMeta, static_cast<int>(c.intervalType),
                              c.useNumbers, c.weekBackup, c.cutDelay, c.skipSongs, c.guiMode,
                              c.id3v2, c.cutOnFrames, c.incomplete}));
  EXPECT_EQ(-1, c.timeToStop);
  ASSERT_EQ(1u, serversPool.entries.size());
  EXPECT_EQ(8000, serversPool.entries[0].settings->port);
  // The default cutdelay 30 does not fit hours, but song mode does not cut by the clock.
  CaptureStderr();
  testCommandLine();
  EXPECT_EQ("", GetCapturedStderr());
}

TEST_F(Settings, ExampleConfigurationRecordsSongsFromTheLocalStation) {
  cmdLine = parse({"-c", std::string(TUNRO_SOURCE_DIR) + "/tunro.conf.example"});
  EXPECT_EQ("", err_);
  ASSERT_EQ(1u, serversPool.entries.size());
  const ServSettings& s = *serversPool.entries[0].settings;
  EXPECT_EQ("127.0.0.1", s.host);
  EXPECT_EQ(8000, s.port);
  EXPECT_EQ("/stream", s.mp);
  EXPECT_EQ("./recordings/", cmdLine->saveDirectory);
  EXPECT_EQ(0, cmdLine->mavoMode);
  EXPECT_EQ(-1, cmdLine->timeToStop);
  // The example turns on the readable extras: ID3v2 tags, cuts on frames, incomplete songs apart.
  EXPECT_EQ((std::vector<int>{1, 1, 1}),
            (std::vector<int>{cmdLine->id3v2, cmdLine->cutOnFrames, cmdLine->incomplete}));
  testCommandLine();
}

// Every setting of a record, as text, for comparing two of them (the song name as it
// takes effect).
std::string settingsText(const CommandLine& c) {
  std::ostringstream out;
  out << c.saveDirectory << "|" << c.logFile << "|" << c.nextTitle << "|" << c.mavoMode << c.quietMode
      << c.background << c.mavoMeta << static_cast<int>(c.intervalType) << c.useNumbers << c.weekBackup << "|"
      << c.cutDelay << "|" << c.skipSongs << "|" << c.guiMode << c.id3v2 << c.cutOnFrames << c.incomplete << "|"
      << (c.songName.empty() ? defaultSongName(c.useNumbers != 0) : c.songName) << "|"
      << static_cast<int>(c.existing) << "|" << c.timeToStop << "|" << c.userAgent << "|" << c.tlsVerify << "|"
      << c.caFile << "|" << c.writeDelay << "|" << c.charset << "|" << (c.proxy == ProxySettings{}) << "|"
      << c.cueSheet << "|" << c.splitOffset << "|" << c.splitSilence << "|" << c.eventLog << "|"
      << c.maxSize << "|" << c.xingHeader << "|" << c.titleRulesFile;
  return out.str();
}

// The example shows each key it does not set with its default, commented out
// ("// key = "value""): taking away every such "//" changes no setting, and says
// nothing on standard error.
TEST_F(Settings, ExampleConfigurationShowsTheDefaults) {
  std::istringstream example(testsupport::readFile(std::string(TUNRO_SOURCE_DIR) + "/tunro.conf.example"));
  std::string uncommented;
  int defaults = 0;
  for (std::string line; std::getline(example, line);) {
    const std::size_t equals = line.find(" = \"");
    if (line.rfind("// ", 0) == 0 && equals != std::string::npos && configKeyKind(line.substr(3, equals - 3))) {
      line = line.substr(3);
      ++defaults;
    }
    uncommented += line + "\n";
  }
  ASSERT_GT(defaults, 0);
  const std::string asIs = settingsText(*parse({"-c", std::string(TUNRO_SOURCE_DIR) + "/tunro.conf.example"}));
  reset();
  const auto cl = parse({"-c", conf(uncommented)});
  EXPECT_EQ("", err_);
  EXPECT_EQ(asIs, settingsText(*cl)) << uncommented;
}

// A field of the settings, picked by a test row.
using Field = int CommandLine::*;

struct KeyCase {
  const char* lines;  // added to the minimal configuration
  Field field;
  int value;
};
const KeyCase kKeyCases[] = {
    // configuration lines                          field                       value
    {"cuttype = \"Minutes\"\ncutdelay = 10\n",      &CommandLine::cutDelay,     10},
    {"cuttype = m\ncutdelay = 1\n",                 &CommandLine::cutDelay,     30},
    {"cuttype = H\ncutdelay = 1\n",                 &CommandLine::cutDelay,     1},
    {"cuttype = m\n",                               &CommandLine::cutDelay,     30},
    {"mavometa = 0\n",                              &CommandLine::mavoMeta,     0},
    {"mavometa = yes\n",                            &CommandLine::mavoMeta,     0},
    {"background = 1\n",                            &CommandLine::quietMode,    1},
    {"background = 1\n",                            &CommandLine::background,   1},
    {"quietmode = 1\n",                             &CommandLine::quietMode,    1},
    {"mavomode = 1\nweekbackup = 01\n",             &CommandLine::weekBackup,   1},
    {"mavomode = 1\n",                              &CommandLine::mavoMode,     1},
    {"usenumbers = 1\nusenumbers = 0\n",            &CommandLine::useNumbers,   1},
    {"skipsongs = 2\n",                             &CommandLine::skipSongs,    2},
    {"id3v2 = 1\n",                                 &CommandLine::id3v2,        1},
    {"cutonframes = 1\n",                           &CommandLine::cutOnFrames,  1},
    {"incomplete = 1\n",                            &CommandLine::incomplete,   1},
    {"incomplete = yes\n",                          &CommandLine::incomplete,   0},
    {"skipsongs = 99999999999999999999\n",          &CommandLine::skipSongs,    2147483647},
    {"",                                            &CommandLine::writeDelay,   0},
    {"writedelay = 500\n",                          &CommandLine::writeDelay,   500},
    {"writedelay = 2000\n",                         &CommandLine::writeDelay,   2000},
    {"",                                            &CommandLine::splitOffset,  0},
    {"splitoffset = -2500\n",                       &CommandLine::splitOffset,  -2500},
    {"splitoffset = 10000\n",                       &CommandLine::splitOffset,  10000},
    {"",                                            &CommandLine::splitSilence, 0},
    {"splitsilence = 1500\n",                       &CommandLine::splitSilence, 1500},
};

TEST_F(Settings, KeyTable) {
  for (const auto& c : kKeyCases) {
    SCOPED_TRACE(c.lines);
    reset();
    const auto cl = parseConf(std::string(kMinimal) + c.lines);
    EXPECT_EQ(c.value, (*cl).*c.field);
  }
  reset();
  EXPECT_EQ(IntervalUnit::Minutes, parseConf(std::string(kMinimal) + "cuttype = \"Minutes\"\n")->intervalType);
  reset();
  EXPECT_EQ(IntervalUnit::Hours, parseConf(std::string(kMinimal) + "cuttype = H\n")->intervalType);
}

TEST_F(Settings, ConnectionKeys) {
  auto cl = parseConf(kMinimal);
  EXPECT_EQ("Tunro/1.5", cl->userAgent);
  EXPECT_EQ(1, cl->tlsVerify);
  EXPECT_EQ("", cl->caFile);
  reset();
  const std::string ca = conf("not checked here", "ca.pem");
  cl = parseConf(std::string(kMinimal) + "useragent = \"VLC/3.0.18 LibVLC/3.0.18\"\ntlsverify = 0\ncafile = \"" + ca +
                 "\"\n");
  EXPECT_EQ("VLC/3.0.18 LibVLC/3.0.18", cl->userAgent);
  EXPECT_EQ(0, cl->tlsVerify);
  EXPECT_EQ(ca, cl->caFile);
  for (const char* agent : {"Tunro/1.5", "Caf\xC3\xA9 Radio (Linux; x86_64)", "a:b;c=d"}) EXPECT_TRUE(usableUserAgent(agent));
  for (const char* agent : {"a\rb", "a\nb", "a\tb", "a\x1b[2J", "a\x7f"}) EXPECT_FALSE(usableUserAgent(agent)) << agent;
}

// charset: "auto" by default, in any case, or any name the platform's converter knows.
TEST_F(Settings, Charset) {
  EXPECT_EQ("auto", parseConf(kMinimal)->charset);
  for (const char* name : {"CP1251", "koi8-r", "AUTO", "Shift_JIS"}) {
    SCOPED_TRACE(name);
    reset();
    EXPECT_EQ(name, parseConf(std::string(kMinimal) + "charset = \"" + name + "\"\n")->charset);
  }
  EXPECT_TRUE(isAutoCharset("Auto"));
  EXPECT_FALSE(isAutoCharset("UTF-8"));
}

// A title's charset must read ASCII as ASCII (the national forms of Shift_JIS and JOHAB,
// whose '\' and '~' are other signs, included): the wide Unicode forms, UTF-7 and
// EBCDIC do not.
TEST(CharsetKeepsAscii, Table) {
  for (const char* name : {"CP1251", "KOI8-R", "ISO-8859-5", "SHIFT_JIS", "JOHAB", "ISO-2022-JP", "GB18030", "UTF-8"}) {
    const std::optional<platform::CharsetConverter> converter = platform::CharsetConverter::open(name);
    ASSERT_TRUE(converter.has_value()) << name;
    EXPECT_TRUE(keepsAscii(*converter)) << name;
  }
  for (const char* name : {"UTF-32", "UTF-16", "UCS-2", "UTF-16BE", "UTF-16LE", "UCS-4", "UTF-7", "IBM037"}) {
    const std::optional<platform::CharsetConverter> converter = platform::CharsetConverter::open(name);
    ASSERT_TRUE(converter.has_value()) << name;
    EXPECT_FALSE(keepsAscii(*converter)) << name;
  }
}

// The proxy key names the proxy of every connection, or none ("none"); without it the
// environment decides, and a proxy that cannot be used ends the start-up.
TEST_F(Settings, ProxyKeyAndEnvironment) {
  const Proxy locked{"proxy.lan", 3128, "alice", "s3:cret"};
  auto cl = parseConf(kMinimal);
  EXPECT_EQ(ProxySettings{}, cl->proxy);
  reset();
  setenv("http_proxy", "http://env:1", 1);
  cl = parseConf(std::string(kMinimal) + "proxy = \"http://alice:s3%3Acret@proxy.lan:3128\"\n");
  EXPECT_EQ((ProxySettings{locked, locked, ""}), cl->proxy);
  reset();
  setenv("http_proxy", "http://env:1", 1);
  cl = parseConf(std::string(kMinimal) + "proxy = \"none\"\n");
  EXPECT_EQ(ProxySettings{}, cl->proxy);
  reset();
  setenv("https_proxy", "http://env:2", 1);
  setenv("no_proxy", "localhost", 1);
  cl = parseConf(kMinimal);
  EXPECT_EQ((ProxySettings{std::nullopt, Proxy{"env", 2, std::nullopt, ""}, "localhost"}), cl->proxy);
  reset();
  // The refusals do not show the value: it may hold a password.
  const auto run = [](std::string path) {
    std::string program = "tunro", option = "-c";
    char* argv[] = {program.data(), option.data(), path.data(), nullptr};
    parseCommandLine(3, argv);
  };
  reset();
  cl = parseConf(std::string(kMinimal) + "proxy = \"socks5h://alice:s3cret@proxy:1081\"\n");
  const Proxy socks{"proxy", 1081, "alice", "s3cret", ProxyKind::Socks5h};
  EXPECT_EQ((ProxySettings{socks, socks, ""}), cl->proxy);
  reset();
  const std::string bad = conf(std::string(kMinimal) + "proxy = \"socks4://alice:s3cret@proxy:1080\"\n"
                               "logfile = \"-\"\n", "bad.conf");
  EXPECT_EXIT(run(bad), testing::ExitedWithCode(1),
              "^proxy in config file is not http://, socks5:// or socks5h://\\[user:password@\\]host:port: "
              "refused.\n$");
  setenv("HTTPS_PROXY", "https://alice:s3cret@proxy:1", 1);
  EXPECT_EXIT(run(conf(std::string(kMinimal) + "logfile = \"-\"\n")), testing::ExitedWithCode(1),
              "^Environment variable HTTPS_PROXY is not http://.*host:port: refused \\(proxy = \"none\" ignores it\\).\n$");
}

// As curl reads them: http_proxy in lower case only, the others in either case with the
// lower-case one first; empty values count as unset.
TEST(ProxyFromEnvironment, Table) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> variables;
    std::optional<std::string> http, https;
    std::string noProxy;
    const char* bad;
  };
  const Case cases[] = {
      {{}, std::nullopt, std::nullopt, "", nullptr},
      {{{"http_proxy", "a:1"}, {"https_proxy", "b:2"}, {"no_proxy", "x"}}, "a", "b", "x", nullptr},
      {{{"HTTP_PROXY", "a:1"}, {"HTTPS_PROXY", "b:2"}, {"NO_PROXY", "y"}}, std::nullopt, "b", "y", nullptr},
      {{{"https_proxy", "b:2"}, {"HTTPS_PROXY", "c:3"}, {"no_proxy", "x"}, {"NO_PROXY", "y"}}, std::nullopt, "b",
       "x", nullptr},
      {{{"https_proxy", ""}, {"HTTPS_PROXY", "c:3"}, {"no_proxy", ""}, {"NO_PROXY", "y"}}, std::nullopt, "c", "y",
       nullptr},
      {{{"http_proxy", "socks4://a:1"}}, std::nullopt, std::nullopt, "", "http_proxy"},
      // all_proxy serves a scheme without its own variable.
      {{{"all_proxy", "socks5h://a:1"}}, "a", "a", "", nullptr},
      {{{"ALL_PROXY", "a:1"}, {"https_proxy", "b:2"}}, "a", "b", "", nullptr},
      {{{"all_proxy", "a:1"}, {"ALL_PROXY", "c:3"}, {"http_proxy", "b:2"}}, "b", "a", "", nullptr},
      {{{"ALL_PROXY", "https://a:1"}}, std::nullopt, std::nullopt, "", "ALL_PROXY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variables.empty() ? "none" : c.variables.front().first);
    const auto lookup = [&c](const char* name) -> const char* {
      for (const auto& [n, v] : c.variables)
        if (std::string_view(n) == name) return v;
      return nullptr;
    };
    std::string bad;
    const auto settings = proxyFromEnvironment(lookup, bad);
    if (c.bad != nullptr) {
      EXPECT_FALSE(settings);
      EXPECT_EQ(c.bad, bad);
      continue;
    }
    ASSERT_TRUE(settings);
    const auto hostOf = [](const std::optional<Proxy>& p) { return p ? std::optional(p->host) : std::nullopt; };
    EXPECT_EQ(c.http, hostOf(settings->http));
    EXPECT_EQ(c.https, hostOf(settings->https));
    EXPECT_EQ(c.noProxy, settings->noProxy);
  }
}

// songname: none by default (the names of usenumbers), else the pattern as written;
// existing: skip by default, or version or larger, in any case.
TEST_F(Settings, SongNameAndExisting) {
  auto cl = parseConf(kMinimal);
  EXPECT_EQ("", cl->songName);
  EXPECT_EQ(ExistingRule::Skip, cl->existing);
  const std::tuple<const char*, ExistingRule> rules[] = {
      {"skip", ExistingRule::Skip}, {"Version", ExistingRule::Version}, {"LARGER", ExistingRule::Larger}};
  for (const auto& [value, rule] : rules) {
    SCOPED_TRACE(value);
    reset();
    cl = parseConf(std::string(kMinimal) + "songname = \"%S/%D/%H-%M %t\"\nexisting = \"" + value + "\"\n");
    EXPECT_EQ("%S/%D/%H-%M %t", cl->songName);
    EXPECT_EQ(rule, cl->existing);
    EXPECT_EQ("", err_);
  }
}

TEST_F(Settings, MillisecondsOutOfRangeAreHeldAtTheirLimitWithANote) {
  const std::tuple<const char*, Field, int, const char*> cases[] = {
      {"writedelay = 2001\n", &CommandLine::writeDelay, 2000,
       "writedelay 2001 is out of range (0 to 2000 ms): using 2000\n"},
      {"writedelay = 99999999999\n", &CommandLine::writeDelay, 2000,
       "writedelay 2147483647 is out of range (0 to 2000 ms): using 2000\n"},
      {"writedelay = -5\n", &CommandLine::writeDelay, 0, "writedelay -5 is out of range (0 to 2000 ms): using 0\n"},
      {"splitoffset = 10001\n", &CommandLine::splitOffset, 10000,
       "splitoffset 10001 is out of range (-10000 to 10000 ms): using 10000\n"},
      {"splitoffset = -99999999999\n", &CommandLine::splitOffset, -10000,
       "splitoffset -2147483648 is out of range (-10000 to 10000 ms): using -10000\n"},
      {"splitsilence = -1\n", &CommandLine::splitSilence, 0,
       "splitsilence -1 is out of range (0 to 10000 ms): using 0\n"},
      {"splitsilence = 20000\n", &CommandLine::splitSilence, 10000,
       "splitsilence 20000 is out of range (0 to 10000 ms): using 10000\n"},
  };
  for (const auto& [lines, field, value, note] : cases) {
    SCOPED_TRACE(lines);
    reset();
    const auto cl = parseConf(std::string(kMinimal) + lines);
    EXPECT_EQ(value, (*cl).*field);
    EXPECT_EQ(note, err_);
  }
}

TEST_F(Settings, SaveDirectoryGetsOneTrailingSlash) {
  const std::pair<const char*, const char*> cases[] = {
      {"rec", "rec/"}, {"rec/", "rec/"}, {"C:\\rec", "C:\\rec/"}, {"/", "/"}};
  for (const auto& [value, dir] : cases) {
    SCOPED_TRACE(value);
    reset();
    const auto cl = parseConf(std::string("savedirectory = \"") + value + "\"\n");
    EXPECT_EQ(dir, cl->saveDirectory);
  }
}

TEST_F(Settings, GuiModeIgnoresQuietmodeAndBackground) {
  const auto cl = parse({"-gui", "-cfg", conf("savedirectory = r\nquietmode = 0\nbackground = 1\n")});
  EXPECT_EQ(1, cl->guiMode);
  EXPECT_EQ(1, cl->quietMode);
  EXPECT_EQ(0, cl->background);
}

TEST_F(Settings, StringKeysAndThePool) {
  const std::string longUrl = "http://" + std::string(10000, 'h') + "/x";
  const auto cl = parseConf(
      "url = \"nothing\"\n"
      "url = \"" + longUrl + "\"\n"
      "savedirectory = \"rec\"\n"
      "url = \"http:///x\"\n"
      "url = \"http://b:/x\"\n"
      "url = \"http://b:0/x\"\n"
      "url = \"http://b:9000/y?sid=1&token=abc\"\n"
      "logfile = \"C:/log dir/f.log\"\n"
      "nexttitle = \"Coming next\"\n");
  EXPECT_EQ("C:/log dir/f.log", cl->logFile);
  EXPECT_EQ("Coming next", cl->nextTitle);
  // Refused URLs are named on stderr: the log is not open yet.
  EXPECT_EQ("Error parsing URL `nothing'.\nError parsing URL `http:///x'.\n"
            "Error parsing URL `http://b:/x'.\nError parsing URL `http://b:0/x'.\n",
            err_);
  ASSERT_EQ(2u, serversPool.entries.size());
  EXPECT_EQ(longUrl, serversPool.entries[0].url);
  int cursor = 0;
  EXPECT_EQ(std::string(10000, 'h'), getSettings(serversPool, cursor)->host);
  const ServSettings* b = getSettings(serversPool, cursor);
  EXPECT_EQ("b", b->host);
  EXPECT_EQ("/y?sid=1&token=abc", b->mp);
}

struct WarningCase {
  const char* lines;  // added to the minimal configuration
  const char* err;
};
const WarningCase kWarningCases[] = {
    {"usenumber = 1\n", "Unknown key `usenumber' in config file; ignored.\n"},
    // One warning per key, however often it occurs; keys are case-sensitive.
    {"URL = \"http://x/\"\nURL = \"http://y/\"\nlogFile = x\n",
     "Unknown key `URL' in config file; ignored.\nUnknown key `logFile' in config file; ignored.\n"},
    {"quietmode = yes\n",
     "Key `quietmode' in config file: `yes' is read as 0; only 1 means yes (0 means no).\n"},
    {"mavometa = Off\nusenumbers = TRUE\n",
     "Key `mavometa' in config file: `Off' is read as 0; only 1 means yes (0 means no).\n"
     "Key `usenumbers' in config file: `TRUE' is read as 0; only 1 means yes (0 means no).\n"},
    // Only the first occurrence counts, so only it is checked; other values say nothing.
    {"background = 0\nbackground = on\nweekbackup = 2\nmavomode = y\nnexttitle = no\n", ""},
    {"tlsverify = 1\ncafile = \"/dev/null\"\nuseragent = x\nid3v2 = 1\ncutonframes = 1\nincomplete = 0\n"
     "writedelay = 1\n", ""},
    {"id3v2 = yes\ncutonframes = on\n",
     "Key `id3v2' in config file: `yes' is read as 0; only 1 means yes (0 means no).\n"
     "Key `cutonframes' in config file: `on' is read as 0; only 1 means yes (0 means no).\n"},
};

TEST_F(Settings, UnknownKeysAndYesNoWordsAreReported) {
  for (const auto& c : kWarningCases) {
    SCOPED_TRACE(c.lines);
    reset();
    const auto cl = parseConf(std::string(kMinimal) + c.lines);
    EXPECT_EQ(c.err, err_);
  }
  // The warnings do not change what is read.
  reset();
  const auto cl = parseConf(std::string(kMinimal) + "quietmode = yes\nusenumber = 1\n");
  EXPECT_EQ(0, cl->quietMode);
  EXPECT_EQ(0, cl->useNumbers);
}

struct StopCase {
  const char* value;
  std::int64_t seconds;   // -1: none set
  const char* out;        // after the reading line
  const char* err;
};
const StopCase kStopCases[] = {
    // timetostop              seconds              stdout                                 stderr
    {"2h",                     7200,                "Setting timetostop: 7200\n",          ""},
    {"90m",                    5400,                "Setting timetostop: 5400\n",          ""},
    {"45s",                    45,                  "Setting timetostop: 45\n",            ""},
    {"2h30m",                  7200,                "Setting timetostop: 7200\n",          ""},
    {"h",                      0,                   "Setting timetostop: 0\n",             ""},
    {"600000h",                2160000000,          "Setting timetostop: 2160000000\n",    ""},
    {"99999999999999999999999s", INT64_MAX,         "Setting timetostop: 9223372036854775807\n", ""},
    {"9223372036854775807m",   INT64_MAX,           "Setting timetostop: 9223372036854775807\n", ""},
    {"5H",                     -1,                  "Setting timetostop: -1\n",
                                                    "Unknown interval for timetostop (H)\n"
                                                    "Key `timetostop' in config file: `5H' has no unit (h, m or s); "
                                                    "no time limit is set.\n"},
    {"-5h",                    -1,                  "Setting timetostop: -1\n",
                                                    "Unknown interval for timetostop (-)\n"
                                                    "Key `timetostop' in config file: `-5h' has no unit (h, m or s); "
                                                    "no time limit is set.\n"},
    {"3600",                   -1,                  "",
                                                    "Key `timetostop' in config file: `3600' has no unit (h, m or s); "
                                                    "no time limit is set.\n"},
};

TEST_F(Settings, TimeToStop) {
  for (const auto& c : kStopCases) {
    SCOPED_TRACE(c.value);
    reset();
    const std::string path = conf(std::string("savedirectory = r\ntimetostop = \"") + c.value + "\"\n");
    const auto cl = parse({"-c", path});
    EXPECT_EQ(c.seconds, cl->timeToStop);
    EXPECT_EQ("Reading config file: " + path + "\n" + c.out, out_);
    EXPECT_EQ(c.err, err_);
  }
}

struct SizeCase {
  const char* value;
  std::optional<std::uint64_t> bytes;
};
const SizeCase kSizeCases[] = {
    {"700M", 700ull << 20},  {"700m", 700ull << 20},   {"64k", 64ull << 10},  {"2G", 2ull << 30},
    {"1K", 1024},            {"99999999999999999999G", UINT64_MAX},
    {"", std::nullopt},      {"700", std::nullopt},    {"M", std::nullopt},   {"0M", std::nullopt},
    {"700MB", std::nullopt}, {"1.5G", std::nullopt},   {"7T", std::nullopt},  {"-1M", std::nullopt},
};

TEST(MaxSizeBytes, Table) {
  for (const SizeCase& c : kSizeCases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(c.bytes, maxSizeBytes(c.value));
  }
}

// The keys of the collectors: a size cap, title rules read at start-up, Xing frames.
TEST_F(Settings, MaxSizeTitleRulesAndXingHeader) {
  auto cl = parseConf(kMinimal);
  EXPECT_EQ(0u, cl->maxSize);
  EXPECT_TRUE(cl->titleRules.rules.empty());
  EXPECT_EQ(0, cl->xingHeader);
  reset();
  const std::string rules = conf("skip ^ad\n# comment\nrewrite (.*) \\(live\\) => \\1\n", "rules.txt");
  cl = parseConf(std::string(kMinimal) + "maxsize = \"700M\"\ntitlerules = \"" + rules + "\"\nxingheader = 1\n");
  EXPECT_EQ(700ull << 20, cl->maxSize);
  EXPECT_EQ(rules, cl->titleRulesFile);
  ASSERT_EQ(2u, cl->titleRules.rules.size());
  EXPECT_EQ(3, cl->titleRules.rules[1].line);
  EXPECT_EQ(1, cl->xingHeader);
  EXPECT_EQ("", err_);
}

// cutdelay 1 with cuttype m is read as 30 minutes: said in interval mode, where it counts.
TEST_F(Settings, OneMinuteCutDelayIsSaidToBeThirty) {
  struct Case { const char* lines; const char* err; };
  const Case cases[] = {
      {"mavomode = 1\ncuttype = m\ncutdelay = 1\n",
       "Key `cutdelay' in config file: `1' with cuttype m is read as 30 (minutes).\n"},
      {"mavomode = 1\ncuttype = M\ncutdelay = 01\n",
       "Key `cutdelay' in config file: `01' with cuttype M is read as 30 (minutes).\n"},
      {"cuttype = m\ncutdelay = 1\n", ""},                 // song mode: not used
      {"mavomode = 1\ncuttype = m\ncutdelay = 2\n", ""},
      {"mavomode = 1\ncuttype = h\ncutdelay = 1\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    reset();
    const auto cl = parseConf(std::string(kMinimal) + c.lines);
    EXPECT_EQ(c.err, err_);
  }
}

TEST_F(Settings, ArgumentsInOrder) {
  const std::string first = conf("savedirectory = one\n", "one.conf");
  const std::string second = conf("savedirectory = two\n", "two.conf");
  // A later -c wins; unknown switches, an empty argument and a lone '-' are reported.
  // «--c» is named by its second character, '-'.
  const auto cl = parse({"-c", first, "-x", "", "-", "--c", "-c", second});
  EXPECT_EQ("two/", cl->saveDirectory);
  EXPECT_EQ(second, configFile);
  EXPECT_EQ("Unknown switch: `-x'\nUnknown switch: `'\nUnknown switch: `-'\n"
            "Unknown switch: `--c'\n",
            err_);
}

TEST(CommandLineDeathTest, Exits) {
  // Refusals open the log: standard error, not a file of the test's folder.
  setenv("TUNRO_DEFAULT_LOGFILE", "-", 1);
  char tmpl[] = "/tmp/tunro-cmdline-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(tmpl));
  const std::string dir = tmpl;
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir + "/" + name) << text;
    return dir + "/" + name;
  };
  const std::string noSave = write("nosave.conf", "url = \"http://h/\"\n");
  const std::string badType = write("type.conf", "savedirectory = r\ncuttype = x\n");
  auto run = [](std::vector<std::string> args) {
    args.insert(args.begin(), "tunro");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    parseCommandLine(static_cast<int>(args.size()), argv.data());
  };
  EXPECT_EXIT(run({}), testing::ExitedWithCode(255), exactly(kUsage));
  EXPECT_EXIT(run({"-c"}), testing::ExitedWithCode(1),
              exactly(kUsage + "option -c requires an argument\n"));
  EXPECT_EXIT(run({"-cfg", "-g"}), testing::ExitedWithCode(1),
              exactly(kUsage + "option -cfg requires an argument\n"));
  EXPECT_EXIT(run({"-c", dir + "/none.conf"}), testing::ExitedWithCode(1),
              exactly("Unable to open config file. (" + dir + "/none.conf: No such file or directory)\n"
                      "Could not read config from: " + dir + "/none.conf.\n"));
  EXPECT_EXIT(run({"-c", noSave}), testing::ExitedWithCode(1),
              exactly("savedirectory not found in config file.\nWill quit with exit code 1\n"));
  EXPECT_EXIT(run({"-c", badType}), testing::ExitedWithCode(1),
              exactly("Unknown interval type: `x'. Should be 'm' or 'h'\n"));
  EXPECT_EXIT(run({"-V", "-c"}), testing::ExitedWithCode(0), "^$");
  const std::string rules = write("rules.txt", "skip fine\nskip (broken\n");
  const std::string withRules = write("rules.conf", "url = \"http://h/\"\nsavedirectory = r\ntitlerules = \"" + rules + "\"\n");
  EXPECT_EXIT(run({"-c", withRules}), testing::ExitedWithCode(1), "titlerules `" + rules + "', line 2: .+\\.\n");
  const std::string noRules = write("norules.conf", "url = \"http://h/\"\nsavedirectory = r\ntitlerules = \"" + dir + "/none\"\n");
  EXPECT_EXIT(run({"-c", noRules}), testing::ExitedWithCode(1), exactly("titlerules `" + dir + "/none' cannot be read.\n"));
  const std::string badSize = write("size.conf", "url = \"http://h/\"\nsavedirectory = r\nmaxsize = \"700\"\n");
  EXPECT_EXIT(run({"-c", badSize}), testing::ExitedWithCode(1),
              exactly("maxsize `700' is not a size: write a number and k, M or G (700M).\n"));
  unsetenv("TUNRO_DEFAULT_LOGFILE");
  fs::remove_all(dir);
}

struct IntervalCase {
  int mavoMode, intervalType, cutDelay;
  bool passes;
};
const IntervalCase kIntervalCases[] = {
    // mavo  unit  delay  passes
    {1,      1,    12,    true},
    {1,      1,    1,     true},
    {1,      1,    13,    false},
    {1,      1,    0,     false},
    {1,      1,    30,    false},   // cuttype h without cutdelay
    {1,      2,    30,    true},
    {1,      2,    31,    false},
    {1,      2,    -1,    false},
    {0,      1,    30,    true},    // song mode: the interval is not used
    {0,      2,    31,    true},
};

TEST(CheckInterval, RangeNote) {
  EXPECT_EQ("cutdelay 13 is out of range with cuttype h: 1 to 12 hours.\n",
            intervalRangeNote(IntervalUnit::Hours, 13));
  EXPECT_EQ("cutdelay 0 is out of range with cuttype m: 1 to 30 minutes.\n",
            intervalRangeNote(IntervalUnit::Minutes, 0));
}

TEST(CheckInterval, Table) {
  for (const auto& c : kIntervalCases) {
    SCOPED_TRACE(testing::Message() << c.mavoMode << " " << c.intervalType << " " << c.cutDelay);
    cmdLine = std::make_unique<CommandLine>();
    cmdLine->mavoMode = c.mavoMode;
    cmdLine->intervalType = static_cast<IntervalUnit>(c.intervalType);
    cmdLine->cutDelay = c.cutDelay;
    serversPool.entries.clear();
    addPoolUrl(serversPool, "http://h/");
    if (c.mavoMode == 1) {
      EXPECT_EQ(c.passes ? 0 : 1, checkInterval());
    }
    if (c.passes) {
      testCommandLine();
    } else {
      EXPECT_EXIT(testCommandLine(), testing::ExitedWithCode(1),
                  exactly(intervalRangeNote(cmdLine->intervalType, c.cutDelay) +
                          "Incorrect interval specified. Exiting...\n"));
    }
  }
  cmdLine->intervalType = static_cast<IntervalUnit>(3);
  for (const int mavo : {0, 1}) {
    cmdLine->mavoMode = mavo;
    EXPECT_EXIT(testCommandLine(), testing::ExitedWithCode(1),
                "^Intenal Error: intervalType unknown!\nIncorrect interval specified\\. "
                "Exiting\\.\\.\\.\n$");
  }
  // Without settings or without a server: the usage text and -1.
  serversPool.entries.clear();
  EXPECT_EXIT(testCommandLine(), testing::ExitedWithCode(255),
              exactly("No usable url in config file.\n" + kUsage));
  cmdLine.reset();
  EXPECT_EQ(1, checkInterval());
  EXPECT_EXIT(testCommandLine(), testing::ExitedWithCode(255), exactly(kUsage));
}

// ---- the built executable

struct ProcessRun {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out, err;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the program in `cwd` with `args`; gives up (and kills it) after 30 s.
ProcessRun runTunro(const std::string& cwd, std::vector<std::string> args) {
  args.insert(args.begin(), TUNRO_BIN);
  const std::string outPath = cwd + "/.stdout", errPath = cwd + "/.stderr";
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int in = open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || in < 0 || chdir(cwd.c_str()) != 0) _exit(126);
    dup2(in, 0), dup2(out, 1), dup2(err, 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  ProcessRun run;
  int wstatus = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (waitpid(pid, &wstatus, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &wstatus, 0);
      ADD_FAILURE() << "tunro did not end within 30 s";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
  run.out = slurp(outPath);
  run.err = slurp(errPath);
  return run;
}

class Executable : public Settings {
 protected:
  void SetUp() override {
    Settings::SetUp();
    // The other cases rely on the entry point reading its arguments: when -V already
    // misbehaves the run fails here, with what the program said.
    const ProcessRun version = runTunro(dir_, {"-V"});
    ASSERT_EQ(std::string(kVersion) + "\n", version.out) << version.err;
  }
};

struct ExeCase {
  std::vector<std::string> args;
  const char* config;  // written to ./tunro.conf in the working folder, when not null
  int status;
  std::string out, err;
};

TEST_F(Executable, StartUpsThatEndBeforeConnecting) {
  const std::string reading = "Reading config file: ./tunro.conf\n";
  const std::string noServices =
      " the service `Tunro jazz': Windows services exist on Windows only; on Linux the systemd unit tunro@NAME "
      "records a station as a service (see tunro(1)).\n";
  const ExeCase cases[] = {
      {{}, nullptr, 255, "", kUsage},
      {{"-V"}, nullptr, 0, std::string(kVersion) + "\n", ""},
      {{"-V", "-c"}, nullptr, 0, std::string(kVersion) + "\n", ""},
      {{"-c"}, nullptr, 1, "", kUsage + "option -c requires an argument\n"},
      {{"-c", "-g"}, nullptr, 1, "", kUsage + "option -c requires an argument\n"},
      {{"-h"}, nullptr, 0, kUsage + kServiceUsage + kSeeManualPages, ""},
      {{"--help", "-c", "x"}, nullptr, 0, kUsage + kServiceUsage + kSeeManualPages, ""},
      {{"-g", "-help"}, nullptr, 0, kUsage + kServiceUsage + kSeeManualPages, ""},
      // The service switches: Windows' (the systemd unit runs a station as a service here).
      {{"-install-service", "jazz", "-c", "jazz.conf"}, nullptr, 1, "", "Cannot install" + noServices},
      {{"-remove-service", "jazz"}, nullptr, 1, "", "Cannot remove" + noServices},
      {{"-service", "jazz", "-c", "jazz.conf"}, nullptr, 1, "", "Cannot run as" + noServices},
      {{"-install-service", "jazz"}, nullptr, 1, "",
       "-install-service needs -c with the station's configuration file: tunro -install-service NAME -c "
       "path\\to\\tunro.conf\n"},
      {{"--version"}, nullptr, 1, reading,
       "Unknown switch: `--version'\nUnable to open config file. (./tunro.conf: No such file or directory)\n"
       "Could not read config from: ./tunro.conf.\n"},
      // A configuration that cannot be read: missing, a folder, or not readable.
      {{"-x"}, nullptr, 1, reading,
       "Unknown switch: `-x'\nUnable to open config file. (./tunro.conf: No such file or directory)\n"
       "Could not read config from: ./tunro.conf.\n"},
      {{"-c", "."}, nullptr, 1, "Reading config file: .\n",
       "Unable to open config file. (.: Is a directory)\nCould not read config from: ..\n"},
      {{"-g"}, "url = \"http://127.0.0.1:9/\"\n", 1, reading,
       "savedirectory not found in config file.\nWill quit with exit code 1\n"},
      {{"-g"}, "savedirectory = r\ncuttype = \"x\"\n", 1, reading,
       "Unknown interval type: `x'. Should be 'm' or 'h'\n"},
      // With a usable url (never reached: the interval check ends the start-up first).
      {{"-g"}, "url = \"http://127.0.0.1:9/\"\nsavedirectory = r\nmavomode = 1\ncuttype = m\n"
               "cutdelay = 31\n",
       1, reading, "cutdelay 31 is out of range with cuttype m: 1 to 30 minutes.\n"
                   "Incorrect interval specified. Exiting...\n"},
      {{"-g"}, "url = \"http://127.0.0.1:9/\"\nsavedirectory = r\nmavomode = 1\n", 1, reading,
       "cutdelay 30 is out of range with cuttype h: 1 to 12 hours.\nIncorrect interval specified. Exiting...\n"},
      // A refused URL that looks like one says how to write it.
      {{"-g"}, "savedirectory = r\nurl = \"127.0.0.1:9\"\nurl = \"http://:80/\"\nurl = http://h/x\n", 255, reading,
       "Error parsing URL `127.0.0.1:9'. A URL starts with its scheme: url = \"http://127.0.0.1:9\".\n"
       "Error parsing URL `http://:80/'.\n"
       "Error parsing URL `http:'. Two or more / outside double quotes start a comment: quote the URL (url = "
       "\"http://...\").\n"
       "No usable url in config file.\n" + kUsage},
      // A URL on the command line needs no configuration; what is not one is said, with
      // what it may have been meant as.
      {{"radio.example:8000/live"}, nullptr, 1, reading,
       "Unknown switch: `radio.example:8000/live': a URL starts with its scheme: tunro http://radio.example:8000/live\n"
       "Unable to open config file. (./tunro.conf: No such file or directory)\n"
       "Could not read config from: ./tunro.conf.\n"},
      {{"my.conf"}, nullptr, 1, reading,
       "Unknown switch: `my.conf': a configuration file is named with -c: tunro -c my.conf\n"
       "Unable to open config file. (./tunro.conf: No such file or directory)\n"
       "Could not read config from: ./tunro.conf.\n"},
      {{"http:///x", "-g"}, nullptr, 255, "", "Error parsing URL `http:///x'.\nNo usable url in config file.\n" + kUsage},
      {{"http://127.0.0.1:9/", "-l", "30"}, nullptr, 1, "",
       "Option -l: `30' is not a duration: a number and its unit h, m or s (2h, 90m, 45s).\n"},
      {{"http://127.0.0.1:9/", "-d"}, nullptr, 1, "", kUsage + "option -d requires an argument\n"},
      {{"http://127.0.0.1:9/", "-d", ""}, nullptr, 1, "", kUsage + "option -d requires an argument\n"},
      {{"-g"}, "savedirectory = r\nuseragent = \"Tunro\r\"\n", 1, reading,
       "useragent holds a control character (CR, LF or another): refused.\n"},
      {{"-g"}, "savedirectory = r\nuseragent = \"Tunro\tTab\"\n", 1, reading,
       "useragent holds a control character (CR, LF or another): refused.\n"},
      // A songname that cannot name songs, an existing rule that does not exist.
      {{"-g"}, "savedirectory = r\nsongname = \"%A/%x\"\n", 1, reading,
       "Bad songname `%A/%x': unknown token %x.\n"},
      {{"-g"}, "savedirectory = r\nsongname = \"%S/%A\"\n", 1, reading,
       "Bad songname `%S/%A': it holds none of %t, %T, %N and %D, so every song would get the same name.\n"},
      {{"-g"}, "savedirectory = r\nsongname = \"../%t\"\n", 1, reading,
       "Bad songname `../%t': a folder or file name in it is empty or only dots and spaces.\n"},
      {{"-g"}, "savedirectory = r\nexisting = \"overwrite\"\n", 1, reading,
       "Unknown value `overwrite' for existing: should be skip, version or larger.\n"},
      {{"-g"}, "savedirectory = r\ncafile = \"/nonexistent/ca.pem\"\n", 1, reading,
       "cafile `/nonexistent/ca.pem' cannot be read.\n"},
      {{"-g"}, "savedirectory = r\ncharset = \"KOI9-R\"\n", 1, reading,
       "Unknown charset `KOI9-R': the system's converter does not know it.\n"},
      {{"-g"}, "savedirectory = r\ncharset = \"UTF-16\"\n", 1, reading,
       "Charset `UTF-16' is refused: titles need a charset that keeps ASCII as ASCII.\n"},
      {{"-g"}, "savedirectory = r\ntimetostop = 5H\n", 255,
       reading + "Setting timetostop: -1\n",
       "Unknown interval for timetostop (H)\n"
       "Key `timetostop' in config file: `5H' has no unit (h, m or s); no time limit is set.\n"
       "No usable url in config file.\n" + kUsage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.args.empty() ? "(none)" : c.args[0]) << " "
                                    << (c.config ? c.config : ""));
    fs::remove(dir_ + "/tunro.conf");
    if (c.config) conf(c.config);
    const ProcessRun run = runTunro(dir_, c.args);
    EXPECT_EQ(c.status, run.status);
    EXPECT_EQ(c.out, run.out);
    EXPECT_EQ(c.err, run.err);
  }
}

}  // namespace
