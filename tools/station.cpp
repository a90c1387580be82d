// tunro-station: a small ICY radio station on 127.0.0.1 (or ::1), over plain TCP or TLS,
// to try Tunro without a real station and to script the answers that its tests need
// (titles, faults, redirects, playlists).
//
// It serves every listener at once, each connection in a thread of its own. Each
// connection gets a "section" of options: the options before the first --next apply to
// the first connection, those after the n-th --next to connection n + 1, and the last
// section repeats for all further connections. Global options (port, rate, limits) may
// stand anywhere.
#include "tools/station_audio.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The defaults named in this text are written a second time in the initialisers of Settings and
// Section, so a changed default has to change in both places. Being a raw string, it prints its
// backslashes as they stand, and a closing parenthesis directly followed by a double quote would
// end it early.
const char kHelp[] = R"(Usage: tunro-station [options]

A small ICY (SHOUTcast-style) radio station on 127.0.0.1, for trying Tunro and for its
tests. Any mount point is served. With no options it streams silent MP3 audio in real
time (128 kbit/s) on port 8000, with a new song title every 12 seconds:

    tunro-station --port 8000
    then point Tunro at http://127.0.0.1:8000/stream

Once listening it prints "PORT <n>" on stdout, and one line per connection on stderr.
On stdout it also prints "CONNECTED <n>" when it accepts connection n and "SERVED <n>
<seconds>" when it has closed it, with the seconds from the one to the other.

Several listeners are served at once. Connections are numbered in the order they are
accepted; each one plays its own copy of the title script from its start, and its
audio starts where the audio of the latest connection before it has got to (see
--offset), so that a client that reconnects goes on where it stopped, like a live
radio, and a second listener hears the stream from where the first one is.

Global options (anywhere on the line):
  --port N              port on 127.0.0.1 (default 8000; 0 picks a free one)
  --rate BITS           audio pace in bits per second (default 128000)
  --fast                send as fast as the client reads
  --byte-every MS       send the audio one byte at a time, one every MS milliseconds
                        (a stream slower than any rate; the blocks still go at once)
  --timeout S           exit (status 2) after S seconds in any case (default 600; 0: never)
  --connections N       accept N connections, then exit once they are all served
  --total N             exit after N audio bytes over all connections (those still
                        being served are ended there)
  --requests FILE       append every request received, verbatim, to FILE
  --ipv6                listen on ::1 instead of 127.0.0.1
  --tls-cert FILE       speak TLS (https) with this certificate chain (PEM)...
  --tls-key FILE        ...and this private key (PEM); both or neither
  --tls-groups LIST     (TLS) the key exchange groups the station takes, in OpenSSL's
                        form ("X25519:P-384"); each connection's line on stderr names
                        the one its handshake used ("TLS group X25519")
  --audio-file FILE     serve the bytes of FILE as the audio instead of the MP3 frames
                        (e.g. an Ogg file); repeatable: the files one after the other
                        (a chained Ogg stream), starting again with the first after
                        the last
  --help                this text

Per-connection options (a section; --next starts the section of the next connection,
the last section serves every further connection):
  --next                start the next connection's section
  --status "LINE"       status line (default "ICY 200 OK"); only code 200 gets audio,
                        any other code gets its headers, a short body and a close
  --http                status line "HTTP/1.0 200 OK"
  --redirect CODE URL   status "HTTP/1.0 CODE ..." with "Location: URL" and a short body
  --location URL        add "Location: URL" (to any status; escapes as below)
  --body TEXT           body sent after the headers of a non-200 answer (escapes as below)
  --document TEXT       answer "HTTP/1.0 200 OK" with the content type and TEXT as the
                        body instead of audio, then close (e.g. a playlist)
  --file N              serve a file of N audio bytes (stream offsets 0 to N) as a web
                        server does: "HTTP/1.0 200 OK", Content-Type and Content-Length,
                        no icy-* header and no metadata; --bytes still ends it early
  --ranges              with --file: honour "Range: bytes=S-" with "206 Partial
                        Content" and Content-Range (416 when S is not below N), and send
                        "Accept-Ranges: bytes"
  --name TEXT           icy-name (default "Tunro Test Station")
  --content-type T      content-type (default audio/mpeg)
  --br N                icy-br (default 128)
  --metaint N           audio bytes between metadata blocks (default 16000); sent as
                        icy-metaint only when the request asked "Icy-MetaData:1";
                        0 or less: that value is sent, but no block follows
  --metaint-header TEXT send TEXT as the icy-metaint value (blocks still follow --metaint)
  --no-metaint          send no icy-metaint header and no blocks (a plain HTTP stream)
  --chunked N           answer with "Transfer-Encoding: chunked", chunks of at most N
                        bytes (audio and blocks alike are cut across chunks); with
                        --file, a file without Content-Length, ended by its last chunk
  --header "K: V"       one more header line (repeatable; escapes as below)
  --filler-headers N    N headers "X-Filler-i: i" before the others
  --long-header N       one header "X-Long: xxx..." N characters long, before the others
  --bare-lf             end status and header lines with LF alone instead of CR LF
  --offset N            this connection's audio starts at stream offset N (default:
                        where the latest connection before it stopped, or has got to
                        while it is still served; --offset 0 restarts)
  --bytes N             send N audio bytes, then close
  --title K "TEXT"      script entry: K blocks carrying StreamTitle='TEXT';
  --meta "LINE"         script entry in the script-file syntax (below)
  --script FILE         script entries from FILE, one per line
  --script-end MODE     after the last entry: repeat (default), empty (empty blocks
                        from then on) or close (close the connection)
Faults:
  --endless-cr              a status line of CR bytes that never ends (until the client
                            goes away)
  --stall-in-handshake S    (TLS) accept, then wait S seconds before the handshake
  --garbage-after N         (TLS) after N audio bytes, bytes that are no TLS record,
                            written under the session, then close
  --stall-before-status S   wait S seconds before the status line
  --stall-in-status S       send half the status line, wait S seconds, send the rest
  --stall-in-headers S      send half the header lines, wait S seconds, send the rest
  --stall-after N S         after N audio bytes, wait S seconds
  --close-in-block N K      close inside the N-th metadata block (1 = first), after its
                            length byte and K of its bytes

Script lines ("#" starts a comment line):
  COUNT title TEXT          StreamTitle='TEXT'; (UTF-8 is sent as given)
  COUNT empty               length byte 0, no block
  COUNT raw BYTES           the bytes given, e.g. StreamUrl='x';StreamTitle='Song';
  COUNT len L title TEXT    the same with length byte L (0..255: the block is 16*L
  COUNT len L raw BYTES     bytes, cut or padded), e.g. len 200 for a 3200-byte block
Blocks are padded with NUL bytes to 16 * length. In BYTES and TEXT: \\ \n \r \t \0 \xHH.

Audio: MPEG-1 Layer III frames of 384 bytes, silent, whose ancillary bytes carry the
frame number, so a recording can be checked byte for byte (see tools/station_audio.h);
or the bytes of the --audio-file files in a loop. Offsets continue across connections,
like a live radio.
)";

// Parsed like a script file for a section that has no entries of its own. One round is 51 blocks
// (12 + 1 + 12 + 2 + 12 + 12), which at the default metaint and rate, one block per second, lasts
// 51 seconds. A hex escape in this literal swallows any hex digits after it, so text that follows
// one must not start with a digit or a letter from a to f.
const char kDefaultScript[] =
    "12 title Les Ondes Claires - Matin calme\n"
    "1 title A suivre : Nova Trio - Lumi\xC3\xA8re d'\xC3\xA9t\xC3\xA9\n"
    "12 title Nova Trio - Lumi\xC3\xA8re d'\xC3\xA9t\xC3\xA9\n"
    "2 empty\n"
    "12 title Kaito Mori - \xE5\xA4\x9C\xE3\x81\xAE\xE6\x95\xA3\xE6\xAD\xA9\n"
    "12 title The Quiet Hours - Slow Tide\n";

// Length and text are kept apart because a script may force the length byte: 3 bytes of text with
// length 200 is a valid block and goes out as 3200 bytes, nearly all NUL. A default Block is the
// empty one, a single zero byte on the wire.
struct Block {
  int length = 0;    // the length byte
  std::string text;  // padded or cut to 16 * length when sent
};

// The same block goes out at `count` metadata boundaries in a row. parseScriptLine refuses a count
// below 1.
struct ScriptEntry {
  long count = 1;
  Block block;
};

// Decides what nextBlock does at the first boundary after the last entry has been used up.
enum class ScriptEnd { Repeat, Empty, Close };

// A new section starts from these defaults and takes nothing over from the section before it. Once
// parseArgs has returned, sections are only read, by several connection threads at once, so they
// need no lock. The optional fields tell "not given" from values that mean something, such as
// offset 0 or an empty body.
struct Section {
  std::string status = "ICY 200 OK";
  std::string location;
  std::optional<std::string> body;
  std::string name = "Tunro Test Station";
  std::string contentType = "audio/mpeg";
  std::string bitrate = "128";
  long metaint = 16000;
  // Sent as text in place of the number, so it need not be a number at all, while the blocks keep
  // to `metaint`.
  std::optional<std::string> metaintHeader;
  bool noMetaint = false;
  std::size_t chunked = 0;  // 0: not chunked
  bool endlessCr = false;
  std::vector<std::string> headers;
  long fillerHeaders = 0;
  long longHeader = 0;
  bool bareLf = false;
  // Without a value the connection starts at the live position kept in Shared.
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> bytes;
  // Not empty once parseArgs is done, which nextBlock relies on when it starts over at entry 0.
  std::vector<ScriptEntry> script;
  ScriptEnd scriptEnd = ScriptEnd::Repeat;
  long stallBeforeStatus = 0;
  long stallInStatus = 0;
  long stallInHeaders = 0;
  // serve cuts its audio so that one piece ends exactly at this count. The wait is skipped when
  // the connection's own limit lies at or before it.
  std::optional<std::uint64_t> stallAfter;
  long stallAfterSeconds = 0;
  long closeInBlock = 0;  // 0: never
  long closeInBlockBytes = 0;
  std::optional<std::string> document;
  std::optional<std::uint64_t> file;  // serve a file of that many bytes
  bool ranges = false;                // ...honouring Range requests
  long stallInHandshake = 0;
  std::optional<std::uint64_t> garbageAfter;
};

// Filled by parseArgs, then shared as const by all connection threads without a lock.
struct Settings {
  int port = 8000;
  long rate = 128000;
  bool fast = false;
  long byteEvery = 0;  // ms between single audio bytes; 0: paced by rate or fast
  long timeout = 600;
  long connections = 0;  // 0: no limit
  std::optional<std::uint64_t> total;
  std::string requests;
  bool ipv6 = false;
  std::string tlsCert;
  std::string tlsKey;
  std::string tlsGroups;
  // Held in memory as one string. An empty string selects the generated MP3 frames, which is why
  // parseArgs refuses empty files.
  std::string audioFiles;  // the --audio-file files one after the other; empty: MP3 frames
  // The 1 is a count: one default section. So sections.back() in parseArgs and the lookup in
  // serveConnection find an element even with no options at all.
  std::vector<Section> sections{1};
};

// A usage error: the message and exit status 1.
struct UsageError {
  std::string message;
};

template <typename T>
T number(std::string_view text, const char* option) {
  // Strict on purpose of from_chars: no leading space or plus sign, no minus for an unsigned T.
  // "8000x" parses as 8000 but stops before the end, so it is refused, as are an empty text and a
  // value too large for T.
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    throw UsageError{std::string(option) + ": not a number: " + std::string(text)};
  }
  return value;
}

// The escapes of the script syntax: \\ \n \r \t \0 \xHH; anything else stays as written.
std::string unescape(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    // A backslash that is the last character has nothing to escape and is kept as it is.
    if (in[i] != '\\' || i + 1 == in.size()) {
      out += in[i];
      continue;
    }
    char c = in[++i];
    switch (c) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      // The string carries its own length, so a NUL in the middle does not cut off what follows
      // it.
      case '0': out += '\0'; break;
      case '\\': out += '\\'; break;
      case 'x': {
        unsigned value = 0;
        // Both hex digits must be there. For \x41, i stands on the x, the digits at i + 1 and i +
        // 2 give 0x41 and an "A" is added. For \x4g the parse stops after one digit, so the
        // backslash and x are kept and "4g" follows as plain text.
        if (i + 2 < in.size() &&
            std::from_chars(in.data() + i + 1, in.data() + i + 3, value, 16).ptr == in.data() + i + 3) {
          out += static_cast<char>(value);
          i += 2;
        } else {
          out += "\\x";
        }
        break;
      }
      default: out += '\\'; out += c;
    }
  }
  return out;
}

// Splits the first word off `rest` (words are separated by single spaces).
std::string_view word(std::string_view& rest) {
  // Two spaces in a row give an empty word, which number() refuses where a count is due. In the
  // last field a second space is kept, as part of the title or the bytes.
  auto space = rest.find(' ');
  std::string_view w = rest.substr(0, space);
  // Emptied when no space is left, so that asking for a word beyond the end gives an empty one
  // instead of the last word again.
  rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
  return w;
}

// One script line: "COUNT title TEXT", "COUNT empty", "COUNT raw BYTES", "COUNT len L ...".
ScriptEntry parseScriptLine(std::string_view line) {
  ScriptEntry e;
  std::string_view rest = line;
  e.count = number<long>(word(rest), "script count");
  if (e.count < 1) throw UsageError{"script count must be 1 or more: " + std::string(line)};
  std::string_view kind = word(rest);
  // Stays unset unless the line has "len"; the length is then worked out from the text below.
  std::optional<int> length;
  if (kind == "len") {
    length = number<int>(word(rest), "script len");
    if (*length < 0 || *length > 255) throw UsageError{"script len out of 0..255: " + std::string(line)};
    kind = word(rest);
  }
  if (kind == "title") {
    // Quotes in the title are not escaped, so a title with an apostrophe, like one in the default
    // script, reaches the client with a bare quote inside the quoted value.
    e.block.text = "StreamTitle='" + unescape(rest) + "';";
  } else if (kind == "raw") {
    e.block.text = unescape(rest);
  } else if (kind == "empty") {
    // With "len 3 empty" the text is still empty but the length is 3, which sends 48 NUL bytes.
    e.block.text.clear();
  } else {
    throw UsageError{"unknown script line: " + std::string(line)};
  }
  // Length in units of 16 bytes, rounded up: StreamTitle='A'; is 16 bytes and fits 1 unit,
  // StreamTitle='AB'; is 17 bytes and takes 2, so 15 NUL bytes are added when it is sent.
  std::size_t fit = (e.block.text.size() + 15) / 16;
  // The length is a single byte, so 255 * 16 = 4080 bytes is the most a block can hold. With an
  // explicit length there is no such refusal, because blockBytes cuts the text to fit.
  if (!length && fit > 255) throw UsageError{"block longer than 4080 bytes: " + std::string(line)};
  e.block.length = length.value_or(static_cast<int>(fit));
  return e;
}

// Appends to the entries already there, so several --script, --title and --meta options of one
// section add up in the order of the command line.
void addScript(Section& s, std::istream& in) {
  std::string line;
  while (std::getline(in, line)) {
    // Lets script files with CR LF line ends work; otherwise the CR would become part of a title
    // or spoil the word "empty".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    s.script.push_back(parseScriptLine(line));
  }
}

// The reason phrase for --redirect. A code outside the list is still sent, with a general phrase.
std::string redirectReason(const std::string& code) {
  if (code == "301") return "Moved Permanently";
  if (code == "302") return "Found";
  if (code == "303") return "See Other";
  if (code == "307") return "Temporary Redirect";
  if (code == "308") return "Permanent Redirect";
  return "Redirect";
}

// Goes through the options from left to right, so a later option overrides an earlier one of the
// same section. Throws UsageError on bad input and ends the process itself for --help. On return
// each section has at least one script entry.
Settings parseArgs(int argc, char** argv) {
  Settings st;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The k-th argument after the option. It is not checked for looking like an option itself, so
    // "--name --http" takes "--http" as the name.
    auto value = [&](int k = 1) -> const std::string& {
      if (i + k >= args.size()) throw UsageError{a + ": value missing"};
      return args[i + k];
    };
    auto num = [&](int k = 1) { return number<long>(value(k), a.c_str()); };
    auto u64 = [&](int k = 1) { return number<std::uint64_t>(value(k), a.c_str()); };
    // Fetched again for each option, because --next adds to the vector and may move the sections
    // in memory.
    Section& s = st.sections.back();
    std::size_t used = 1;  // values taken after the option
    if (a == "--help" || a == "-h") {
      std::fputs(kHelp, stdout);
      std::exit(0);
    } else if (a == "--port") {
      st.port = number<int>(value(), "--port");
    } else if (a == "--rate") {
      st.rate = num();
      // Of --rate and --fast, the one given last wins.
      st.fast = false;
      // serve divides by the rate to pace the audio, so zero cannot be let through.
      if (st.rate <= 0) throw UsageError{"--rate must be positive"};
    } else if (a == "--fast") {
      st.fast = true;
      used = 0;
    } else if (a == "--byte-every") {
      st.byteEvery = num();
      if (st.byteEvery <= 0) throw UsageError{"--byte-every must be positive"};
    } else if (a == "--timeout") {
      st.timeout = num();
    } else if (a == "--connections") {
      st.connections = num();
    } else if (a == "--total") {
      st.total = u64();
    } else if (a == "--requests") {
      st.requests = value();
    } else if (a == "--ipv6") {
      st.ipv6 = true;
      used = 0;
    } else if (a == "--tls-cert") {
      st.tlsCert = value();
    } else if (a == "--tls-key") {
      st.tlsKey = value();
    } else if (a == "--tls-groups") {
      st.tlsGroups = value();
    } else if (a == "--audio-file") {
      std::ifstream in(value(), std::ios::binary);
      if (!in) throw UsageError{"--audio-file: cannot read " + value()};
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (bytes.empty()) throw UsageError{"--audio-file: empty file " + value()};
      // Repeated options grow one string; audioAt later knows nothing of where one file ends and
      // the next begins.
      st.audioFiles += bytes;
    } else if (a == "--document") {
      s.document = unescape(value());
      // A --status given after --document replaces this line, and the document is still sent as
      // the body.
      s.status = "HTTP/1.0 200 OK";
    } else if (a == "--file") {
      s.file = u64();
    } else if (a == "--ranges") {
      s.ranges = true;
      used = 0;
    } else if (a == "--stall-in-handshake") {
      s.stallInHandshake = num();
    } else if (a == "--garbage-after") {
      s.garbageAfter = u64();
    } else if (a == "--next") {
      // Later per-connection options land in this new section. Global options go to `st` and are
      // not affected.
      st.sections.emplace_back();
      used = 0;
    } else if (a == "--status") {
      s.status = value();
    } else if (a == "--http") {
      s.status = "HTTP/1.0 200 OK";
      used = 0;
    } else if (a == "--redirect") {
      // The code goes into the line as typed. serve later reads it back with statusCode, like that
      // of any other status line.
      s.status = "HTTP/1.0 " + value(1) + " " + redirectReason(value(1));
      s.location = unescape(value(2));
      used = 2;
    } else if (a == "--location") {
      s.location = unescape(value());
    } else if (a == "--body") {
      s.body = unescape(value());
    } else if (a == "--name") {
      s.name = value();
    } else if (a == "--content-type") {
      s.contentType = value();
    } else if (a == "--br") {
      s.bitrate = value();
    } else if (a == "--metaint") {
      s.metaint = num();
    } else if (a == "--metaint-header") {
      s.metaintHeader = value();
    } else if (a == "--no-metaint") {
      s.noMetaint = true;
      used = 0;
    } else if (a == "--chunked") {
      s.chunked = number<std::size_t>(value(), "--chunked");
      if (s.chunked == 0) throw UsageError{"--chunked must be 1 or more"};
    } else if (a == "--endless-cr") {
      s.endlessCr = true;
      used = 0;
    } else if (a == "--header") {
      s.headers.push_back(unescape(value()));
    } else if (a == "--filler-headers") {
      s.fillerHeaders = num();
    } else if (a == "--long-header") {
      s.longHeader = num();
    } else if (a == "--bare-lf") {
      s.bareLf = true;
      used = 0;
    } else if (a == "--offset") {
      s.offset = u64();
    } else if (a == "--bytes") {
      s.bytes = u64();
    } else if (a == "--title") {
      // Rebuilt as a script line, so that count, escapes and block size go through the same checks
      // as a line in a script file.
      s.script.push_back(parseScriptLine(value(1) + " title " + value(2)));
      used = 2;
    } else if (a == "--meta") {
      s.script.push_back(parseScriptLine(value()));
    } else if (a == "--script") {
      std::ifstream in(value());
      if (!in) throw UsageError{"--script: cannot read " + value()};
      addScript(s, in);
    } else if (a == "--script-end") {
      const std::string& m = value();
      if (m == "repeat") s.scriptEnd = ScriptEnd::Repeat;
      else if (m == "empty") s.scriptEnd = ScriptEnd::Empty;
      else if (m == "close") s.scriptEnd = ScriptEnd::Close;
      else throw UsageError{"--script-end: repeat, empty or close"};
    } else if (a == "--stall-before-status") {
      s.stallBeforeStatus = num();
    } else if (a == "--stall-in-status") {
      s.stallInStatus = num();
    } else if (a == "--stall-in-headers") {
      s.stallInHeaders = num();
    } else if (a == "--stall-after") {
      s.stallAfter = u64(1);
      s.stallAfterSeconds = num(2);
      used = 2;
    } else if (a == "--close-in-block") {
      s.closeInBlock = num(1);
      s.closeInBlockBytes = num(2);
      used = 2;
    } else {
      throw UsageError{"unknown option " + a + " (see --help)"};
    }
    // Skips the values taken; the loop's own ++i steps over the option itself. An option without a
    // value must set `used` to 0, or the option after it would be skipped.
    i += used;
  }
  if (st.tlsCert.empty() != st.tlsKey.empty()) throw UsageError{"--tls-cert and --tls-key go together"};
  for (Section& s : st.sections) {
    // Also reached when a --script file held nothing but comments. Filling the script here, once
    // all options are read, keeps the default titles from being mixed with given ones.
    if (s.script.empty()) {
      std::istringstream in(kDefaultScript);
      addScript(s, in);
    }
  }
  return st;
}

// ---- serving one connection

// A socket descriptor, closed once.
class Socket {
 public:
  // Takes over the descriptor. A negative one, from a failed socket call, is accepted and not
  // closed.
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() { if (fd_ >= 0) ::close(fd_); }
  // A copy would close the same number twice, and by the second time another thread may have been
  // given that number for its own connection.
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Zero and negative values mean no wait, so the stall options can be passed in without a test.
void sleepFor(long seconds) {
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

// Deleters through which unique_ptr frees the OpenSSL handles.
struct FreeSsl {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
struct FreeCtx {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

// One client: its blocking socket, and its TLS session on an https station.
class Peer {
 public:
  // Borrows the descriptor; the Socket in serveConnection owns and closes it.
  explicit Peer(int fd) : fd_(fd) {}
  int fd() const { return fd_; }

  // The server side of the handshake; false (with OpenSSL's reason on stderr) on failure.
  bool accept(SSL_CTX* ctx) {
    ssl_.reset(SSL_new(ctx));
    if (!ssl_ || SSL_set_fd(ssl_.get(), fd_) != 1 || SSL_accept(ssl_.get()) != 1) {
      // Read before anything else calls OpenSSL, as it takes the oldest entry from this thread's
      // error queue. The queue can be empty, for example when the client simply hangs up, and the
      // message then says "closed".
      const unsigned long e = ERR_get_error();
      const char* why = e != 0 ? ERR_reason_error_string(e) : nullptr;
      std::fprintf(stderr, "tunro-station: TLS handshake failed: %s\n", why != nullptr ? why : "closed");
      ERR_clear_error();
      // Without a session, shutdownTls later sends no close alert on a handshake that never
      // completed.
      ssl_.reset();
      return false;
    }
    return true;
  }

  // The key exchange group of the handshake, as "TLS group NAME"; empty without TLS.
  std::string group() const {
    if (!ssl_) return "";
    const char* name = SSL_group_to_name(ssl_.get(), SSL_get_negotiated_group(ssl_.get()));
    return std::string("TLS group ") + (name != nullptr ? name : "unknown") + ", ";
  }

  // Sends all of `data`; false when the client has gone (or stopped reading for 30 s).
  bool sendAll(std::string_view data) {
    while (!data.empty()) {
      ssize_t n;
      if (ssl_) {
        std::size_t written = 0;
        // Brought to the same form as send(): the number of bytes written, or -1. The one check
        // below then covers both kinds of connection.
        n = SSL_write_ex(ssl_.get(), data.data(), data.size(), &written) == 1 ? static_cast<ssize_t>(written) : -1;
        // Leftover entries in the thread's error queue could be taken for the cause of a later
        // OpenSSL call's failure.
        if (n < 0) ERR_clear_error();
      } else {
        n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
      }
      // The 30 seconds come from the SO_SNDTIMEO that serveConnection sets on the socket; a send
      // blocked that long with nothing written fails and ends up here.
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Bytes straight onto the socket, under any TLS session (a broken record, for tests).
  void sendRaw(std::string_view data) {
    // Goes around the session even when there is one, so a TLS client receives bytes that do not
    // form a record. Errors just end the sending, since the caller closes next anyway.
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Waits at most `ms` for bytes (those TLS holds already decrypted count).
  bool waitReadable(int ms) {
    // One TLS record can hold more than the caller's buffer. With a 1500-byte request in one
    // record, the first 1024-byte read leaves 476 bytes inside the session; the socket itself
    // shows nothing to read, and poll alone would wait out its time.
    if (ssl_ && SSL_pending(ssl_.get()) > 0) return true;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }

  ssize_t recv(char* buf, std::size_t size) {
    if (ssl_) {
      std::size_t got = 0;
      if (SSL_read_ex(ssl_.get(), buf, size, &got) == 1) return static_cast<ssize_t>(got);
      ERR_clear_error();
      // The end of the session and an error look the same here, where a plain socket gives 0 for
      // an orderly close. readRequest treats both as "no request".
      return -1;
    }
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, size, 0);
      if (n >= 0 || errno != EINTR) return n;
    }
  }

  // The close alert of a TLS session (one try; the client may be gone already).
  void shutdownTls() {
    // Sends our close alert without waiting for the client's answer; closeCleanly does the waiting
    // on the socket below.
    if (ssl_) SSL_shutdown(ssl_.get());
    ERR_clear_error();
  }

 private:
  int fd_;
  std::unique_ptr<SSL, FreeSsl> ssl_;
};

// Reads the request up to and including its empty line (CR LF or bare LF); none when
// the client closes first, sends more than 16 KiB or is silent for 10 s.
std::optional<std::string> readRequest(Peer& peer) {
  std::string req;
  char buf[1024];
  while (req.size() < 16384) {
    // The whole text is searched after each read, because the line ends that close the request may
    // arrive split over two reads. The leading LF belongs to the last header line, so CR LF CR LF
    // is found by the second pattern.
    for (const char* end : {"\n\n", "\n\r\n"}) {
      auto at = req.find(end);
      // Anything received after the empty line is dropped here.
      if (at != std::string::npos) return req.substr(0, at + std::strlen(end));
    }
    // The 10 seconds apply to each wait, not to the request as a whole.
    if (!peer.waitReadable(10000)) return std::nullopt;
    ssize_t n = peer.recv(buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    req.append(buf, static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters: tolower is undefined for negative values, which bytes above 0x7F give where
  // char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  // CR counts as blank at the end, since getline splits at LF and leaves the CR of a CR LF line in
  // place.
  return s;
}

// True when a request line "Icy-MetaData: 1" (any case, any spaces) asks for metadata.
bool wantsMetadata(std::string_view request) {
  std::istringstream in{std::string(request)};
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string_view l(line);
    // "icy-metadata:1" and "ICY-MetaData : 1" with CR at the end both match, but a value such as
    // "01" or "1;x" does not. The GET line goes through the same test and fails on its name.
    if (lower(trim(l.substr(0, colon))) == "icy-metadata" && trim(l.substr(colon + 1)) == "1") return true;
  }
  return false;
}

// The first byte of a request line "Range: bytes=S-" (any case, any spaces); none when
// the request has no such line.
std::optional<std::uint64_t> rangeStart(std::string_view request) {
  std::istringstream in{std::string(request)};
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string_view l(line);
    if (lower(trim(l.substr(0, colon))) != "range") continue;
    std::string_view value = trim(l.substr(colon + 1));
    // The unit is compared as written, in lower case. The first Range line decides, whatever comes
    // after it.
    if (value.substr(0, 6) != "bytes=") return std::nullopt;
    value.remove_prefix(6);
    std::uint64_t start = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), start);
    // The number must be followed by a dash: "bytes=100-" and "bytes=100-199" both give 100, the
    // end of the range being ignored. "bytes=-500" has no digits before the dash and gives none,
    // which serve answers with the whole file.
    if (ec != std::errc() || end == value.data() + value.size() || *end != '-') return std::nullopt;
    return start;
  }
  return std::nullopt;
}

// The number between the first and the second space of a status line; 0 when none.
int statusCode(std::string_view status) {
  auto sp = status.find(' ');
  // A line without a space has no code; 0 then leads serve to the answer without audio.
  if (sp == std::string_view::npos) return 0;
  std::string_view rest = status.substr(sp + 1);
  int code = 0;
  // Stops at the first character that is no digit, so "ICY 200 OK" gives 200. When there are no
  // digits, `code` keeps its 0.
  std::from_chars(rest.data(), rest.data() + rest.size(), code);
  return code;
}

// The header lines of the answer, each with its line end; `fileStart` is the first byte
// of a file answer.
std::vector<std::string> headerLines(const Section& s, bool metadata, int code, std::uint64_t fileStart) {
  const std::string eol = s.bareLf ? "\n" : "\r\n";
  // One string per line, in sending order, so that serve can pause between two of them for
  // --stall-in-headers.
  std::vector<std::string> lines;
  for (long i = 1; i <= s.fillerHeaders; ++i) {
    lines.push_back("X-Filler-" + std::to_string(i) + ": " + std::to_string(i) + eol);
  }
  if (s.longHeader > 0) lines.push_back("X-Long: " + std::string(static_cast<std::size_t>(s.longHeader), 'x') + eol);
  // Tested first, so a document has its own length and type whatever the status code is.
  if (s.document) {
    lines.push_back("Content-Type: " + s.contentType + eol);
    lines.push_back("Content-Length: " + std::to_string(s.document->size()) + eol);
  } else if (s.file && (code == 200 || code == 206)) {
    lines.push_back("Content-Type: " + s.contentType + eol);
    // A chunked file has the length of its chunks, ended by the last one.
    if (s.chunked > 0)
      lines.push_back("Transfer-Encoding: chunked" + eol);
    else
      lines.push_back("Content-Length: " + std::to_string(*s.file - fileStart) + eol);
    // Sent with the plain 200 answer as well, so a client learns that it may ask for a range
    // later.
    if (s.ranges) lines.push_back("Accept-Ranges: bytes" + eol);
    if (code == 206)
      lines.push_back("Content-Range: bytes " + std::to_string(fileStart) + "-" + std::to_string(*s.file - 1) + "/" +
                      std::to_string(*s.file) + eol);
  } else if (code == 200) {
    lines.push_back("icy-name: " + s.name + eol);
    lines.push_back("content-type: " + s.contentType + eol);
    lines.push_back("icy-br: " + s.bitrate + eol);
    // The value goes out even when it is 0 or less; serve then sends no blocks.
    if (metadata && !s.noMetaint)
      lines.push_back("icy-metaint: " + s.metaintHeader.value_or(std::to_string(s.metaint)) + eol);
    if (s.chunked > 0) lines.push_back("Transfer-Encoding: chunked" + eol);
  } else {
    // Any other code, including the 416 of a file answer, comes with the short HTML body that
    // serve sends.
    lines.push_back("Content-Type: text/html" + eol);
  }
  if (!s.location.empty()) lines.push_back("Location: " + s.location + eol);
  for (const auto& h : s.headers) lines.push_back(h + eol);
  // The empty line that ends the headers. It counts as a line when serve looks for the middle of
  // the list.
  lines.push_back(eol);
  return lines;
}

// The wire form of a block: the length byte, then 16 * length bytes.
std::string blockBytes(const Block& b) {
  // Lengths above 127 may become negative as a char but keep their bits: 200 goes out as the byte
  // 0xC8.
  std::string out(1, static_cast<char>(b.length));
  std::string text = b.text;
  // Pads and cuts in one step: 17 bytes of text with length 2 grow to 32, with length 1 they
  // shrink to 16, and length 0 leaves just the length byte.
  text.resize(16 * static_cast<std::size_t>(b.length), '\0');
  return out + text;
}

// The block of the next metadata boundary, advancing the script position; none when
// the script has ended and the connection is to close.
std::optional<Block> nextBlock(const Section& s, std::size_t& entry, long& inEntry) {
  // `entry` and `inEntry` belong to the one connection, so each listener goes through the script
  // at its own pace. The end is noticed at the boundary after the last block, so a script that
  // closes still gets one more stretch of audio first.
  if (entry >= s.script.size()) {
    if (s.scriptEnd == ScriptEnd::Close) return std::nullopt;
    // The position is left past the end, so each later boundary gives an empty block too.
    if (s.scriptEnd == ScriptEnd::Empty) return Block{};
    entry = 0;
  }
  Block b = s.script[entry].block;
  // With a count of 12, the twelfth call brings inEntry to 12 and moves on to the next entry,
  // starting from 0 again.
  if (++inEntry >= s.script[entry].count) {
    ++entry;
    inEntry = 0;
  }
  return b;
}

// The `n` audio bytes at stream offset `offset`: the MP3 frames, or the audio files in a loop.
std::string audioAt(const Settings& st, std::uint64_t offset, std::size_t n) {
  if (st.audioFiles.empty()) return stationAudio(offset, n);
  std::string out;
  out.reserve(n);
  const std::uint64_t size = st.audioFiles.size();
  while (out.size() < n) {
    // Wraps at the end of the files: with 10 bytes in all, offset 7 and n 8, the first turn takes
    // 3 bytes from position 7 and the second 5 from position 0. The size cannot be 0 here, as that
    // case has returned above.
    const std::size_t at = static_cast<std::size_t>((offset + out.size()) % size);
    out.append(st.audioFiles, at, std::min<std::size_t>(n - out.size(), static_cast<std::size_t>(size) - at));
  }
  return out;
}

// What the connections served at once share: the live position of the stream, the
// audio bytes sent in all, and the output lines.
class Shared {
 public:
  explicit Shared(std::optional<std::uint64_t> total) : total_(total) {}

  // Connection `number` begins its audio, at `offset` when given: where it starts. The
  // newest connection that has begun moves the live position from then on.
  std::uint64_t begin(long number, std::optional<std::uint64_t> offset) {
    // One mutex guards all the state and the output. It is not recursive, so these methods must
    // not call one another.
    const std::lock_guard<std::mutex> lock(mutex_);
    const std::uint64_t start = offset.value_or(position_);
    // Connection 2 may finish its request before connection 1. When 1 then begins, it still gets a
    // start offset but does not take the live position away from 2.
    if (number >= owner_) {
      owner_ = number;
      position_ = start;
    }
    return start;
  }
  // Connection `number` has sent its audio up to stream offset `end`.
  void advance(long number, std::uint64_t end) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // An older listener goes on being served, but its progress no longer counts once a newer one
    // has begun.
    if (number == owner_) position_ = end;
  }

  // The audio bytes that --total still allows (all of them without it).
  std::uint64_t totalLeft() {
    const std::lock_guard<std::mutex> lock(mutex_);
    // The inner min keeps the unsigned subtraction from going below zero.
    return total_ ? *total_ - std::min(*total_, sent_) : UINT64_MAX;
  }
  // Takes up to `n` bytes of what --total allows: how many may be sent.
  std::uint64_t claim(std::uint64_t n) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (total_) n = std::min(n, *total_ - std::min(*total_, sent_));
    // Counted before the bytes are sent, so that two threads cannot both take the last ones. A
    // claim that is not sent must be handed back with unclaim.
    sent_ += n;
    return n;
  }
  // Gives back bytes claimed but not sent.
  void unclaim(std::uint64_t n) {
    const std::lock_guard<std::mutex> lock(mutex_);
    sent_ -= n;
  }
  bool totalReached() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return total_ && sent_ >= *total_;
  }

  // One whole line on `out` (stdout or stderr), never mixed with another thread's.
  void line(std::FILE* out, const std::string& text) {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::fputs(text.c_str(), out);
    // stdout is buffered in blocks when it is a pipe; a program waiting for a CONNECTED or SERVED
    // line would otherwise not see it in time.
    std::fflush(out);
  }
  // Appends a request to the --requests file.
  void keepRequest(const std::string& path, const std::string& request) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Opened, written and closed under the lock, so requests of different connections do not run
    // into one another.
    std::ofstream(path, std::ios::binary | std::ios::app) << request;
  }

 private:
  std::mutex mutex_;
  std::uint64_t position_ = 0;  // where the next connection's audio starts
  // Connection numbers start at 1, so with 0 here the first connection to begin takes over the
  // position.
  long owner_ = 0;              // the connection that moves it
  std::optional<std::uint64_t> total_;
  std::uint64_t sent_ = 0;
};

// Serves connection `number` after its request; returns the line that describes it.
std::string serve(Peer& peer, const Section& s, const Settings& st, Shared& shared, long number,
                  const std::string& request) {
  // Read from the request, not the section: a client that did not ask for metadata gets neither
  // the header nor the blocks.
  const bool metadata = wantsMetadata(request);
  std::string statusText = s.status;
  std::uint64_t fileStart = 0;
  if (s.file) {
    // A range from byte 0 is the whole file, answered as such.
    const std::uint64_t asked = s.ranges ? rangeStart(request).value_or(0) : 0;
    // A file answer sets its own status line and so overrides --status, --http and --redirect.
    statusText = "HTTP/1.0 200 OK";
    if (asked > 0 && asked >= *s.file) {
      // For a file of 1000 bytes, offset 999 is the last that can be served and 1000 already gets
      // this answer.
      statusText = "HTTP/1.0 416 Range Not Satisfiable";
    } else if (asked > 0) {
      statusText = "HTTP/1.0 206 Partial Content";
      // Left at 0 for the 416 answer, which sends no audio.
      fileStart = asked;
    }
  }
  const int code = statusCode(statusText);
  const std::string eol = s.bareLf ? "\n" : "\r\n";
  std::string what = statusText;

  sleepFor(s.stallBeforeStatus);
  // Nothing else of the section is used: the loop runs until a send fails, so the connection ends
  // when the client goes or stops reading.
  if (s.endlessCr) {
    const std::string crs(4096, '\r');
    std::uint64_t sent = 0;
    while (peer.sendAll(crs)) sent += crs.size();
    return "endless CR status, client gone after at least " + std::to_string(sent) + " bytes";
  }
  std::string status = statusText + eol;
  if (s.stallInStatus > 0) {
    // "ICY 200 OK" is 10 characters, so "ICY 2" goes out first and, after the wait, "00 OK" with
    // the line end.
    std::size_t half = statusText.size() / 2;
    if (!peer.sendAll(std::string_view(status).substr(0, half))) return what + ", client gone";
    sleepFor(s.stallInStatus);
    status.erase(0, half);
  }
  if (!peer.sendAll(status)) return what + ", client gone";

  std::vector<std::string> lines = headerLines(s, metadata, code, fileStart);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // With 6 lines, the first 3 are sent before the wait.
    if (s.stallInHeaders > 0 && i == lines.size() / 2) sleepFor(s.stallInHeaders);
    if (!peer.sendAll(lines[i])) return what + ", client gone in the headers";
  }

  if (s.document) {
    // Sent as it is even with --chunked, matching the Content-Length in its headers.
    peer.sendAll(*s.document);
    return what + ", document of " + std::to_string(s.document->size()) + " bytes";
  }
  if (code != 200 && !(s.file && code == 206)) {
    std::string body = s.body.value_or(s.location.empty()
                                           ? "<html><body>" + statusText + "</body></html>\n"
                                           : "<html><body>Moved to " + s.location + "</body></html>\n");
    peer.sendAll(body);
    return what + ", body of " + std::to_string(body.size()) + " bytes";
  }

  // A file's bytes are the audio from offset 0, wherever the stream is.
  const std::uint64_t start = s.file ? fileStart : shared.begin(number, s.offset);
  // 0 means no blocks, for whatever reason. From here on this is the one value tested.
  const long metaint = metadata && !s.noMetaint && !s.file && s.metaint > 0 ? s.metaint : 0;
  // The body, in chunks of the transfer coding when asked for.
  const auto sendBody = [&](std::string_view data) {
    // `s.chunked` limits each transfer chunk without regard to what is inside, so one call can
    // give several chunks.
    if (s.chunked == 0) return peer.sendAll(data);
    while (!data.empty()) {
      const std::size_t n = std::min(data.size(), s.chunked);
      char size[32];
      // The size line is in hexadecimal: a chunk of 800 bytes starts with "320". The CR LF after
      // the data is not counted in it.
      std::snprintf(size, sizeof size, "%zx\r\n", n);
      if (!peer.sendAll(size) || !peer.sendAll(data.substr(0, n)) || !peer.sendAll("\r\n")) return false;
      data.remove_prefix(n);
    }
    return true;
  };
  std::uint64_t sent = 0;
  long blocks = 0;
  std::size_t entry = 0;
  long inEntry = 0;
  std::string end = "done";
  // A twentieth of a second of audio: 128000 / 8 / 20 = 800 bytes. At very low rates the division
  // gives 0, and the max keeps the loop moving by at least one byte.
  const std::size_t chunk = st.fast ? 16384 : std::max<std::size_t>(1, static_cast<std::size_t>(st.rate / 8 / 20));
  auto paceStart = std::chrono::steady_clock::now();
  std::uint64_t paceBase = 0;

  for (;;) {
    // Worked out anew on each turn, as what is left of --total shrinks while other connections
    // send.
    std::uint64_t limit = s.bytes.value_or(UINT64_MAX);
    if (s.file) limit = std::min(limit, *s.file - fileStart);
    if (st.total) limit = std::min(limit, sent + shared.totalLeft());
    // Checked ahead of the faults below, so a fault set at exactly the last byte does not happen.
    if (sent >= limit) break;
    if (s.garbageAfter && sent == *s.garbageAfter) {
      peer.sendRaw(std::string(64, '\x55'));
      end = "garbage after " + std::to_string(sent) + " bytes";
      break;
    }
    if (s.stallAfter && sent == *s.stallAfter) {
      // The pace starts afresh after the wait. Otherwise the audio missed during it would be
      // overdue and go out in one burst.
      sleepFor(s.stallAfterSeconds);
      paceStart = std::chrono::steady_clock::now();
      paceBase = sent;
    }
    std::uint64_t n = std::min<std::uint64_t>(chunk, limit - sent);
    // Stops at the next metadata boundary: with metaint 1000 and 800 bytes sent, n becomes 200.
    // The two lines after this do the same for the fault offsets, which are compared for equality
    // above and would be stepped over by a longer piece.
    if (metaint > 0) n = std::min<std::uint64_t>(n, metaint - sent % metaint);
    if (s.stallAfter && sent < *s.stallAfter) n = std::min<std::uint64_t>(n, *s.stallAfter - sent);
    if (s.garbageAfter && sent < *s.garbageAfter) n = std::min<std::uint64_t>(n, *s.garbageAfter - sent);
    if (st.byteEvery > 0) {
      // Set after the cuts above, each of which leaves at least 1, so a single byte cannot cross a
      // boundary.
      n = 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(st.byteEvery));
    } else if (!st.fast) {
      // Real time: never run ahead of rate/8 bytes per second since the pace started.
      auto due = paceStart + std::chrono::microseconds((sent - paceBase) * 8'000'000 / st.rate);
      // The due time follows from the total sent, not from the last piece, so small delays do not
      // add up. At 128000 bit/s, 16000 bytes are due 1,000,000 microseconds after the start; the
      // first piece goes at once.
      std::this_thread::sleep_until(due);
    }
    // Another connection may have taken the rest of --total meanwhile.
    n = shared.claim(n);
    if (n == 0) break;
    // `start + sent` is the offset in the stream. Metadata bytes and chunk framing are left out of
    // `sent`, or the audio would skip.
    if (!sendBody(audioAt(st, start + sent, static_cast<std::size_t>(n)))) {
      shared.unclaim(n);
      end = "client gone";
      break;
    }
    sent += n;
    // Has no effect for a file answer: it never became the owner, since begin was not called for
    // it.
    shared.advance(number, start + sent);
    // No block follows the final audio byte, even when the limit falls on a boundary.
    if (metaint == 0 || sent % metaint != 0 || sent >= limit) continue;

    std::optional<Block> block = nextBlock(s, entry, inEntry);
    if (!block) {
      end = "end of the script";
      break;
    }
    std::string wire = blockBytes(*block);
    ++blocks;
    // `blocks` is already 1 for the first block, so the default 0 matches none.
    if (blocks == s.closeInBlock) {
      // The extra 1 is the length byte. A count beyond the end of the block just sends the whole
      // block before the close.
      sendBody(wire.substr(0, 1 + static_cast<std::size_t>(s.closeInBlockBytes)));
      end = "closed inside block " + std::to_string(blocks);
      break;
    }
    if (!sendBody(wire)) {
      end = "client gone";
      break;
    }
  }
  // The last chunk marks a complete body, so it is sent when a limit was reached. After a fault or
  // the end of the script the body is left visibly unfinished.
  if (s.chunked > 0 && end == "done") peer.sendAll("0\r\n\r\n");
  char range[96];
  // The second offset is the first one not sent, so a reconnect that goes on from there shows it
  // as its start.
  std::snprintf(range, sizeof range, ", audio [%llu, %llu), ", static_cast<unsigned long long>(start),
                static_cast<unsigned long long>(start + sent));
  return what + (metaint > 0 ? ", metaint " + std::to_string(metaint) : std::string(", no metadata")) + range +
         std::to_string(blocks) + " blocks, " + end;
}

// A clean close: our side first, then give the client a moment to read and close,
// so that no unread byte turns the close into a reset that loses data in flight.
void closeCleanly(Peer& peer) {
  const int fd = peer.fd();
  // The alert has to go first, as nothing can be written once the sending side is shut.
  peer.shutdownTls();
  ::shutdown(fd, SHUT_WR);
  char buf[512];
  // At most 50 waits of 100 ms, about 5 seconds for a client that stays silent. What it still
  // sends is read and thrown away, undecrypted under TLS, until it closes.
  for (int i = 0; i < 50; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) < 0 && errno != EINTR) return;
    if (p.revents != 0 && ::recv(fd, buf, sizeof buf, 0) <= 0) return;
  }
}

// Serves connection `number` on `fd` (which it closes), from the TLS handshake (with
// `tls`) to the clean close, and prints its SERVED line and its line on stderr.
void serveConnection(int fd, long number, const Settings& st, SSL_CTX* tls, Shared& shared) {
  // Declared before the Peer, so the TLS session is destroyed first and the descriptor is closed
  // last.
  Socket client(fd);
  const auto accepted = std::chrono::steady_clock::now();
  timeval sendLimit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
  // Numbers start at 1. With two sections, connection 1 gets index 0 and connections 2, 3 and on
  // get index 1.
  const Section& s = st.sections[std::min<std::size_t>(static_cast<std::size_t>(number), st.sections.size()) - 1];
  Peer peer(fd);
  std::optional<std::string> request;
  std::string line;
  if (tls != nullptr) {
    // Before the receive limit and the handshake, so the client sees an accepted connection that
    // stays silent.
    sleepFor(s.stallInHandshake);
    // A client that never finishes its handshake is not waited for forever.
    timeval receiveLimit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &receiveLimit, sizeof receiveLimit);
    if (!peer.accept(tls)) line = "TLS handshake failed";
  }
  // An empty `line` means that nothing has gone wrong so far; the handshake failure above fills
  // it.
  if (line.empty()) request = readRequest(peer);
  if (!line.empty()) {
    // the handshake failed: nothing was asked
  } else if (!request) {
    line = "no complete request";
  } else {
    if (!st.requests.empty()) shared.keepRequest(st.requests, *request);
    line = peer.group() + serve(peer, s, st, shared, number, *request);
  }
  closeCleanly(peer);
  char served[64];
  // Taken after closeCleanly, so the time includes the wait for the client to close.
  std::snprintf(served, sizeof served, "SERVED %ld %.3f\n", number,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - accepted).count());
  shared.line(stdout, served);
  shared.line(stderr, "tunro-station: connection " + std::to_string(number) + ": " + line + "\n");
}

extern "C" void onTimeout(int) {
  // Restricted to write and _exit, which may be called from a signal handler. printf or exit could
  // block on a lock held by the interrupted thread.
  const char msg[] = "tunro-station: time limit reached\n";
  ssize_t ignored = ::write(2, msg, sizeof msg - 1);
  (void)ignored;
  _exit(2);
}

int run(const Settings& st) {
  // A write to a connection the client has closed then fails with an error instead of killing the
  // process. Plain sends pass MSG_NOSIGNAL, but the writes made inside OpenSSL do not go through
  // them.
  signal(SIGPIPE, SIG_IGN);
  if (st.timeout > 0) {
    signal(SIGALRM, onTimeout);
    alarm(static_cast<unsigned>(st.timeout));
  }
  std::unique_ptr<SSL_CTX, FreeCtx> tls;
  if (!st.tlsCert.empty()) {
    tls.reset(SSL_CTX_new(TLS_server_method()));
    if (!tls || SSL_CTX_use_certificate_chain_file(tls.get(), st.tlsCert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls.get(), st.tlsKey.c_str(), SSL_FILETYPE_PEM) != 1) {
      std::fprintf(stderr, "tunro-station: cannot load %s and %s\n", st.tlsCert.c_str(), st.tlsKey.c_str());
      return 1;
    }
    // An empty list leaves OpenSSL's own choice of groups in place.
    if (!st.tlsGroups.empty() && SSL_CTX_set1_groups_list(tls.get(), st.tlsGroups.c_str()) != 1) {
      std::fprintf(stderr, "tunro-station: bad --tls-groups %s\n", st.tlsGroups.c_str());
      return 1;
    }
  }
  const int family = st.ipv6 ? AF_INET6 : AF_INET;
  Socket listener(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Lets the station take the same port again shortly after a run, while old connections are still
  // in TIME_WAIT.
  int yes = 1;
  ::setsockopt(listener.fd(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_storage addr{};
  socklen_t len;
  if (st.ipv6) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
    a6->sin6_family = AF_INET6;
    a6->sin6_addr = in6addr_loopback;
    a6->sin6_port = htons(static_cast<std::uint16_t>(st.port));
    len = sizeof *a6;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
    a4->sin_family = AF_INET;
    a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a4->sin_port = htons(static_cast<std::uint16_t>(st.port));
    // bind needs the size of the family's own address type, not of the storage. getsockname below
    // reads the same variable as its room and writes the size back.
    len = sizeof *a4;
  }
  const char* where = st.ipv6 ? "[::1]" : "127.0.0.1";
  if (listener.fd() < 0 || ::bind(listener.fd(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listener.fd(), 16) != 0 ||
      ::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::fprintf(stderr, "tunro-station: cannot listen on %s: %s\n", where, std::strerror(errno));
    return 1;
  }
  // Read back from the socket, since with port 0 the system has picked one.
  const int port = ntohs(st.ipv6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                 : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  std::printf("PORT %d\n", port);
  // Whoever started the station may be waiting for this line to learn the port. It is printed
  // after listen, so a client can connect as soon as it is seen.
  std::fflush(stdout);
  std::fprintf(stderr, "tunro-station: listening on %s://%s:%d/ (any mount point)\n", tls ? "https" : "http",
               where, port);

  Shared shared(st.total);
  // Each connection in a thread of its own; finished ones are joined as the loop goes.
  struct Worker {
    std::thread thread;
    // Shared by the thread and this list. Workers move when the vector grows or one is erased,
    // while the flag must stay where the thread writes it.
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers;
  int status = 0;
  for (long accepted = 0;;) {
    for (auto w = workers.begin(); w != workers.end();) {
      // Joining a thread that is still serving would hold up new connections; once the flag is set
      // the join returns almost at once.
      if (!*w->done) {
        ++w;
        continue;
      }
      w->thread.join();
      // erase gives the worker after the removed one, so the loop must not step forward in this
      // case.
      w = workers.erase(w);
    }
    if ((st.connections != 0 && accepted >= st.connections) || shared.totalReached()) break;
    // A short wait, so that the limits above are looked at while no one connects.
    pollfd p{listener.fd(), POLLIN, 0};
    const int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno != EINTR) {
      std::perror("tunro-station: poll");
      status = 1;
      break;
    }
    // A timeout or an interrupted wait; either way the finished threads and the limits are looked
    // at again.
    if (ready <= 0) continue;
    const int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // The client can be gone again between poll and accept; that is no reason to stop the
      // station.
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      std::perror("tunro-station: accept");
      status = 1;
      break;
    }
    ++accepted;
    // Printed before the thread starts, so it comes ahead of the SERVED line of the same
    // connection.
    shared.line(stdout, "CONNECTED " + std::to_string(accepted) + "\n");
    auto done = std::make_shared<std::atomic<bool>>(false);
    // `fd`, `accepted` and `done` are copied, since the loop changes or leaves them. The rest is
    // held by reference, which works because run joins all threads before those objects go away.
    workers.push_back({std::thread([fd, accepted, &st, &tls, &shared, done] {
                         serveConnection(fd, accepted, st, tls.get(), shared);
                         *done = true;
                       }),
                       done});
  }
  // Connections still being served run to their end first. With --total reached, their next turn
  // finds nothing left to send and stops.
  for (Worker& w : workers) w.thread.join();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(parseArgs(argc, argv));
  } catch (const UsageError& e) {
    // Bad options end here with status 1, before any socket is opened.
    std::fprintf(stderr, "tunro-station: %s\n", e.message.c_str());
    return 1;
  }
}
