/*
 * Checks how a stream is requested and how its answer is read, first with tables over functions
 * that need no connection, then over real sockets. The second half works on process-wide state:
 * server_socket, serversPool, poolPosition and tunroStats, which the Net fixture resets around
 * each test. Some tests play the server through a local socket pair, others start a StationProcess
 * and put its URL in the pool before calling reconnect. Stream bytes are compared with
 * stationAudio, which gives the expected audio for an offset, so one header byte too many or too
 * few shows up. Code that exits or handles signals runs in a child process.
 */
#include "stream/mynet.h"

#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "recording/stats.h"
#include "support/debug.h"
#include "support/tool.h"
#include "tests/support/pool_turn.h"
#include "tests/support/station_process.h"
#include "tests/support/terminal.h"
#include "tools/station_audio.h"

namespace {

using testsupport::StationProcess;

// ---- pure parts

TEST(GetHTTPCode, Table) {
  // The code is the number that directly follows the first space; everything else reads as 0. The
  // last two rows sit on the length limit: `ICY 200 ` is 8 characters, so 248 more make 256, still
  // accepted, and 249 make 257, refused.
  struct Case { std::string line; int code; };
  const Case cases[] = {
    {"ICY 200 OK", 200},
    {"HTTP/1.0 200 OK", 200},
    {"HTTP/1.1 302 Found", 302},
    {"HTTP/1.0 404 Not Found", 404},
    {"HTTP/1.0 200", 200},              // no second space: up to the end
    {"ICY 200OK", 200},                 // the leading number only
    {"ICY", 0},                         // no space
    {"ICY  200 OK", 0},                 // two spaces after the first word
    {"ICY OK 200", 0},
    {"", 0},
    {"ICY 200 " + std::string(248, 'x'), 200},   // 256 characters
    {"ICY 200 " + std::string(249, 'x'), 0},     // 257 characters
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 40));
    EXPECT_EQ(c.code, getHTTPCode(c.line));
  }
}

TEST(ReasonPhrase, Table) {
  // The reason is what follows the code, with outer spaces trimmed and control characters removed.
  // A line whose code cannot be read has no reason either, so the overlong line from the table
  // above gives an empty one.
  struct Case { std::string line; const char* reason; };
  const Case cases[] = {
    {"HTTP/1.0 404 Not Found", "Not Found"},
    {"ICY 401 Service Unavailable  ", "Service Unavailable"},
    {"HTTP/1.1 500 \x1b[2JInternal\xe2\x80\xae Error", "[2JInternal Error"},  // server text, cleaned
    {"HTTP/1.0 404", ""},
    {"HTTP/1.0 404 ", ""},
    {"ICY OK 200 x", ""},                                    // no code, no reason
    {"ICY 200 " + std::string(249, 'x'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 40));
    EXPECT_EQ(c.reason, reasonPhrase(c.line));
  }
}

// What the log says after "Unknown error code received: N": the reason phrase, the code
// as sent when it did not read as sent, the status line without a code, or that nothing
// came.
TEST(UnknownCodeNote, Table) {
  // `closed` matters when the line is empty: it separates a server that hung up from one that sent
  // an empty line. Notes begin with a space because they are appended straight after the number in
  // the log.
  struct Case { std::string line; bool closed; const char* note; };
  const Case cases[] = {
    {"HTTP/1.0 404 Not Found", false, " Not Found"},
    {"HTTP/1.0 404", false, ""},
    {"HTTP/1.0 99999999999 Big", false, " Big (sent: `99999999999')"},
    {"HTTP/1.0 -99999999999", false, " (sent: `-99999999999')"},
    {"HTTP/1.0 +404 Plus", false, " Plus (sent: `+404')"},
    {"garbage \x1b[2J", false, " (status line `garbage [2J')"},
    {"", true, " (the server closed the connection without an answer)"},
    {"", false, " (an empty status line)"},
  };
  // +404 reads as 404 but is still quoted, since the text sent differs from the number printed.
  // The eleven nines are quoted because the printed number is a clamped one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(c.note, unknownCodeNote(c.line, c.closed, "the server"));
  }
  // The last argument names the peer that hung up, so a failure of the proxy is not blamed on the
  // station.
  EXPECT_EQ(" (the proxy http://p:3128 closed the connection without an answer)",
            unknownCodeNote("", true, "the proxy http://p:3128"));
  // Cut on a whole character.
  EXPECT_EQ(std::string(63, 'a') + "...", quotedServerText(std::string(63, 'a') + "\xC3\xA9" + "bcd"));
  // Surrounding spaces do not count as a difference, so nothing is added.
  EXPECT_EQ("", sentAsNote(" 8192 ", 8192));
}

// Builds a server without going through parseURL; fields not set here, such as the scheme, keep
// their defaults.
ServSettings server(const std::string& host, int port, const std::string& mp) {
  ServSettings s;
  s.host = host;
  s.port = port;
  s.mp = mp;
  return s;
}

// Whole requests are compared, so header order and spacing are part of the contract. The Host line
// leaves out the port when it is the scheme's default, 80 for http and 443 for https. An IPv6 host
// gets brackets, and an empty mount point is asked for as `/`.
TEST(BuildRequest, ExactBytes) {
  const std::string longMount = "/" + std::string(1000, 'm');
  struct Case { ServSettings where; int metaFlag; std::string request; };
  const Case cases[] = {
    {server("radio.example", 80, "/live"), 1,
     "GET /live HTTP/1.0\r\nIcy-MetaData:1\r\nUser-Agent:Tunro/1.5\r\nHost: radio.example\r\n\r\n"},
    {server("127.0.0.1", 8000, "/"), 0,
     "GET / HTTP/1.0\r\nIcy-MetaData:0\r\nUser-Agent:Tunro/1.5\r\nHost: 127.0.0.1:8000\r\n\r\n"},
    {server("h", 80, ""), 1,
     "GET / HTTP/1.0\r\nIcy-MetaData:1\r\nUser-Agent:Tunro/1.5\r\nHost: h\r\n\r\n"},
    {server("h", 8080, longMount), 1,
     "GET " + longMount + " HTTP/1.0\r\nIcy-MetaData:1\r\nUser-Agent:Tunro/1.5\r\nHost: h:8080\r\n\r\n"},
    {server("::1", 8000, "/x"), 1,
     "GET /x HTTP/1.0\r\nIcy-MetaData:1\r\nUser-Agent:Tunro/1.5\r\nHost: [::1]:8000\r\n\r\n"},
    {*parseURL("https://secure.example/s"), 1,
     "GET /s HTTP/1.0\r\nIcy-MetaData:1\r\nUser-Agent:Tunro/1.5\r\nHost: secure.example\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 60));
    EXPECT_EQ(c.request, buildRequest(c.where, c.metaFlag));
  }
  EXPECT_EQ("GET / HTTP/1.0\r\nIcy-MetaData:1\r\nUser-Agent:VLC/3.0.18 LibVLC/3.0.18\r\nHost: h\r\n\r\n",
            buildRequest(server("h", 80, "/"), 1, "VLC/3.0.18 LibVLC/3.0.18"));
  // The range is open-ended: only the first wanted byte is named, and the server sends from there
  // to the end.
  EXPECT_EQ("GET /f.mp3 HTTP/1.0\r\nIcy-MetaData:1\r\nUser-Agent:Tunro/1.5\r\nHost: h\r\nRange: bytes=40000-\r\n\r\n",
            buildRequest(server("h", 80, "/f.mp3"), 1, "Tunro/1.5", nullptr, 40000));
  // If-Range only with a range, and only a value a request line can carry.
  EXPECT_EQ("GET /f.mp3 HTTP/1.0\r\nIcy-MetaData:1\r\nUser-Agent:Tunro/1.5\r\nHost: h\r\nRange: bytes=40000-\r\n"
            "If-Range: \"v1\"\r\n\r\n",
            buildRequest(server("h", 80, "/f.mp3"), 1, "Tunro/1.5", nullptr, 40000, "\"v1\""));
  // Without an offset the validator is dropped, and the request is the same as one that never had
  // it.
  EXPECT_EQ(buildRequest(server("h", 80, "/f.mp3"), 1), buildRequest(server("h", 80, "/f.mp3"), 1, "Tunro/1.5",
                                                                     nullptr, std::nullopt, "\"v1\""));
  // The first value would start a header line of its own, the second is a weak tag, which HTTP
  // does not allow in If-Range, and the third is empty. In these cases the Range line stays and
  // only If-Range is left out.
  for (const char* bad : {"\"v1\"\r\nX-Injected: 1", "W/\"v1\"", ""})
    EXPECT_EQ(buildRequest(server("h", 80, "/f.mp3"), 1, "Tunro/1.5", nullptr, 40000),
              buildRequest(server("h", 80, "/f.mp3"), 1, "Tunro/1.5", nullptr, 40000, bad));
}

// Offsets are inclusive, so `last` may equal `first` but has to be below the total: 5-9 fits a
// total of 10 and not one of 9. A `*` total is accepted as unknown. Numbers up to 2^64 - 1 are
// taken exactly; 2^64 is refused, not clamped.
TEST(ParseContentRange, Table) {
  struct Case {
    const char* value;
    std::optional<ContentRange> range;
  };
  const std::optional<std::uint64_t> unknown;
  const Case cases[] = {
      // value                          first, last, total
      {"bytes 40000-99999/100000",      ContentRange{40000, 99999, 100000}},
      {"BYTES 0-0/1",                   ContentRange{0, 0, 1}},
      {"  bytes  5 - 9 / 10 ",          ContentRange{5, 9, 10}},
      {"bytes 5-9/*",                   ContentRange{5, 9, unknown}},
      {"bytes 18446744073709551614-18446744073709551614/18446744073709551615",
       ContentRange{18446744073709551614u, 18446744073709551614u, 18446744073709551615u}},
      {"bytes */100",                   std::nullopt},   // the form of a refused range
      {"bytes 9-5/10",                  std::nullopt},
      {"bytes 5-9/9",                   std::nullopt},
      {"bytes 5-9",                     std::nullopt},
      {"bytes -5-9/10",                 std::nullopt},
      {"bytes 5-9/10x",                 std::nullopt},
      {"items 5-9/10",                  std::nullopt},
      {"bytes 5-18446744073709551616/*", std::nullopt},
      {"",                              std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const std::optional<ContentRange> range = parseContentRange(c.value);
    // Has to be an ASSERT: after it both sides agree, so the single check on `range` covers the
    // dereference of both.
    ASSERT_EQ(c.range.has_value(), range.has_value());
    if (!range) continue;
    EXPECT_EQ(c.range->first, range->first);
    EXPECT_EQ(c.range->last, range->last);
    EXPECT_EQ(c.range->total, range->total);
  }
  // Stricter than icyDecimal: a sign, trailing text or an overflow gives no value here instead of
  // a partial or clamped one.
  EXPECT_EQ(100000u, parseDecimal(" 100000 "));
  for (const char* bad : {"", "-1", "+1", "1e3", "0x10", "18446744073709551616", "12 34"})
    EXPECT_FALSE(parseDecimal(bad).has_value()) << bad;
}

// Through a proxy: the absolute form with the Host line's authority, and the proxy's
// credentials; a tunnel asks for host and port, an IPv6 host in brackets.
TEST(BuildRequest, ForAProxy) {
  // The third and fourth fields are user and password. Without a user no Proxy-Authorization line
  // is written.
  const Proxy open{"proxy", 3128, std::nullopt, ""};
  const Proxy locked{"proxy", 3128, "alice", "s3cret"};
  EXPECT_EQ("GET http://radio.example/live HTTP/1.0\r\nIcy-MetaData:1\r\nUser-Agent:Tunro/1.5\r\n"
            "Host: radio.example\r\n\r\n",
            buildRequest(server("radio.example", 80, "/live"), 1, "Tunro/1.5", &open));
  // The query stays in the absolute URL, and the port appears both there and in Host because it is
  // not the default.
  EXPECT_EQ("GET http://[::1]:8000/x?y=1 HTTP/1.0\r\nIcy-MetaData:1\r\nUser-Agent:Tunro/1.5\r\n"
            "Host: [::1]:8000\r\nProxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n\r\n",
            buildRequest(server("::1", 8000, "/x?y=1"), 1, "Tunro/1.5", &locked));
  // Unlike the Host line of a GET, a tunnel request names the port even when it is 443.
  EXPECT_EQ("CONNECT secure.example:443 HTTP/1.1\r\nHost: secure.example:443\r\nUser-Agent: Tunro/1.5\r\n"
            "Proxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n\r\n",
            buildConnectRequest(*parseURL("https://secure.example/s"), "Tunro/1.5", locked));
  EXPECT_EQ("CONNECT [::1]:8443 HTTP/1.1\r\nHost: [::1]:8443\r\nUser-Agent: Tunro/1.5\r\n\r\n",
            buildConnectRequest(*parseURL("https://[::1]:8443/s"), "Tunro/1.5", open));
}

// Feeds `response` byte by byte as getHeaders does; what was not consumed is the stream.
struct Scanned {
  // `rest` is what the scanner was never given; on a live connection those bytes would still be
  // waiting in the socket.
  std::string status, block, rest;
  HeaderScanner::Step last;
};
// Works in two stages because StatusDone is only a waypoint: the first loop stops there and the
// second goes on to the end of the block. If the response runs out first, the last step reached is
// reported.
Scanned scan(const std::string& response) {
  HeaderScanner scanner;
  std::size_t i = 0;
  HeaderScanner::Step step = HeaderScanner::Step::More;
  while (i < response.size() && step != HeaderScanner::Step::StatusDone) step = scanner.feed(response[i++]);
  while (i < response.size() && step != HeaderScanner::Step::Done && step != HeaderScanner::Step::TooLong)
    step = scanner.feed(response[i++]);
  // The index already points past the byte that produced the final step, so `rest` begins with the
  // first byte after the headers.
  return {scanner.statusLine(), std::string(scanner.block()), response.substr(i), step};
}

TEST(HeaderScanner, Table) {
  using Step = HeaderScanner::Step;
  // With key, padding and line end this line is 10007 bytes, well past the 4096 that are kept but
  // below the 64 KiB limit.
  const std::string filler = "X-F: " + std::string(10000, 'f') + "\r\n";
  const std::string endless(70000, 'h');
  struct Case { const char* what; std::string response, status, block, rest; Step last; };
  // The overlong status rows show that the byte ending a full line is lost: of 520 characters 512
  // become the status, one is consumed, and 7 go to the block. Likewise 600 CR bytes leave 87 in
  // the block. In the row past 64 KiB the scanner gives up after 65536 bytes of block, having kept
  // the first 4096.
  const Case cases[] = {
    {"CR LF", "ICY 200 OK\r\nicy-name:A\r\nicy-metaint:8\r\n\r\nAUDIO\r\n\r\n",
     "ICY 200 OK", "icy-name:A\r\nicy-metaint:8\r\n\r\n", "AUDIO\r\n\r\n", Step::Done},
    {"bare LF", "ICY 200 OK\nicy-name:A\n\n\xFF\xFB\n\n",
     "ICY 200 OK", "icy-name:A\n\n", "\xFF\xFB\n\n", Step::Done},
    {"no headers, CR LF", "HTTP/1.0 200 OK\r\n\r\nAUDIO", "HTTP/1.0 200 OK", "\r\n", "AUDIO", Step::Done},
    {"no headers, LF", "HTTP/1.0 200 OK\n\nAUDIO", "HTTP/1.0 200 OK", "\n", "AUDIO", Step::Done},
    {"audio starting with line ends", "ICY 200 OK\r\na:b\r\n\r\n\r\n\n", "ICY 200 OK", "a:b\r\n\r\n", "\r\n\n", Step::Done},
    // A long block is read to its empty line; its first 4096 bytes are kept.
    {"10 KB block", "ICY 200 OK\r\n" + filler + "a:b\r\n\r\nAUDIO", "ICY 200 OK", filler.substr(0, 4096), "AUDIO", Step::Done},
    {"block past 64 KiB", "ICY 200 OK\r\n" + endless, "ICY 200 OK", endless.substr(0, 4096), endless.substr(65536), Step::TooLong},
    {"status cut at 512", std::string(520, 's'), std::string(512, 's'), "sssssss", "", Step::More},
    // CR bytes count toward the status line, so that a line of them ends too.
    {"endless CR status", std::string(600, '\r'), "", std::string(87, '\r'), "", Step::More},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Scanned got = scan(c.response);
    EXPECT_EQ(c.status, got.status);
    EXPECT_EQ(c.block, got.block);
    EXPECT_EQ(c.rest, got.rest);
    EXPECT_EQ(c.last, got.last);
  }
}

// The key must match as a whole, unlike icy-name in readicyheaders, which matches by prefix. A
// header with no value gives an empty string, a missing header nullopt, so callers can tell them
// apart.
TEST(HeaderValue, Table) {
  const std::string block = "icy-name:A\r\nlocation:  http://b/x \r\nLocation: http://c/\r\nX:\r\n\r\n";
  EXPECT_EQ("http://b/x", headerValue(block, "Location"));  // the first, any case
  EXPECT_EQ("A", headerValue(block, "ICY-NAME"));
  EXPECT_EQ("", headerValue(block, "x"));
  EXPECT_EQ(std::nullopt, headerValue(block, "Loc"));
  EXPECT_EQ("b", headerValue("K:a\nL:b\n\n", "L"));
}

TEST(ResolveLocation, Table) {
  // The base has a port, a directory and a query so that the rows show which parts survive. A
  // relative location replaces what follows the last slash: `/dir/stream?x=1` and `relay` give
  // `/dir/relay`, and the old query is gone.
  const ServSettings current = server("radio.example", 8000, "/dir/stream?x=1");
  struct Case { const char* location; const char* host; int port; const char* mp; };
  const Case cases[] = {
    {"http://other.example:9000/live", "other.example", 9000, "/live"},
    {"HTTP://other.example", "other.example", 80, "/"},
    {"//cdn.example/a", "cdn.example", 80, "/a"},
    {"/abs/path", "radio.example", 8000, "/abs/path"},
    {"relay", "radio.example", 8000, "/dir/relay"},
    {"sub/relay?q=2", "radio.example", 8000, "/dir/sub/relay?q=2"},
    {"https://secure.example/x", "secure.example", 443, "/x"},
    {"HTTPS://[::1]:8443/x", "::1", 8443, "/x"},
    {"ftp://x/y", nullptr, 0, nullptr},
    {"", nullptr, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    const auto got = resolveLocation(current, c.location);
    // A null host marks a location that must be refused: an unknown scheme or an empty text.
    if (c.host == nullptr) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(c.host, got->host);
    EXPECT_EQ(c.port, got->port);
    EXPECT_EQ(c.mp, got->mp);
  }
  // A base path of only a slash must not yield a double slash.
  EXPECT_EQ("/x", resolveLocation(server("h", 80, "/"), "x")->mp);
  // The scheme: given by the location, else kept from the current server.
  EXPECT_EQ("https", resolveLocation(current, "https://secure.example/x")->scheme);
  // An explicit scheme wins even when it leads from https back to http.
  EXPECT_EQ("http", resolveLocation(*parseURL("https://a/b"), "http://a/b")->scheme);
  EXPECT_EQ("https", resolveLocation(*parseURL("https://a/b"), "//cdn.example/c")->scheme);
  EXPECT_EQ("https", resolveLocation(*parseURL("https://a/b"), "/c")->scheme);
}

// ---- the connection

// The log, the pool and the connection of one test; all reset at its end.
class Net : public ::testing::Test {
 protected:
  // Earlier tests leave the pool, its position and the counters changed, and tests here compare
  // exact values, such as 3 reconnections or position 2.
  void SetUp() override {
    serversPool.entries.clear();
    poolPosition = 0;
    tunroStats = Stats{};
  }
  void TearDown() override {
    server_socket.close();
    serversPool.entries.clear();
    poolPosition = 0;
  }
  std::string logged() { return log_.text(); }
  bool logHas(const std::string& text) { return logged().find(text) != std::string::npos; }

  // A peer of server_socket inside the test: what it writes, getHeaders reads.
  platform::Socket peer() {
    auto [ours, theirs] = platform::localSocketPair();
    // Assigning replaces the connection of a previous loop pass. The caller has to keep the
    // returned end alive as long as the peer should look connected.
    server_socket = Connection(std::move(ours));
    return std::move(theirs);
  }
  static void write(const platform::Socket& s, const std::string& bytes) {
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), platform::sendAll(s.fd(), bytes.data(), bytes.size()));
  }
  // Up to n bytes from server_socket, each awaited as the recorder does.
  static std::string readStream(std::size_t n) {
    std::string out;
    while (out.size() < n) {
      char buf[kRecvPiece];
      // Never asks for more than is still missing, so bytes after the first n stay in the socket
      // for a later call.
      const ssize_t got = readWithin(server_socket, buf, std::min(sizeof buf, n - out.size()), kWait);
      // End of stream, an error or a timeout gives a shorter string, which the caller's comparison
      // then reports.
      if (got <= 0) break;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }
  // Opens server_socket to `where` and sends the request, as reconnect does.
  static void ask(const ServSettings& where) {
    // Set by hand because no reconnect ran to choose a server from the pool.
    currentServer() = where;
    ASSERT_GE(server_connect(where.host, where.port), 0);
    ASSERT_GT(sendHeaders(server_socket, where, 1), 0);
  }
  // Reading the directory takes a descriptor of its own. It is part of every count, so two counts
  // can still be compared.
  static int openDescriptors() {
    int n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  }

  testsupport::LogCapture log_;
};

TEST_F(Net, GetHeadersLeavesTheStreamOnItsFirstByte) {
  struct Case { const char* what; std::string headers; };
  const Case cases[] = {
    {"CR LF", "ICY 200 OK\r\nicy-name:A\r\n\r\n"},
    {"bare LF", "ICY 200 OK\nicy-name:A\n\n"},
    {"HTTP, no headers", "HTTP/1.0 200 OK\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const platform::Socket station = peer();
    // Audio that begins with line ends must not be mistaken for header bytes.
    write(station, c.headers + "\r\n\nAUDIO");
    const auto block = getHeaders();
    ASSERT_TRUE(block.has_value());
    // Expected is everything after the status line, the closing empty line included; for the case
    // without headers that is a lone CR LF.
    EXPECT_EQ(c.headers.substr(c.headers.find('\n') + 1), *block);
    // Three line-end bytes and five letters make the 8.
    EXPECT_EQ("\r\n\nAUDIO", readStream(8));
  }
}

TEST_F(Net, GetHeadersFailuresCloseTheConnection) {
  struct Case { const char* what; std::string response; std::string message; };
  // The NUL row needs its length, 17, spelled out, because building a string from a literal alone
  // stops at the first NUL. In the long status row the quoted text is cut at 64 characters: the 8
  // of `ICY 200 ` and 56 of the padding.
  const Case cases[] = {
    {"404", "HTTP/1.0 404 Not Found\r\n\r\n", "Unknown error code received: 404 Not Found\n"},
    {"long status", "ICY 200 " + std::string(300, 'x') + "\r\n\r\n",
     "Unknown error code received: 0 (status line `ICY 200 " + std::string(56, 'x') + "...')\n"},
    {"huge code", "HTTP/1.0 99999999999 Big\r\n\r\n", "Unknown error code received: 2147483647 Big (sent: `99999999999')\n"},
    {"closed at once", "", "Unknown error code received: 0 (the server closed the connection without an answer)\n"},
    {"302 without Location", "HTTP/1.0 302 Found\r\nX: y\r\n\r\n", "Unknown error code received: 302 Found\n"},
    {"end in block", "ICY 200 OK\r\nicy-name:A\r\n", "Error reading data in getHeaders()\n"},
    {"NUL block", std::string("ICY 200 OK\r\n\0\r\n\r\n", 17), "Header block begins with a NUL byte.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Not const, unlike in the test above, as the loop closes this end itself. What was written
    // before stays readable, and end of stream follows it.
    platform::Socket station = peer();
    write(station, c.response);
    station.close();  // end of stream after the response
    EXPECT_FALSE(getHeaders().has_value());
    // getHeaders closes the shared connection itself on failure, so a caller need not.
    EXPECT_FALSE(server_socket.isOpen());
    EXPECT_TRUE(logHas(c.message));
  }
}

// A server that sends half a status line and then nothing is given up.
TEST_F(Net, StallInStatusLineGivenUp) {
  // The peer stays open to the end of the test, so only the time limit can end the read, not an
  // end of stream.
  const platform::Socket station = peer();
  write(station, "ICY 2");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(readStreamInfo());
  EXPECT_FALSE(server_socket.isOpen());
  EXPECT_TRUE(logHas("Erreur de connexion in getHeaders(). (nothing more of the answer within 10 seconds)\n"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));  // hang guard
}

// A server that trickles its answer, each byte in time but the whole never complete, is
// given up at the answer's deadline.
TEST_F(Net, TrickledAnswerMeetsOneDeadline) {
  platform::Socket station = peer();
  // The thread holds only the descriptor number; the socket itself has to outlive it, which the
  // join below guarantees.
  std::thread trickle([fd = station.fd()] {
    // The answer is 121 bytes, one every 2 seconds, and has no empty line at its end. No single
    // gap comes near the 10 seconds allowed between bytes.
    const std::string answer = "ICY 200 OK\r\nicy-name:" + std::string(100, 'x');
    for (const char c : answer) {
      if (platform::sendAll(fd, &c, 1) != 1) return;  // the recorder has closed
      std::this_thread::sleep_for(std::chrono::seconds(2));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(readStreamInfo());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(server_socket.isOpen());
  EXPECT_TRUE(logHas("No complete answer within 30 seconds.\n")) << logged();
  // The lower bound shows that the deadline of the whole answer ended the read, not the shorter
  // limit on a single wait.
  EXPECT_GE(took, std::chrono::seconds(kAnswerSeconds - 1));
  EXPECT_LT(took, std::chrono::seconds(kAnswerSeconds + 20));  // the whole trickle takes 240 s
  // Returns soon, since sending to the closed connection fails and ends the thread. The checks
  // above are EXPECTs because an early return would destroy a thread that is still joinable.
  trickle.join();
}

TEST_F(Net, ConnectionClosedMarker) {
  EXPECT_FALSE(Connection().isOpen());
  // A closed connection answers at once with an error, without waiting out the second.
  EXPECT_EQ(platform::WaitResult::Error, Connection().waitReadable(std::chrono::seconds(1)));
  char c;
  EXPECT_EQ(-1, Connection().read(&c, 1));
  EXPECT_EQ(-1, server_close());
  EXPECT_FALSE(server_socket.isOpen());
}

// A plain connection waits inside its receive: a SIGHUP (log rotation) lets the wait go
// on to the data that comes later, a stop ends it at once.
bool waitOutlivesAHangupAndEndsAtAStop() {
  // Both calls must come before the thread starts, or a signal could arrive with its default
  // action and kill the process.
  testsupport::leaveTerminal();  // a SIGHUP without a terminal: a log rotation
  platform::installStopHandlers();
  auto [ours, theirs] = platform::localSocketPair();
  Connection connection{std::move(ours)};
  // The signals have to reach the thread blocked in the receive, so its id is taken here and
  // handed over.
  const pthread_t reader = pthread_self();
  // The schedule is SIGHUP at 200 ms, three bytes at 400 ms and SIGTERM at 600 ms. The first read
  // has to last through the hangup and return 3; the second is ended by the stop.
  std::thread peer([reader, &theirs] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    pthread_kill(reader, SIGHUP);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    platform::sendAll(theirs.fd(), "abc", 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    pthread_kill(reader, SIGTERM);
  });
  char buffer[16];
  const ReadPace waitFirst{true, {}};
  const auto start = std::chrono::steady_clock::now();
  const ssize_t got = readWithin(connection, buffer, sizeof buffer, std::chrono::seconds(10), waitFirst);
  const ssize_t stopped = readWithin(connection, buffer, sizeof buffer, std::chrono::seconds(10), waitFirst);
  // Both reads may wait 10 seconds; finishing within 5 shows that the second ended by the stop and
  // not by its own timeout.
  const bool soon = std::chrono::steady_clock::now() - start < std::chrono::seconds(5);
  peer.join();
  return got == 3 && stopped == -1 && soon;
}

TEST_F(Net, AWaitingReadGoesOnAfterAHangupAndEndsAtAStop) {
  // Runs in a child, so the handlers and the stop request do not carry over to later tests; the
  // exit code brings the result back.
  EXPECT_EXIT(std::exit(waitOutlivesAHangupAndEndsAtAStop() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

// Descriptor 0 is a live connection like any other: the connection is moved onto it.
bool roundTripOnDescriptorZero() {
  auto [ours, theirs] = platform::localSocketPair();
  // `ours` stays open beside descriptor 0: closing it would shut the shared socket down.
  if (::dup2(ours.fd(), 0) != 0) return false;
  // From here server_socket owns descriptor 0. Code that took 0 for "no descriptor" would report
  // it closed and fail below.
  server_socket = Connection(platform::Socket(0));
  const std::string response = "ICY 200 OK\r\n\r\nA";
  platform::sendAll(theirs.fd(), response.data(), response.size());
  const bool read = server_socket.isOpen() && getHeaders().has_value() && server_socket.isOpen();
  server_close();
  return read && !server_socket.isOpen();
}

TEST_F(Net, DescriptorZeroIsOpen) {
  // A child process, because the function replaces standard input.
  EXPECT_EXIT(std::exit(roundTripOnDescriptorZero() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST_F(Net, ServerConnectFailures) {
  // A free port has no listener, so connecting to it is refused at once and needs no outside
  // network.
  const int refusing = platform::pickFreeLoopbackPort();
  ASSERT_GT(refusing, 0);
  // The results tell the stages apart: -3 for a refused connection, -1 for a name that does not
  // resolve. The `.invalid` domain is reserved and never resolves.
  EXPECT_EQ(-3, server_connect("127.0.0.1", refusing));
  EXPECT_TRUE(logHas("Using POSIX sockets\n"));
  EXPECT_TRUE(logHas("Remote host connection failed. (Connection refused)\n"));
  // The resolver's words, whatever they are here, and that nothing ends.
  EXPECT_EQ(-1, server_connect("no-such-host.invalid", 80));
  EXPECT_TRUE(logHas("Error with gethostbyname. exiting. (no-such-host.invalid: "));
  EXPECT_TRUE(logHas("; Tunro tries again)\n"));
  EXPECT_FALSE(server_socket.isOpen());
}

// ---- against the station

TEST_F(Net, ReconnectReadsTheAnswerOfTheStation) {
  struct Case { const char* what; std::vector<std::string> args; };
  const Case cases[] = {
    {"ICY, CR LF", {"--name", "Ondes Claires", "--metaint", "8000"}},
    {"HTTP, bare LF", {"--http", "--bare-lf", "--name", "Ondes Claires", "--metaint", "8000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StationProcess station(c.args);
    // SetUp runs once per test, not per row, so the previous row's URL has to be removed here.
    serversPool.entries.clear();
    poolPosition = 0;
    ASSERT_TRUE(addPoolUrl(serversPool, station.url("/stream")));
    std::unique_ptr<StreamInfo> info;
    // The arguments are the delay in seconds, the limit on tries, the flag to read the answer, and
    // where to put it. With -1 a first failure does not end the program, as a limit of 0 does.
    ASSERT_GE(reconnect(1, -1, 1, &info, testsupport::poolTurn()), 0);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ("Ondes Claires", info->name);
    EXPECT_EQ("audio/mpeg", info->content_type);
    EXPECT_EQ(8000, info->metaint);
    EXPECT_EQ(stationAudio(0, 1000), readStream(1000));
    EXPECT_EQ(buildRequest(server("127.0.0.1", station.port(), "/stream"), 1), station.requests());
    server_close();
  }
  // One successful connection for each of the two rows.
  EXPECT_EQ(2, tunroStats.reconnections);
  EXPECT_TRUE(logHas("Time spent to reconnect: 0 seconds, 0 tentatives.\n"));
}

TEST_F(Net, RedirectsAreFollowed) {
  StationProcess target({"--name", "Target"});
  // An absolute Location to another server, then a relative one on that server.
  StationProcess first({"--redirect", "302", target.url("/dir/hop")});
  // The arguments after --next describe the answer to the following request, so this station
  // redirects once and then streams.
  StationProcess relative({"--redirect", "301", "next", "--next", "--name", "Relative"});
  // reconnect takes the pool in order, so the first call below meets the absolute redirect and the
  // second the relative one.
  ASSERT_TRUE(addPoolUrl(serversPool, first.url("/a")));
  ASSERT_TRUE(addPoolUrl(serversPool, relative.url("/dir/start")));
  std::unique_ptr<StreamInfo> info;
  ASSERT_GE(reconnect(1, -1, 1, &info, testsupport::poolTurn()), 0);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ("Target", info->name);
  EXPECT_EQ(stationAudio(0, 500), readStream(500));  // nothing of the redirect as audio
  EXPECT_EQ(buildRequest(server("127.0.0.1", target.port(), "/dir/hop"), 1), target.requests());
  EXPECT_TRUE(logHas("Redirected to http://127.0.0.1:" + std::to_string(target.port()) + "/dir/hop\n"));

  ASSERT_GE(reconnect(1, -1, 1, &info, testsupport::poolTurn()), 0);
  EXPECT_EQ("Relative", info->name);
  const std::string requests = relative.requests();
  EXPECT_NE(std::string::npos, requests.find("GET /dir/start HTTP/1.0\r\n"));
  // `next` is resolved against `/dir/start`, hence `/dir/next` on the same station.
  EXPECT_NE(std::string::npos, requests.find("GET /dir/next HTTP/1.0\r\n"));
}

// The rest of a file is asked of the server that sent it, and of it only: not of the
// pool's URL that redirects there. Its partial answer is taken; without a range asked,
// no 206 could be.
TEST_F(Net, RangeIsAskedOfTheFileServerOnly) {
  StationProcess file({"--file", "100000", "--ranges"});
  StationProcess first({"--redirect", "302", file.url("/f.mp3")});
  ASSERT_TRUE(addPoolUrl(serversPool, first.url("/a")));
  Reconnection with = testsupport::poolTurn();
  // Names the file server's URL, not the pool's, with offset 40000 and an empty If-Range value.
  with.options.range = RangeRequest{*parseURL(file.url("/f.mp3")), 40000, ""};
  std::unique_ptr<StreamInfo> info;
  ASSERT_GE(reconnect(1, -1, 1, &info, with), 0);
  ASSERT_NE(info, nullptr);
  EXPECT_TRUE(info->partial);
  EXPECT_FALSE(info->icy);
  // The length is that of the part sent: 100000 - 40000.
  EXPECT_EQ(60000u, info->content_length);
  ASSERT_TRUE(info->content_range.has_value());
  EXPECT_EQ(40000u, info->content_range->first);
  EXPECT_EQ(stationAudio(40000, 1000), readStream(1000));
  // The pool's server was asked plainly, because its URL is not the one the range belongs to.
  EXPECT_EQ(std::string::npos, first.requests().find("Range:"));
  EXPECT_EQ(buildRequest(server("127.0.0.1", file.port(), "/f.mp3"), 1, "Tunro/1.5", nullptr, 40000), file.requests());
  server_close();
}

// A request for the rest of a file that the server redirects elsewhere asks the
// redirect's target for the same range, with the same If-Range.
TEST_F(Net, RangeSurvivesARedirect) {
  StationProcess file({"--file", "100000", "--ranges"});
  StationProcess first({"--redirect", "302", file.url("/mirror.mp3")});
  ASSERT_TRUE(addPoolUrl(serversPool, first.url("/f.mp3")));
  Reconnection with = testsupport::poolTurn();
  // This time the range belongs to the pool's own URL, so it is sent from the first request on.
  with.options.range = RangeRequest{*parseURL(first.url("/f.mp3")), 40000, "\"v1\""};
  std::unique_ptr<StreamInfo> info;
  ASSERT_GE(reconnect(1, -1, 1, &info, with), 0);
  ASSERT_NE(info, nullptr);
  EXPECT_TRUE(info->partial);
  EXPECT_EQ(stationAudio(40000, 1000), readStream(1000));
  const std::string ranged = "Range: bytes=40000-\r\nIf-Range: \"v1\"\r\n\r\n";
  EXPECT_NE(std::string::npos, first.requests().find(ranged)) << first.requests();
  EXPECT_NE(std::string::npos, file.requests().find("GET /mirror.mp3 HTTP/1.0\r\n")) << file.requests();
  EXPECT_NE(std::string::npos, file.requests().find(ranged)) << file.requests();
  server_close();
}

TEST_F(Net, EndlessRedirectsGiveUp) {
  // With no --next part the station keeps answering with the same redirect.
  StationProcess loop({"--redirect", "307", "/again"});
  ask(server("127.0.0.1", loop.port(), "/start"));
  // Redirects are followed inside readStreamInfo, so no reconnect is needed to reach the limit.
  EXPECT_EQ(nullptr, readStreamInfo());
  EXPECT_FALSE(server_socket.isOpen());
  EXPECT_TRUE(logHas("Too many redirects (5).\n"));
}

// Answers that cannot be used are closed and the same server is asked again.
TEST_F(Net, FailedAnswersAreRetried) {
  // `first` describes only the bad answer; the loop adds a good one named Second after it.
  struct Case { const char* what; std::vector<std::string> first; const char* message; };
  const Case cases[] = {
    {"negative metaint", {"--metaint-header", "-5"}, "Refusing icy-metaint: -5\n"},
    {"404", {"--status", "HTTP/1.0 404 Not Found"}, "Unknown error code received: 404 Not Found\n"},
    {"stall in status", {"--stall-in-status", "15"},
     "Erreur de connexion in getHeaders(). (nothing more of the answer within 10 seconds)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = c.first;
    args.insert(args.end(), {"--next", "--name", "Second"});
    StationProcess station(args);
    serversPool.entries.clear();
    poolPosition = 0;
    ASSERT_TRUE(addPoolUrl(serversPool, station.url()));
    std::unique_ptr<StreamInfo> info;
    // A single call covers both attempts: the bad answer is dropped and the only server in the
    // pool is asked again. The stall lasts 15 seconds, longer than the 10 that are allowed.
    ASSERT_GE(reconnect(1, -1, 1, &info, testsupport::poolTurn()), 0);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ("Second", info->name);
    EXPECT_TRUE(logHas(c.message));
    server_close();
  }
}

TEST_F(Net, PoolTurnsPastARefusingServer) {
  const int refusing = platform::pickFreeLoopbackPort();
  StationProcess b({"--name", "B"});
  StationProcess c({"--name", "C"});
  ASSERT_TRUE(addPoolUrl(serversPool, "http://127.0.0.1:" + std::to_string(refusing) + "/a"));
  ASSERT_TRUE(addPoolUrl(serversPool, b.url("/b")));
  ASSERT_TRUE(addPoolUrl(serversPool, c.url("/c")));
  // The first call tries A, then B; the second takes C; the third wraps round to A, which refuses
  // again, then B.
  const char* expected[] = {"B", "C", "B"};  // A refuses, then C, then A again
  for (const char* name : expected) {
    SCOPED_TRACE(name);
    std::unique_ptr<StreamInfo> info;
    ASSERT_GE(reconnect(1, -1, 1, &info, testsupport::poolTurn()), 0);
    EXPECT_EQ(name, info->name);
  }
  EXPECT_TRUE(logHas("Reconnecting to http://127.0.0.1:" + std::to_string(b.port()) + "/b [try 1] in 1 sec.\n"));
  EXPECT_TRUE(logHas("Time spent to reconnect: 1 seconds, 1 tentatives.\n"));
  // Counts successful calls, not tries: five connections were attempted.
  EXPECT_EQ(3, tunroStats.reconnections);
  EXPECT_EQ(2, poolPosition);  // past B: A was tried, refused, and B taken
}

TEST_F(Net, ReconnectExitStatuses) {
  // The URL goes into the pool three times, so turning to the next entry meets a refusal as well.
  const std::string refusing = "http://127.0.0.1:" + std::to_string(platform::pickFreeLoopbackPort()) + "/";
  // No server at all.
  EXPECT_EXIT(reconnect(1, -1, 1, nullptr, testsupport::poolTurn()), ::testing::ExitedWithCode(1), "");
  ASSERT_TRUE(addPoolUrl(serversPool, refusing));
  ASSERT_TRUE(addPoolUrl(serversPool, refusing));
  ASSERT_TRUE(addPoolUrl(serversPool, refusing));
  struct Case { int limit; const char* lastLines; };
  // A limit of 0 ends the program at the first refusal, a limit of 2 after two further tries.
  // `[^\n]*` allows for a prefix before the text without leaving its log line.
  const Case cases[] = {
    {0, "Remote host connection failed. \\(Connection refused\\)\n[^\n]*Too many tentatives. Exiting program.\n"},
    {2, "\\[try 2\\] in 1 sec.\n.*Remote host connection failed. \\(Connection refused\\)\n[^\n]*Too many "
        "tentatives. Exiting program.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    // The pattern is matched against what the child writes to stderr, so the log is sent there
    // first.
    EXPECT_EXIT(
        {
          SetDebugFile(stderr);
          reconnect(1, c.limit, 1, nullptr, testsupport::poolTurn());
        },
        ::testing::ExitedWithCode(254), c.lastLines);
  }
}

TEST_F(Net, DelayZeroWaitsTwoSeconds) {
  StationProcess station;
  ASSERT_TRUE(addPoolUrl(serversPool, station.url()));
  const auto start = std::chrono::steady_clock::now();
  // A delay of 0 does not mean at once: the wait is then two seconds. The third argument is 0, so
  // no record is wanted and a null pointer is passed.
  ASSERT_GE(reconnect(0, -1, 0, nullptr, testsupport::poolTurn()), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // With the flag clear nothing of the answer was read: the caller reads it.
  const auto info = readStreamInfo();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(stationAudio(0, 100), readStream(100));
}

TEST_F(Net, StopEndsReconnectAtOnce) {
  // The handlers turn SIGTERM into a stop request, which reconnect must notice before it waits.
  // The child exits 0 only if the result is -1 in under 10 of the 30 seconds, with no connection
  // open and no record made.
  EXPECT_EXIT(
      {
        const int refusing = platform::pickFreeLoopbackPort();
        addPoolUrl(serversPool, "http://127.0.0.1:" + std::to_string(refusing) + "/");
        platform::installStopHandlers();
        // The stop comes before the wait of 30 s begins: the wait must not run.
        std::raise(SIGTERM);
        std::unique_ptr<StreamInfo> info;
        const auto start = std::chrono::steady_clock::now();
        const int result = reconnect(30, -1, 1, &info, testsupport::poolTurn());
        const bool atOnce = std::chrono::steady_clock::now() - start < std::chrono::seconds(10);
        std::exit(result == -1 && atOnce && !server_socket.isOpen() && !info ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// SIGHUP (the log rotation's reload) during the wait before a connection: the wait
// runs to its end, nothing stops, and the connection is made.
TEST_F(Net, HangupNeitherStopsNorShortensTheDelay) {
  StationProcess station;
  ASSERT_TRUE(addPoolUrl(serversPool, station.url()));
  // The five hangups come between 0.2 and 1 second into the two-second wait, so an interrupted
  // sleep has to go on for the time left. The join comes before the exit, so that all of them have
  // been sent when the stop request is checked.
  EXPECT_EXIT(
      {
        testsupport::leaveTerminal();  // a SIGHUP without a terminal: a log rotation
        platform::installStopHandlers();
        const pthread_t sleeper = pthread_self();
        std::thread hangups([sleeper] {
          for (int i = 0; i < 5; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            pthread_kill(sleeper, SIGHUP);
          }
        });
        const auto start = std::chrono::steady_clock::now();
        const int result = reconnect(2, -1, 0, nullptr, testsupport::poolTurn());
        const bool waited = std::chrono::steady_clock::now() - start >= std::chrono::seconds(2);
        hangups.join();
        std::exit(result >= 0 && waited && !platform::stopRequested() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Failed connects and refused answers leave no descriptor behind.
TEST_F(Net, NoDescriptorLeak) {
  StationProcess notFound({"--status", "HTTP/1.0 404 Not Found"});
  const int refusing = platform::pickFreeLoopbackPort();
  // Counted once the station runs, so descriptors held for it are in both counts.
  const int before = openDescriptors();
  // Twenty rounds make even one descriptor lost per round stand out clearly.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(-3, server_connect("127.0.0.1", refusing));
    ask(server("127.0.0.1", notFound.port(), "/"));
    // Closes the connection that `ask` opened, because a 404 is a failed answer; nothing else in
    // the loop does.
    EXPECT_EQ(nullptr, readStreamInfo());
  }
  EXPECT_EQ(before, openDescriptors());
}

}  // namespace
