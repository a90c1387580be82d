#include "settings/cmdline.h"

#include <cstdarg>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <limits>

#include "platform/platform.h"
#include "platform/platform_decoder.h"
#include "settings/configlib.h"
#include "settings/pool.h"
#include "settings/servicecmd.h"
#include "support/debug.h"
#include "support/namepattern.h"
#include "support/tool.h"
#include "support/version.h"

std::unique_ptr<CommandLine> cmdLine;
std::string configFile;

void print_help() { print_help(stderr); }

void print_help(std::FILE* out) {
  std::fprintf(out,
               "Tunro help. Tunro is written by the Tunro developers.\n"
               "For more informations about me and my software,\n"
               "please visit %s\n"
               "\n"
               "Usage: ./tunro -c path/to/tunro.conf\n"
               "    -c path/to/tunro.conf.\n"
               "   or: ./tunro URL [-d FOLDER] [-l DURATION]\n",
               kMakerAddress);
  std::fflush(out);
}

std::optional<std::int64_t> timeToStopSeconds(std::string_view value, char& unit) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::size_t i = 0;
  std::int64_t number = 0;
  // Far longer than any real setting can be: saturate rather than overflow, which leaves
  // "practically never" for absurd values instead of a wrapped, possibly negative, time.
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
    const int digit = value[i] - '0';
    number = number > (kMax - digit) / 10 ? kMax : number * 10 + digit;
  }
  unit = i < value.size() ? value[i] : '\0';
  std::int64_t factor;
  switch (unit) {
    case 'h': factor = 3600; break;
    case 'm': factor = 60; break;
    case 's': factor = 1; break;
    default: return std::nullopt;
  }
  return number > kMax / factor ? kMax : number * factor;
}

std::string defaultLogFile(const char* environment) {
  return environment != nullptr && *environment != '\0' ? environment : "./tunro.log";
}

namespace {

// Every key that Tunro reads, in one place: a key not listed here is reported as unknown.
// Modules that read keys of their own add them here too.
struct KnownKey {
  const char* name;
  ConfKind kind;
};
constexpr KnownKey kKnownKeys[] = {
    {"url", ConfKind::Text},          {"savedirectory", ConfKind::Text},
    {"logfile", ConfKind::Text},      {"nexttitle", ConfKind::Text},
    {"cutdelay", ConfKind::Number},   {"skipsongs", ConfKind::Number},
    {"cuttype", ConfKind::Text},      {"timetostop", ConfKind::Text},
    {"weekbackup", ConfKind::YesNo},  {"mavomode", ConfKind::YesNo},
    {"mavometa", ConfKind::YesNo},    {"quietmode", ConfKind::YesNo},
    {"background", ConfKind::YesNo}, {"usenumbers", ConfKind::YesNo},
    {"id3v2", ConfKind::YesNo},       {"cutonframes", ConfKind::YesNo},
    {"songname", ConfKind::Text},     {"existing", ConfKind::Text},
    {"incomplete", ConfKind::YesNo},  {"useragent", ConfKind::Text},
    {"tlsverify", ConfKind::YesNo},   {"cafile", ConfKind::Text},
    {"writedelay", ConfKind::Number}, {"charset", ConfKind::Text},
    {"proxy", ConfKind::Text}, {"cuesheet", ConfKind::YesNo},
    {"splitoffset", ConfKind::Number}, {"splitsilence", ConfKind::Number},
    {"eventlog", ConfKind::YesNo},
    {"titlerules", ConfKind::Text},   {"maxsize", ConfKind::Text},
    {"xingheader", ConfKind::YesNo},
};

const KnownKey* findKey(std::string_view name) {
  for (const auto& key : kKnownKeys)
    if (name == key.name) return &key;
  return nullptr;
}

// A word that a user may write for yes or no, where only a leading 1 means yes.
bool isYesNoWord(std::string_view value) {
  for (const char* word : {"yes", "true", "on", "no", "false", "off"})
    if (equalsIgnoreCase(value, word)) return true;
  return false;
}

// A start-up note: on stderr, and in the log once it is open (priority 2).
void note(int line, const std::string& text) {
  std::fputs(text.c_str(), stderr);
  keepForLog(line, "tunro", 2, text);
}

__attribute__((format(TUNRO_PRINTF_ARCHETYPE, 2, 3))) void notef(int line, const char* fmt, ...) {
  va_list args, again;
  va_start(args, fmt);
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, fmt, again);
  va_end(again);
  std::string text(n > 0 ? static_cast<std::size_t>(n) + 1 : 1, '\0');
  std::vsnprintf(text.data(), text.size(), fmt, args);
  va_end(args);
  text.pop_back();
  note(line, text);
}

// A refusal that ends the start-up: on stderr and in the log at priority 1, the log of
// `settings` opened for it (with the notes before it) when its name is known already.
void sayRefusal(int line, const std::string& text, const CommandLine* settings,
                const std::function<void()>& after) {
  std::fputs(text.c_str(), stderr);
  if (after) after();
  std::fflush(stderr);
  keepForLog(line, "tunro", 1, text);
  if (settings != nullptr && !settings->logFile.empty()) {
    openLog(settings->logFile);
    closeLog();
  }
}

// `after` says more on stderr only (the usage text).
[[noreturn]] void refuse(int line, const std::string& text, int status, const CommandLine* settings,
                         const std::function<void()>& after = {}) {
  sayRefusal(line, text, settings, after);
  std::exit(status);
}

// What a refused URL in the configuration gets after its message: how to write it.
std::string urlAdvice(std::string_view url) {
  switch (urlMistake(url)) {
    case UrlMistake::NoScheme:
      return " A URL starts with its scheme: url = \"http://" + std::string(url) + "\".";
    case UrlMistake::CutAtComment:
      return " Two or more / outside double quotes start a comment: quote the URL (url = \"" + std::string(url) +
             "//...\").";
    case UrlMistake::None: break;
  }
  return "";
}

// What an argument that is neither an option nor a URL gets after "Unknown switch":
// what it may have been meant as.
std::string argumentAdvice(std::string_view arg) {
  if (endsWithIgnoreCase(arg, ".conf")) return ": a configuration file is named with -c: tunro -c " + std::string(arg);
  if (urlMistake(arg) == UrlMistake::NoScheme)
    return ": a URL starts with its scheme: tunro http://" + std::string(arg);
  return "";
}

[[noreturn]] void optionWithoutValue(const char* arg) {
  print_help();
  std::fprintf(stderr, "option %s requires an argument\n", arg);
  std::exit(1);
}

void fillPool(const ConfList& conf) {
  std::optional<std::string> url;
  std::size_t next = 0;
  do {
    next = _conf_getValue(conf, next, "url", url);
    if (!url) break;
    _DEBUG(__LINE__, "tunro", 3, "Adding %s to the pool.\n", url->c_str());
    // The log is not open yet: a refused URL must be said where the user sees it.
    if (!addPoolUrl(serversPool, *url))
      note(__LINE__, "Error parsing URL `" + *url + "'." + urlAdvice(*url) + "\n");
  } while (next != kConfEnd);
}

void readTimeToStop(const ConfList& conf, CommandLine& cl) {
  std::optional<std::string> value;
  set_str_from_conf(conf, "timetostop", value, nullptr, nullptr, 0);
  if (!value) return;
  char unit = '\0';
  if (const auto seconds = timeToStopSeconds(*value, unit)) {
    cl.timeToStop = *seconds;
  } else {
    if (unit != '\0') notef(__LINE__, "Unknown interval for timetostop (%c)\n", unit);
    // "30" looks like a limit and sets none: say so.
    notef(__LINE__, "Key `timetostop' in config file: `%s' has no unit (h, m or s); no time limit is set.\n",
          value->c_str());
    if (unit == '\0') return;  // digits only: nothing set
  }
  std::printf("Setting timetostop: %lld\n", static_cast<long long>(cl.timeToStop));
}

// writedelay: held within 0 to kMaxWriteDelay ms, with a note on stderr when it was not.
void readWriteDelay(const ConfList& conf, CommandLine& cl) {
  set_int_from_conf(conf, "writedelay", cl.writeDelay, 0, nullptr, 0);
  const int held = std::clamp(cl.writeDelay, 0, kMaxWriteDelay);
  if (held != cl.writeDelay)
    notef(__LINE__, "writedelay %d is out of range (0 to %d ms): using %d\n", cl.writeDelay, kMaxWriteDelay, held);
  cl.writeDelay = held;
}

constexpr const char* kProxyForm = "http://, socks5:// or socks5h://[user:password@]host:port";

// proxy: "none" for direct connections whatever the environment says, a proxy URL for
// every connection, or, without the key, the environment's proxies.
void readProxy(const ConfList& conf, CommandLine& cl) {
  std::optional<std::string> value;
  set_str_from_conf(conf, "proxy", value, nullptr, nullptr, 0);
  if (value && *value == "none") return;
  if (value) {
    const std::optional<Proxy> proxy = parseProxyUrl(*value);
    if (!proxy)  // Not the value: it may hold a password.
      refuse(__LINE__, std::string("proxy in config file is not ") + kProxyForm + ": refused.\n", 1, &cl);
    cl.proxy.http = proxy;
    cl.proxy.https = proxy;
    return;
  }
  std::string bad;
  const auto fromEnvironment = proxyFromEnvironment([](const char* name) { return std::getenv(name); }, bad);
  if (!fromEnvironment)
    refuse(__LINE__,
           "Environment variable " + bad + " is not " + kProxyForm + ": refused (proxy = \"none\" ignores it).\n", 1,
           &cl);
  cl.proxy = *fromEnvironment;
}

// songname and existing: a pattern that cannot name songs, or a rule Tunro does not know,
// ends the start-up.
void readSongNames(const ConfList& conf, CommandLine& cl) {
  std::optional<std::string> value;
  set_str_from_conf(conf, "songname", value, nullptr, nullptr, 0);
  if (value) {
    std::string error;
    if (!parseNamePattern(*value, error)) refuse(__LINE__, "Bad songname `" + *value + "': " + error + ".\n", 1, &cl);
    cl.songName = std::move(*value);
  }
  set_str_from_conf(conf, "existing", value, "skip", nullptr, 0);
  if (equalsIgnoreCase(*value, "skip")) {
    cl.existing = ExistingRule::Skip;
  } else if (equalsIgnoreCase(*value, "version")) {
    cl.existing = ExistingRule::Version;
  } else if (equalsIgnoreCase(*value, "larger")) {
    cl.existing = ExistingRule::Larger;
  } else {
    refuse(__LINE__, "Unknown value `" + *value + "' for existing: should be skip, version or larger.\n", 1, &cl);
  }
}

// A number of milliseconds held within [low, high], with a note on stderr when it was not.
void readHeldMilliseconds(const ConfList& conf, const char* key, int& value, int low, int high) {
  set_int_from_conf(conf, key, value, 0, nullptr, 0);
  const int held = std::clamp(value, low, high);
  if (held != value) notef(__LINE__, "%s %d is out of range (%d to %d ms): using %d\n", key, value, low, high, held);
  value = held;
}

// splitoffset and splitsilence; the search needs the platform's MP3 decoder.
void readSplit(const ConfList& conf, CommandLine& cl) {
  readHeldMilliseconds(conf, "splitoffset", cl.splitOffset, -kMaxSplitOffset, kMaxSplitOffset);
  readHeldMilliseconds(conf, "splitsilence", cl.splitSilence, 0, kMaxSplitSilence);
  std::string why;
  if (cl.splitSilence > 0 && !platform::mp3DecoderAvailable(why))
    refuse(__LINE__, "splitsilence needs an MP3 decoder, and there is none (" + why + "): refused.\n", 1, &cl);
}

// titlerules: a file of rules, read and checked now; one that cannot be read, or a line
// that is no rule, ends the start-up.
void readTitleRules(const ConfList& conf, CommandLine& cl) {
  std::optional<std::string> path;
  set_str_from_conf(conf, "titlerules", path, nullptr, nullptr, 0);
  if (!path) return;
  std::ifstream in(*path, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  // A folder opens as a file that holds nothing.
  if (!in || in.bad() || platform::directoryExists(*path))
    refuse(__LINE__, "titlerules `" + *path + "' cannot be read.\n", 1, &cl);
  int line = 0;
  std::string reason;
  std::optional<TitleRules> rules = parseTitleRules(text.str(), line, reason);
  if (!rules)
    refuse(__LINE__, "titlerules `" + *path + "', line " + std::to_string(line) + ": " + reason + ".\n", 1, &cl);
  cl.titleRulesFile = std::move(*path);
  cl.titleRules = std::move(*rules);
}

// maxsize: a size that is not one ends the start-up, rather than record without a limit.
void readMaxSize(const ConfList& conf, CommandLine& cl) {
  std::optional<std::string> value;
  set_str_from_conf(conf, "maxsize", value, nullptr, nullptr, 0);
  if (!value) return;
  const std::optional<std::uint64_t> bytes = maxSizeBytes(*value);
  if (!bytes) refuse(__LINE__, "maxsize `" + *value + "' is not a size: write a number and k, M or G (700M).\n", 1, &cl);
  cl.maxSize = *bytes;
}

}  // namespace

std::optional<std::uint64_t> maxSizeBytes(std::string_view value) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::size_t i = 0;
  std::uint64_t number = 0;
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
    const auto digit = static_cast<std::uint64_t>(value[i] - '0');
    number = number > (kMax - digit) / 10 ? kMax : number * 10 + digit;
  }
  if (i == 0 || i + 1 != value.size() || number == 0) return std::nullopt;
  int shift = 0;
  switch (value[i]) {
    case 'k': case 'K': shift = 10; break;
    case 'm': case 'M': shift = 20; break;
    case 'g': case 'G': shift = 30; break;
    default: return std::nullopt;
  }
  return number > (kMax >> shift) ? kMax : number << shift;
}

std::optional<ProxySettings> proxyFromEnvironment(const std::function<const char*(const char*)>& lookup,
                                                  std::string& bad) {
  // The first of `names` that is set and not empty; null when none is.
  const auto first = [&lookup](std::initializer_list<const char*> names) -> const char* {
    for (const char* name : names) {
      const char* value = lookup(name);
      if (value != nullptr && *value != '\0') return name;
    }
    return nullptr;
  };
  ProxySettings settings;
  // all_proxy serves the scheme whose own variable is not set.
  const char* all = first({"all_proxy", "ALL_PROXY"});
  const char* http = first({"http_proxy"});
  const char* https = first({"https_proxy", "HTTPS_PROXY"});
  const std::pair<std::optional<Proxy>*, const char*> proxies[] = {
      {&settings.http, http != nullptr ? http : all},
      {&settings.https, https != nullptr ? https : all},
  };
  for (const auto& [proxy, name] : proxies) {
    if (name == nullptr) continue;
    *proxy = parseProxyUrl(lookup(name));
    if (!*proxy) {
      bad = name;
      return std::nullopt;
    }
  }
  if (const char* name = first({"no_proxy", "NO_PROXY"})) settings.noProxy = lookup(name);
  return settings;
}

std::optional<ConfKind> configKeyKind(std::string_view key) {
  const KnownKey* known = findKey(key);
  if (known == nullptr) return std::nullopt;
  return known->kind;
}

std::vector<std::string> configWarnings(const ConfList& conf) {
  std::vector<std::string> warnings;
  std::vector<std::string_view> seen;
  for (const ConfEntry& e : conf.entries) {
    if (std::find(seen.begin(), seen.end(), e.var) != seen.end()) continue;
    seen.push_back(e.var);
    const std::optional<ConfKind> kind = configKeyKind(e.var);
    if (!kind)
      warnings.push_back("Unknown key `" + e.var + "' in config file; ignored.\n");
    else if (*kind == ConfKind::YesNo && isYesNoWord(e.val))
      warnings.push_back("Key `" + e.var + "' in config file: `" + e.val +
                         "' is read as 0; only 1 means yes (0 means no).\n");
  }
  return warnings;
}

std::unique_ptr<CommandLine> parseCommandLine(int argc, char** argv) {
  if (argc <= 1) {
    print_help();
    std::exit(-1);
  }
  auto cl = std::make_unique<CommandLine>();
  std::optional<std::string> path, folder, duration;
  std::vector<std::string> urls;  // the stations named on the command line
  bool urlGiven = false;          // a URL was named there, usable or not
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // An argument that is no option is a station's URL.
    if (!arg.empty() && arg[0] != '-') {
      if (arg.find("://") != std::string_view::npos) {
        urlGiven = true;
        if (parseURL(arg))
          urls.emplace_back(arg);
        else
          note(__LINE__, "Error parsing URL `" + std::string(arg) + "'.\n");
        continue;
      }
      note(__LINE__, "Unknown switch: `" + std::string(arg) + "'" + argumentAdvice(arg) + "\n");
      continue;
    }
    // Only the second character names the option: «-cfg» is -c, «-gui» is -g.
    const char letter = arg.size() >= 2 ? arg[1] : '\0';
    if (letter == 'c' || letter == 'd' || letter == 'l') {
      // A folder or a duration is never empty.
      if (i + 1 >= argc || argv[i + 1][0] == '-' || (letter != 'c' && argv[i + 1][0] == '\0'))
        optionWithoutValue(argv[i]);
      (letter == 'c' ? path : letter == 'd' ? folder : duration) = argv[++i];
    } else if (letter == 'g') {
      cl->guiMode = 1;
      cl->quietMode = 1;
    } else if (letter == 'V') {
      std::printf("%s\n", kVersion);
      std::exit(0);
    } else if (letter == 'h' || arg == "--help") {
      print_help(stdout);
      std::fputs(kServiceUsage, stdout);
      std::fputs(kSeeManualPages, stdout);
      std::exit(0);
    } else {
      note(__LINE__, "Unknown switch: `" + std::string(arg) + "'\n");
    }
  }
  // A URL on the command line needs no configuration file; -c still names one, for the
  // other settings.
  std::optional<ConfList> conf = ConfList{};
  configFile.clear();
  if (path || !urlGiven) {
    configFile = path.value_or("./tunro.conf");
    std::printf("Reading config file: %s\n", configFile.c_str());
    conf = parseConfig(configFile);
    if (!conf) {
      std::fprintf(stderr, "Could not read config from: %s.\n", configFile.c_str());
      std::exit(1);
    }
  }
  for (const std::string& warning : configWarnings(*conf)) note(__LINE__, warning);
  std::optional<std::string> text;
  // First, so that a refusal of a later key reaches the log too (reading it says nothing).
  const std::string logDefault = defaultLogFile(std::getenv("TUNRO_DEFAULT_LOGFILE"));
  set_str_from_conf(*conf, "logfile", text, logDefault.c_str(), nullptr, 0);
  cl->logFile = std::move(*text);
  if (urlGiven) {
    for (const std::string& url : urls) {
      _DEBUG(__LINE__, "tunro", 3, "Adding %s to the pool.\n", url.c_str());
      addPoolUrl(serversPool, url);
    }
  } else {
    fillPool(*conf);
  }

  set_str_from_conf(*conf, "savedirectory", text, nullptr, nullptr, 0);
  if (folder) {
    text = std::move(folder);
  } else if (!text && urlGiven) {
    text = ".";  // the current folder
  } else if (!text) {
    refuse(__LINE__, "savedirectory not found in config file.\n", 1, cl.get(),
           [] { std::fputs("Will quit with exit code 1\n", stderr); });
  }
  // Written the platform's way, as every path made of it: "C:\\Radio\\Song.mp3" on Windows.
  cl->saveDirectory = platform::nativePath(std::move(*text));
  if (cl->saveDirectory.back() != platform::pathSeparator()) cl->saveDirectory.push_back(platform::pathSeparator());
  set_str_from_conf(*conf, "nexttitle", text, "A suivre", nullptr, 0);
  cl->nextTitle = std::move(*text);
  set_int_from_conf(*conf, "cutdelay", cl->cutDelay, 30, nullptr, 0);
  set_int_from_conf(*conf, "skipsongs", cl->skipSongs, 0, nullptr, 0);

  set_str_from_conf(*conf, "cuttype", text, "h", nullptr, 0);
  const char unit = text->empty() ? '\0' : (*text)[0];
  bool oneMinuteIsThirty = false;
  if (unit == 'h' || unit == 'H') {
    cl->intervalType = IntervalUnit::Hours;
  } else if (unit == 'm' || unit == 'M') {
    cl->intervalType = IntervalUnit::Minutes;
    oneMinuteIsThirty = cl->cutDelay == 1;
    if (oneMinuteIsThirty) cl->cutDelay = 30;
  } else {
    refuse(__LINE__, "Unknown interval type: `" + *text + "'. Should be 'm' or 'h'\n", 1, cl.get());
  }

  if (duration) {
    char durationUnit = '\0';
    const std::optional<std::int64_t> seconds = timeToStopSeconds(*duration, durationUnit);
    if (!seconds)
      refuse(__LINE__,
             "Option -l: `" + *duration + "' is not a duration: a number and its unit h, m or s (2h, 90m, 45s).\n",
             1, cl.get());
    cl->timeToStop = *seconds;
    std::printf("Setting timetostop: %lld\n", static_cast<long long>(cl->timeToStop));
  } else {
    readTimeToStop(*conf, *cl);
  }
  set_bool_from_conf(*conf, "weekbackup", cl->weekBackup, 0, nullptr, 0);
  set_bool_from_conf(*conf, "mavomode", cl->mavoMode, 0, nullptr, 0);
  set_bool_from_conf(*conf, "mavometa", cl->mavoMeta, 1, nullptr, 0);
  if (oneMinuteIsThirty && cl->mavoMode != 0) {
    // Only interval mode cuts by the clock: elsewhere the value is not used at all.
    set_str_from_conf(*conf, "cutdelay", text, "", nullptr, 0);
    notef(__LINE__, "Key `cutdelay' in config file: `%s' with cuttype %c is read as 30 (minutes).\n", text->c_str(),
          unit);
  }
  if (cl->guiMode == 0) {
    set_bool_from_conf(*conf, "quietmode", cl->quietMode, 0, nullptr, 0);
    set_bool_from_conf(*conf, "background", cl->background, 0, nullptr, 0);
  }
  set_bool_from_conf(*conf, "usenumbers", cl->useNumbers, 0, nullptr, 0);
  set_bool_from_conf(*conf, "id3v2", cl->id3v2, 0, nullptr, 0);
  set_bool_from_conf(*conf, "cutonframes", cl->cutOnFrames, 0, nullptr, 0);
  set_bool_from_conf(*conf, "incomplete", cl->incomplete, 0, nullptr, 0);
  readSongNames(*conf, *cl);
  set_str_from_conf(*conf, "useragent", text, kVersion, nullptr, 0);
  cl->userAgent = std::move(*text);
  // It goes on every request: a line end in it would write headers of its own.
  if (!usableUserAgent(cl->userAgent))
    refuse(__LINE__, "useragent holds a control character (CR, LF or another): refused.\n", 1, cl.get());
  set_bool_from_conf(*conf, "tlsverify", cl->tlsVerify, 1, nullptr, 0);
  std::optional<std::string> caFile;
  set_str_from_conf(*conf, "cafile", caFile, nullptr, nullptr, 0);
  if (caFile) {
    if (!std::ifstream(*caFile)) refuse(__LINE__, "cafile `" + *caFile + "' cannot be read.\n", 1, cl.get());
    cl->caFile = std::move(*caFile);
  }
  readWriteDelay(*conf, *cl);
  readSplit(*conf, *cl);
  set_str_from_conf(*conf, "charset", text, "auto", nullptr, 0);
  cl->charset = std::move(*text);
  if (!isAutoCharset(cl->charset)) {
    const std::optional<platform::CharsetConverter> converter = platform::CharsetConverter::open(cl->charset);
    if (!converter)
      refuse(__LINE__, "Unknown charset `" + cl->charset + "': the system's converter does not know it.\n", 1,
             cl.get());
    if (!keepsAscii(*converter))
      refuse(__LINE__, "Charset `" + cl->charset + "' is refused: titles need a charset that keeps ASCII as ASCII.\n",
             1, cl.get());
  }
  readProxy(*conf, *cl);
  set_bool_from_conf(*conf, "cuesheet", cl->cueSheet, 0, nullptr, 0);
  set_bool_from_conf(*conf, "eventlog", cl->eventLog, 0, nullptr, 0);
  readTitleRules(*conf, *cl);
  readMaxSize(*conf, *cl);
  set_bool_from_conf(*conf, "xingheader", cl->xingHeader, 0, nullptr, 0);
  // A journal shows no line redrawn in place: the status line would only pile up there.
  if (cl->background == 1 || (cl->guiMode == 0 && isJournal(1))) cl->quietMode = 1;
  _conf_freeConfig(*conf);
  return cl;
}

bool isAutoCharset(std::string_view charset) { return equalsIgnoreCase(charset, "auto"); }

bool keepsAscii(const platform::CharsetConverter& converter) {
  std::string ascii;
  for (char c = ' '; c < 0x7f; ++c)
    if (c != '\\' && c != '~') ascii += c;
  return converter.toUtf8(ascii) == ascii;
}

bool usableUserAgent(std::string_view agent) {
  for (const char c : agent) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

std::string intervalRangeNote(IntervalUnit intervalType, int cutDelay) {
  const bool hours = intervalType == IntervalUnit::Hours;
  return "cutdelay " + std::to_string(cutDelay) + " is out of range with cuttype " + (hours ? "h" : "m") +
         ": 1 to " + (hours ? "12 hours" : "30 minutes") + ".\n";
}

int checkInterval() {
  if (!cmdLine) return 1;
  switch (cmdLine->intervalType) {
    case IntervalUnit::Hours: return cmdLine->cutDelay >= 1 && cmdLine->cutDelay <= 12 ? 0 : 1;
    case IntervalUnit::Minutes: return cmdLine->cutDelay >= 1 && cmdLine->cutDelay <= 30 ? 0 : 1;
    default:
      std::fputs("Intenal Error: intervalType unknown!\n", stderr);
      return 1;
  }
}

void testCommandLine() {
  if (!cmdLine) {
    print_help();
    std::exit(-1);
  }
  if (serversPool.empty()) refuse(__LINE__, "No usable url in config file.\n", -1, cmdLine.get(), [] { print_help(); });
  // Song mode does not cut by the clock, so the interval length does not matter there
  // (the default cutdelay 30 would not fit the default unit, hours); a unit that is
  // neither hours nor minutes is still an error.
  const bool unitKnown = cmdLine->intervalType == IntervalUnit::Hours ||
                         cmdLine->intervalType == IntervalUnit::Minutes;
  if ((cmdLine->mavoMode != 0 || !unitKnown) && checkInterval() == 1) {
    if (unitKnown) note(__LINE__, intervalRangeNote(cmdLine->intervalType, cmdLine->cutDelay));
    refuse(__LINE__, "Incorrect interval specified. Exiting...\n", 1, cmdLine.get());
  }
}
