// The settings of the run: the command line (-c path, -g, -V), the configuration keys with
// their defaults and checks, and the server pool filled from the url keys. Built once at
// start-up by parseCommandLine; afterwards only read, except the skipSongs countdown.
//
// Start-up problems go to stderr and end the process: -1 for no argument or no usable
// url (the usage text), 0 for -V and -h/--help (the usage text on stdout), 1 for an
// unreadable configuration, an option without its value, a missing savedirectory, an
// unknown cuttype, an interval out of range, a useragent that holds a control character,
// a cafile that cannot be read, a charset that the platform's converter does not know,
// a proxy (key or environment) that cannot be used, a songname pattern that cannot name
// songs, an existing value that is not skip, version or larger, a splitsilence where
// the platform has no MP3 decoder, a titlerules file that cannot be read or holds a line
// that is no rule, or a maxsize that is no size.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "support/proxy.h"
#include "support/titlerules.h"

// The unit of an interval: cuttype h or m.
enum class IntervalUnit { Hours = 1, Minutes = 2 };

// What a song whose file name exists already gets (the existing key).
enum class ExistingRule {
  Skip,     // not recorded ("File already exists")
  Version,  // recorded into the first free "NAME (2).EXT", "NAME (3).EXT", ...
  Larger,   // recorded beside it, and the longer of the two is kept when the song ends
};

// The settings record. Yes/no fields hold 0 or 1.
struct CommandLine {
  std::string saveDirectory;  // where recordings go, platform::nativePath's form; always ends with the separator
  std::string logFile;        // the diagnostic log file ("-": stderr), see defaultLogFile
  std::string nextTitle;      // marker of a coming-next announcement, "A suivre" by default
  int mavoMode = 0;           // 1: files by clock interval; 0: one file per song
  int quietMode = 0;          // 1: no console status line (also with -g, background, or
                              //    standard output connected to the journal)
  int background = 0;         // 1: run detached from the terminal
  int mavoMeta = 1;           // 1: interval files of MP3 streams get an ID3v1 tag
  IntervalUnit intervalType = IntervalUnit::Hours;  // unit of cutDelay
  int useNumbers = 0;         // 1: song file names start with a running number
  int weekBackup = 0;         // 1: interval files go into one directory per weekday
  int cutDelay = 30;          // interval length in units of intervalType
  int skipSongs = 0;          // first songs not written (counted down while recording)
  int guiMode = 0;            // 1: started by a graphical front-end (-g)
  int id3v2 = 0;              // 1: MP3 files start with an ID3v2.4 tag
  int cutOnFrames = 0;        // 1: cuts fall on the first audio frame header after the cut point
  int incomplete = 0;         // 1: songs joined or interrupted go into SAVEDIR/incomplete/
  std::string songName;       // the pattern of song file names (songname); empty: the
                              //    default, defaultSongName(useNumbers)
  ExistingRule existing = ExistingRule::Skip;  // a song whose file exists (existing)
  std::int64_t timeToStop = -1;  // seconds of recording before stopping; -1 never
  std::string userAgent = "Tunro/1.5";  // the User-Agent line of every request
  int tlsVerify = 1;          // 1: check the certificates of https servers; 0: don't
  std::string caFile;         // an extra CA bundle for https servers; empty: none
  int writeDelay = 0;         // ms of audio to let gather before waking (0 to kMaxWriteDelay)
  std::string charset = "auto";  // the charset of the stream's titles; "auto" (any case):
                                 // UTF-8 when they are, else Windows-1252
  ProxySettings proxy;        // the proxy key, else the proxy environment; none: direct
  int cueSheet = 0;           // 1: interval files get a cue sheet NAME.cue beside them
  int splitOffset = 0;        // ms that song cuts move by: later when positive (within +-kMaxSplitOffset)
  int splitSilence = 0;       // ms on either side of a song cut searched for silence (0 to kMaxSplitSilence)
  int eventLog = 0;           // 1: the log's errors and notices also go to the Windows Event Log
  std::string titleRulesFile;  // the titlerules file; empty: none
  TitleRules titleRules;       // its rules (song mode), checked at start-up
  std::uint64_t maxSize = 0;   // bytes of audio recorded after which the run ends; 0: no limit
  int xingHeader = 0;          // 1: completed MP3 song files get an Info or Xing frame first
};

// True when `charset` is the setting's default, "auto" in any case.
bool isAutoCharset(std::string_view charset);

// True when `converter` reads ASCII text as that same text: every printable ASCII
// character but '\' and '~', which the Japanese and Korean sets (Shift_JIS, JOHAB) read
// as yen, won and overline signs. A charset that does not (UTF-16, UTF-32, UCS-2, UTF-7,
// EBCDIC) cannot read the titles of a stream, which are ASCII wherever they are not
// another script.
bool keepsAscii(const platform::CharsetConverter& converter);

// The largest writedelay, in milliseconds; larger settings are held at it.
inline constexpr int kMaxWriteDelay = 2000;

// The largest splitoffset either way and the largest splitsilence, in milliseconds;
// settings beyond are held at them.
inline constexpr int kMaxSplitOffset = 10000;
inline constexpr int kMaxSplitSilence = 10000;

// The settings of the run; set by the entry point from parseCommandLine.
extern std::unique_ptr<CommandLine> cmdLine;

// The configuration file in use ("./tunro.conf" unless -c names another).
extern std::string configFile;

// The line that -h and --help print after the usage text.
inline constexpr const char* kSeeManualPages = "See tunro(1) and tunro.conf(5) for every option and setting.\n";

// Builds the settings from the arguments and the configuration file, sets configFile and
// appends the url keys to serversPool. Prints "Reading config file: %s\n" on stdout, then
// the configWarnings on stderr, and "Error parsing URL `%s'.\n" on stderr for each url
// that is refused. Values read as something else than they seem are said on stderr too:
// a timetostop without a unit h, m or s ("Key `timetostop' in config file: `%s' has no
// unit (h, m or s); no time limit is set.\n"), and in interval mode a cutdelay of 1 with
// cuttype m ("Key `cutdelay' in config file: `%s' with cuttype %c is read as 30
// (minutes).\n"). Ends the process on the start-up problems listed above.
std::unique_ptr<CommandLine> parseCommandLine(int argc, char** argv);

// True when `agent` can go on a request line: no control character (below 0x20, 0x7F).
bool usableUserAgent(std::string_view agent);

// Returns when the settings can be used; else ends the process: -1 with the usage text
// when cmdLine is null or the pool is empty (then after "No usable url in config
// file.\n"), 1 with intervalRangeNote and "Incorrect interval specified. Exiting...\n"
// when the interval is out of range in interval mode. In song mode only an unknown
// interval unit is refused.
void testCommandLine();

// The line that says why an interval is refused: "cutdelay %d is out of range with
// cuttype h: 1 to 12 hours.\n", or "... cuttype m: 1 to 30 minutes.\n".
std::string intervalRangeNote(IntervalUnit intervalType, int cutDelay);

// 0 when cutDelay fits intervalType (hours 1 to 12, minutes 1 to 30), else 1; an unknown
// unit prints "Intenal Error: intervalType unknown!\n" on stderr. 1 without settings.
int checkInterval();

// The log file when the configuration has no logfile key: the value of the environment
// variable TUNRO_DEFAULT_LOGFILE when it is set and not empty (the systemd unit sets "-"),
// else "./tunro.log".
std::string defaultLogFile(const char* environment);

// Writes the six-line usage text on stderr (or `out`) and flushes it; -h adds
// kServiceUsage (settings/servicecmd.h) and kSeeManualPages after it.
void print_help();
void print_help(std::FILE* out);

// The proxies that the environment names, as curl reads them: `http_proxy` (lower case
// only: a CGI program gets HTTP_PROXY from a client's Proxy header), `https_proxy` or
// else `HTTPS_PROXY`, and for a scheme whose variable is not set `all_proxy` or else
// `ALL_PROXY`; `no_proxy` or else `NO_PROXY`; an empty value counts as unset.
// `lookup` gives a variable's value or null (getenv). None when a proxy variable cannot
// be parsed (parseProxyUrl); `bad` then names it.
std::optional<ProxySettings> proxyFromEnvironment(const std::function<const char*(const char*)>& lookup,
                                                  std::string& bad);

struct ConfList;

// What a configuration key holds, for the checks made after reading the file.
enum class ConfKind { Text, Number, YesNo };

// The kind of a key that Tunro reads; none for a key it does not know.
std::optional<ConfKind> configKeyKind(std::string_view key);

// The warnings about a configuration, one line each, in file order: "Unknown key `%s' in
// config file; ignored.\n" once for each key Tunro does not know, and, for a yes/no key
// whose first value is a word such as yes, true, on, no, false or off, a line naming the
// key and saying that only 1 means yes.
std::vector<std::string> configWarnings(const ConfList& conf);

// The applied value of a timetostop setting in seconds: the leading digits (0 when there
// are none) times the unit that follows them ('h' 3600, 'm' 60, 's' 1; lower case only),
// saturating at the 64-bit maximum. `unit` receives the unit character, or 0 when the value
// has only digits. None for a value of digits only or another unit.
std::optional<std::int64_t> timeToStopSeconds(std::string_view value, char& unit);

// The bytes of a maxsize setting: digits and one unit, k (KiB), M (MiB) or G (GiB), in
// either case and nothing after it ("700M"), saturating at the 64-bit maximum. None for
// anything else, 0 included.
std::optional<std::uint64_t> maxSizeBytes(std::string_view value);
