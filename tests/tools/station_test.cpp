// The test station: its audio generator, and what a raw client receives from it.
#include "tests/support/station_process.h"
#include "tests/support/subprocess.h"
#include "tools/station_audio.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <tuple>
#include <vector>

using namespace testsupport;

namespace {

// ---- the audio generator

TEST(StationAudio, EveryFrameStartsWithAHeaderAndItsNumber) {
  // 0xFFFFFFFF is the largest number that eight base-16 digits can hold, so the list covers both
  // ends of the range.
  for (std::uint64_t k : {0ull, 1ull, 2ull, 255ull, 123456ull, 0xFFFFFFFFull}) {
    SCOPED_TRACE(k);
    std::string frame = stationAudio(k * kStationFrameSize, kStationFrameSize);
    EXPECT_EQ(std::string("\xFF\xFB\x94\xC4", 4), frame.substr(0, 4));
    EXPECT_EQ(std::string(17, '\0'), frame.substr(4, 17));  // side info: silent frame
    std::uint64_t number = 0;
    // The number stands right after the 4 header bytes and 17 side-info bytes, as eight base-16
    // digits, the highest first. They are raw values and not ASCII characters: a last pair of 15
    // and 15 gives 15 * 16 + 15 = 255.
    for (std::size_t i = 0; i < 8; ++i) number = number * 16 + static_cast<unsigned char>(frame[21 + i]);
    EXPECT_EQ(k, number);
    // An MPEG frame header begins with the byte 0xFF. With every byte after the header below 0x80,
    // no false frame start can turn up inside a frame, wherever a recording is cut.
    for (std::size_t p = 4; p < kStationFrameSize; ++p) {
      ASSERT_LT(static_cast<unsigned char>(frame[p]), 0x80) << "at " << p;
    }
  }
}

// The run starts inside a frame, as 1000 = 2 * 384 + 232, and the pairs 0/1 and 383/384 shift the
// start by one byte. The last stretch, 4900 + 100, ends exactly where the run of 5000 does.
TEST(StationAudio, BytesDependOnlyOnTheirOffset) {
  const std::string run = stationAudio(1000, 5000);
  for (std::uint64_t a : {0ull, 1ull, 383ull, 384ull, 4900ull}) {
    SCOPED_TRACE(a);
    EXPECT_EQ(run.substr(a, 100), stationAudio(1000 + a, 100));
    EXPECT_EQ(static_cast<char>(stationAudioByte(1000 + a)), run[a]);
  }
  EXPECT_NE(stationAudio(0, 384), stationAudio(384, 384));  // frames differ by their number
}

TEST(StationAudio, LocateFindsTheOffsetOfAContiguousStretch) {
  struct Case {
    std::uint64_t offset;
    std::size_t length;
  };
  // The lengths sit near the least that can be located: a frame's first 29 bytes, which are
  // header, side info and number (4 + 17 + 8). From offset 0 that is 29 bytes. From offset 1 the
  // next whole set begins at 384 and ends before 413, which takes 413 - 1 = 412 bytes.
  const Case kCases[] = {
      {0, 29}, {0, 100000}, {1, 412}, {383, 1000}, {385, 413}, {384ull * 123456 + 200, 5000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
    EXPECT_EQ(c.offset, locateStationAudio(stationAudio(c.offset, c.length)));
  }
}

// Locating must fail for the whole text when a single byte of it does not fit; splitStationAudio
// is the one that copes with damage and reports the parts.
TEST(StationAudio, LocateRejectsWhatIsNotOneStretch) {
  std::string corrupted = stationAudio(500, 4000);
  corrupted[2000] ^= 1;
  std::string gap = stationAudio(0, 1000) + stationAudio(1001, 1000);
  // The inserted bytes have the form of a metadata block, a length byte of 1 and then 16 bytes, as
  // a recorder would leave them if it did not take the block out.
  std::string withBlock = stationAudio(0, 1000) + '\x01' + std::string(16, 'x') + stationAudio(1000, 1000);
  // The first case covers offsets 10 to 409. Frame 0 lacks its header there, and the number of
  // frame 1 takes offsets 405 to 412, so its last three bytes are cut off.
  const std::pair<const char*, std::string> kCases[] = {
      {"no complete frame number", stationAudio(10, 400)},
      {"one byte changed", corrupted},
      {"one byte missing", gap},
      {"a metadata block left inside", withBlock},
      {"empty", ""},
  };
  for (const auto& [what, bytes] : kCases) {
    SCOPED_TRACE(what);
    EXPECT_FALSE(locateStationAudio(bytes).has_value());
  }
}

TEST(StationAudio, SplitFindsTheStretchesOfARecording) {
  using Stretches = std::vector<std::tuple<std::size_t, std::size_t, std::uint64_t>>;  // at, length, offset
  std::string damaged = stationAudio(500, 4000);
  damaged[2000] ^= 1;
  const std::string tag = "TAG" + std::string(125, ' ');
  // In the expected values, `at` counts from the start of the recording and `offset` from the
  // start of the station's audio. The changed byte at 2000 belongs to no stretch: the second one
  // starts at 2001, which is offset 500 + 2001 = 2501, and has 4000 - 2001 = 1999 bytes. The tag
  // of 128 bytes and the header of 10 are likewise left out.
  const std::tuple<const char*, std::string, Stretches> kCases[] = {
      {"one stretch from inside a frame", stationAudio(1000, 5000), {{0, 5000, 1000}}},
      {"a reconnection", stationAudio(1000, 3000) + stationAudio(90000, 2000), {{0, 3000, 1000}, {3000, 2000, 90000}}},
      {"a tag at the end", stationAudio(0, 2000) + tag, {{0, 2000, 0}}},
      {"a header before", "ID3\x04" + std::string(6, '\0') + stationAudio(384, 1000), {{10, 1000, 384}}},
      {"one byte changed", damaged, {{0, 2000, 500}, {2001, 1999, 2501}}},
      {"no audio", std::string(1000, 'x'), {}},
  };
  for (const auto& [what, bytes, expected] : kCases) {
    SCOPED_TRACE(what);
    Stretches got;
    for (const AudioStretch& s : splitStationAudio(bytes)) got.emplace_back(s.at, s.length, s.offset);
    EXPECT_EQ(expected, got);
  }
}

TEST(StationAudio, DecodesWhenCutAnywhere) {
  // The shell's `command -v` fails when mpg123 is not on the PATH; the test is then skipped, as
  // the decoder is a tool of the machine and not part of the build.
  if (runProcess("sh", {"-c", "command -v mpg123"}).status.code != 0) GTEST_SKIP() << "no mpg123";
  ScratchDir dir("audio");
  // Most cuts begin or end inside a frame, as a recording does when it joins or leaves a running
  // stream.
  const std::pair<std::uint64_t, std::size_t> kCuts[] = {
      {0, 384 * 100}, {1, 384 * 50}, {100, 384 * 80 + 77}, {383, 20000}, {384 * 9999 + 21, 3001},
  };
  for (const auto& [offset, length] : kCuts) {
    SCOPED_TRACE(std::to_string(offset) + "+" + std::to_string(length));
    writeFile(dir.file("cut.mp3"), stationAudio(offset, length));
    // With -t mpg123 decodes without playing anything, so no sound device is needed; -v makes it
    // print the stream's format, which is looked for in its error output.
    RunResult r = runProcess("mpg123", {"-t", "-v", dir.file("cut.mp3")});
    EXPECT_TRUE(r.status.exitedWith(0)) << r.status.describe();
    EXPECT_NE(std::string::npos, r.err.find("MPEG 1.0 L III cbr128 48000 mono")) << r.err;
    // "rror" finds both "Error" and "error". The exit status alone would not do, since a decoder
    // can skip bad data, complain and still end with 0.
    for (const char* complaint : {"Skipped", "Illegal", "rror", "resync"}) {
      EXPECT_EQ(std::string::npos, r.err.find(complaint)) << r.err;
    }
  }
}

// ---- the running station, seen by a raw client

// Sends `request` to the station and reads its whole answer (until it closes).
std::string fetch(int port, const std::string& request) {
  // A failure to connect or send gives an empty answer instead of a test failure here; the
  // caller's comparison then reports it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  std::string answer;
  // MSG_NOSIGNAL turns a write to a connection the station has already closed into an error;
  // without it SIGPIPE would end the whole test program.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[8192];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      // The 30 s apply to each wait for data and not to the whole answer, so a long answer that
      // keeps coming is not cut.
      if (::poll(&p, 1, 30000) <= 0) break;  // hang guard only
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

// Tests compare this text byte for byte with what the station saved, so the missing spaces after
// the colons must survive too.
const std::string kRequest = "GET /stream HTTP/1.0\r\nIcy-MetaData:1\r\nUser-Agent:Tunro/1.5\r\n\r\n";

struct Answer {
  std::string head;                 // status line and headers, up to the empty line included
  std::string audio;                // the stream without its metadata blocks
  std::vector<std::string> blocks;  // each block as sent: length byte and 16 * L bytes
  std::string rest;                 // bytes after a block cut short
};

// Splits an answer whose head ends with `eoh`, with a block after every `metaint` audio bytes.
Answer split(const std::string& raw, std::size_t metaint, const std::string& eoh = "\r\n\r\n") {
  // Audio and blocks take turns: with metaint 1000, an answer with 9500 audio bytes gives nine
  // blocks and a last piece of 500 bytes without one. When `eoh` is not found, every part stays
  // empty, so comparisons with an expected head or audio fail.
  Answer a;
  auto end = raw.find(eoh);
  if (end == std::string::npos) return a;
  a.head = raw.substr(0, end + eoh.size());
  std::size_t i = a.head.size();
  while (i < raw.size()) {
    // A metaint of 0 means a stream without blocks: all that follows the head is audio. Blocks
    // sent by mistake would then show up as wrong audio.
    std::size_t n = metaint == 0 ? raw.size() - i : std::min(metaint, raw.size() - i);
    a.audio += raw.substr(i, n);
    i += n;
    if (i >= raw.size()) break;
    // The length byte counts units of 16 bytes and does not count itself: 200 makes a block of 1 +
    // 3200 bytes. The cast to unsigned char matters, because with a signed char 200 would read as
    // -56.
    std::size_t len = 1 + 16 * static_cast<unsigned char>(raw[i]);
    if (i + len > raw.size()) {
      a.rest = raw.substr(i);
      break;
    }
    a.blocks.push_back(raw.substr(i, len));
    i += len;
  }
  return a;
}

// Builds a block as the station should send it. The resize works both ways: the 28 bytes of
// "StreamTitle='Artist - Song';" are filled up with NULs to 32 for length 2, while a text longer
// than 16 * length is cut.
std::string block(int length, const std::string& text) {
  std::string b = text;
  b.resize(16 * static_cast<std::size_t>(length), '\0');
  return std::string(1, static_cast<char>(length)) + b;
}

TEST(Station, ServesTheScriptedStreamAndSavesTheRequest) {
  ScratchDir dir("station");
  // The number in front of each line says how many blocks in a row it gives. The lines add up to
  // eight blocks, and 9500 bytes at one block per 1000 need nine, so the last block shows the
  // script starting over. The doubled backslashes reach the file as escapes, which the station
  // itself must decode.
  writeFile(dir.file("script"),
            "# a comment\n"
            "2 title Artist - Song\n"
            "1 empty\n"
            "1 raw StreamUrl='x';StreamTitle='Song';\n"
            "1 raw a\\0b\\xFF\\\\\n"
            "1 title Caf\xC3\xA9 - \xE6\x97\xA5\n"
            "1 len 200 title Long\n"
            "1 len 1 title A suivre : Next One\n");
  StationProcess station({"--connections", "1", "--metaint", "1000", "--bytes", "9500", "--name", "Test FM",
                          "--header", "icy-genre: Jazz", "--script", dir.file("script")});
  // fetch() returns once the station has closed the connection or gone silent, so the saved
  // request is looked at after the exchange is over.
  Answer a = split(fetch(station.port(), kRequest), 1000);

  EXPECT_EQ(kRequest, station.requests());
  EXPECT_EQ("ICY 200 OK\r\nicy-name: Test FM\r\ncontent-type: audio/mpeg\r\nicy-br: 128\r\n"
            "icy-metaint: 1000\r\nicy-genre: Jazz\r\n\r\n",
            a.head);
  EXPECT_EQ(stationAudio(0, 9500), a.audio);
  // The explicit length 5 keeps the NUL inside the raw text; built from the bare literal, the
  // string would stop after "a".
  const std::vector<std::string> expected = {
      block(2, "StreamTitle='Artist - Song';"),
      block(2, "StreamTitle='Artist - Song';"),
      block(0, ""),
      block(3, "StreamUrl='x';StreamTitle='Song';"),
      block(1, std::string("a\0b\xFF\\", 5)),
      block(2, "StreamTitle='Caf\xC3\xA9 - \xE6\x97\xA5';"),
      block(200, "StreamTitle='Long';"),
      block(1, "StreamTitle='A s"),  // cut to the length byte
      block(2, "StreamTitle='Artist - Song';"),  // the script repeats
  };
  EXPECT_EQ(expected, a.blocks);
  EXPECT_TRUE(a.rest.empty());
  EXPECT_TRUE(station.waitFor(std::chrono::seconds(30)).value_or(ExitStatus{0, -1}).exitedWith(0));
}

TEST(Station, MetadataOnlyWhenTheRequestAsksForIt) {
  struct Case {
    const char* request;
    bool metadata;
  };
  const Case kCases[] = {
      {"GET / HTTP/1.0\r\nIcy-MetaData:1\r\n\r\n", true},
      {"GET / HTTP/1.0\nicy-metadata: 1\n\n", true},  // any case, bare LF
      {"GET / HTTP/1.0\r\nIcy-MetaData:0\r\n\r\n", false},
      {"GET / HTTP/1.0\r\n\r\n", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.request);
    // 1200 bytes with a block after every 500 make two blocks, after 500 and after 1000, and a
    // rest of 200 bytes that is too short for a third.
    StationProcess station({"--connections", "1", "--metaint", "500", "--bytes", "1200", "--title", "1", "T"});
    std::string raw = fetch(station.port(), c.request);
    EXPECT_EQ(c.request, station.requests());
    EXPECT_EQ(c.metadata, raw.find("icy-metaint: 500\r\n") != std::string::npos);
    // Without metadata the answer is split with 0, so a block sent unasked would land in the audio
    // and fail the comparison.
    Answer a = split(raw, c.metadata ? 500 : 0);
    EXPECT_EQ(stationAudio(0, 1200), a.audio);
    EXPECT_EQ(c.metadata ? 2u : 0u, a.blocks.size());
  }
}

TEST(Station, NextSectionsServeSuccessiveConnectionsWithContinuingOffsets) {
  // The four connections are shared out over three sections: one for the first, one for the
  // second, and two for the last. Options before the first --next belong to the first section.
  StationProcess station({"--connections", "4", "--metaint", "0", "--bytes", "1000",
                          "--next", "--http", "--bytes", "700", "--close-in-block", "1", "5", "--metaint", "300",
                          "--next", "--offset", "0", "--bytes", "100", "--bare-lf"});
  Answer first = split(fetch(station.port(), kRequest), 0);
  EXPECT_EQ(stationAudio(0, 1000), first.audio);

  // The second connection starts where the first stopped, and is cut inside its first block.
  Answer second = split(fetch(station.port(), kRequest), 300);
  EXPECT_EQ(0u, second.head.find("HTTP/1.0 200 OK\r\n"));
  // The section allows 700 bytes, but the connection is closed inside the block that follows the
  // first 300. split() puts an incomplete block into `rest`, not into `blocks`.
  EXPECT_EQ(stationAudio(1000, 300), second.audio);
  EXPECT_EQ(6u, second.rest.size());  // the length byte and 5 bytes of the block

  // The last section repeats: both restart at offset 0, with bare-LF headers.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    std::string raw = fetch(station.port(), kRequest);
    Answer last = split(raw, 0, "\n\n");
    EXPECT_EQ(std::string::npos, last.head.find('\r'));
    // The ICY status line shows that --http of the section before does not carry over to this one.
    EXPECT_EQ(0u, last.head.find("ICY 200 OK\nicy-name: "));
    EXPECT_EQ(stationAudio(0, 100), last.audio);
  }
  EXPECT_TRUE(station.waitFor(std::chrono::seconds(30)).value_or(ExitStatus{0, -1}).exitedWith(0));
  EXPECT_EQ(kRequest + kRequest + kRequest + kRequest, station.requests());
}

// A listener that stays connected: the request sent, its answer read as asked.
class Listener {
 public:
  // Nothing is thrown when connecting or sending fails: connected_ stays false and read() returns
  // an empty text. The chain of && also keeps connect() from being called with an invalid
  // descriptor.
  Listener(int port, const std::string& request) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                 ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The destructor closes the descriptor, so a copy would close it a second time, by when the
  // number may belong to another file.
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The first `size` bytes of the answer (fewer when it ends or stalls for 30 s first).
  std::string read(std::size_t size) {
    std::string answer;
    char buf[8192];
    while (connected_ && answer.size() < size) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) break;
      // No more is asked for than is still missing, so later bytes wait in the socket for the next
      // read(), and the connection stays open after the wanted part has come.
      const ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, size - answer.size()), 0);
      if (n <= 0) break;
      answer.append(buf, static_cast<std::size_t>(n));
    }
    return answer;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// Listeners are served at once: while the first one is held up, two more are served
// whole, each playing its own copy of the script of its section from the start, their
// audio going on from where the latest connection before them got to.
TEST(Station, ServesSeveralListenersAtOnce) {
  // There is no --connections here: the first connection stays open through the whole test, so the
  // station is not expected to end by itself.
  StationProcess station({"--metaint", "1000", "--title", "1", "Zero", "--stall-after", "2000", "60", "--next",
                          "--metaint", "1000", "--bytes", "3000", "--title", "1", "One", "--title", "1", "Two"});
  Listener first(station.port(), kRequest);
  const std::string head = "ICY 200 OK\r\nicy-name: Tunro Test Station\r\ncontent-type: audio/mpeg\r\n"
                           "icy-br: 128\r\nicy-metaint: 1000\r\n\r\n";
  const std::string zero = block(2, "StreamTitle='Zero';");
  // Two intervals and their blocks, then the first listener's connection stalls.
  Answer held = split(first.read(head.size() + 2 * (1000 + zero.size())), 1000);
  EXPECT_EQ(head, held.head);
  EXPECT_EQ(stationAudio(0, 2000), held.audio);
  EXPECT_EQ(std::vector<std::string>(2, zero), held.blocks);

  const std::vector<std::string> script = {block(2, "StreamTitle='One';"), block(2, "StreamTitle='Two';")};
  // The stalled connection got to 2000, so the second starts there; it takes 3000 bytes, which
  // puts the third at 5000. Each gets two blocks, after 1000 and 2000 bytes, and none after the
  // last byte, where the audio ends.
  for (const std::uint64_t start : {2000, 5000}) {
    SCOPED_TRACE(start);
    Answer whole = split(fetch(station.port(), kRequest), 1000);
    EXPECT_EQ(stationAudio(start, 3000), whole.audio);
    EXPECT_EQ(script, whole.blocks);
  }
  // The station says it has served a connection once it has closed it, which the
  // listener may see before the line is written.
  EXPECT_TRUE(station.process().waitForStdout("SERVED 3 ", std::chrono::seconds(10)));
  const std::string out = station.process().stdoutText();
  // Two CONNECTED lines with nothing between them show that the second listener was let in before
  // the first was done. The space after the number in "SERVED 1 " keeps longer numbers such as 10
  // from matching.
  EXPECT_NE(std::string::npos, out.find("CONNECTED 1\nCONNECTED 2\n")) << out;
  EXPECT_EQ(std::string::npos, out.find("SERVED 1 ")) << out;
  EXPECT_EQ(kRequest + kRequest + kRequest, station.requests());
}

// --audio-file: the file's bytes are the audio, over and over, across blocks and
// connections.
TEST(Station, ServesAnAudioFileOverAndOver) {
  ScratchDir dir("station");
  writeFile(dir.file("audio"), "0123456789");
  StationProcess station({"--connections", "2", "--audio-file", dir.file("audio"), "--metaint", "4", "--bytes", "13",
                          "--title", "1", "T"});
  // Thirteen bytes of a file of ten run once through it and on to "2", so the next connection
  // starts at "3". The blocks that fall after every fourth byte use up none of the file.
  EXPECT_EQ("0123456789012", split(fetch(station.port(), kRequest), 4).audio);
  EXPECT_EQ("3456789012345", split(fetch(station.port(), kRequest), 4).audio);
  EXPECT_TRUE(station.waitFor(std::chrono::seconds(30)).value_or(ExitStatus{0, -1}).exitedWith(0));
}

TEST(Station, ErrorAndRedirectAnswersCarryABodyAndNoAudio) {
  struct Case {
    std::vector<std::string> args;
    std::string answer;
  };
  // The answers are compared whole, so any audio after the body would fail the test. The "\\n"
  // reaches the station as a backslash and an n, and it must turn them into a line feed.
  const Case kCases[] = {
      {{"--redirect", "302", "/other"},
       "HTTP/1.0 302 Found\r\nContent-Type: text/html\r\nLocation: /other\r\n\r\n"
       "<html><body>Moved to /other</body></html>\n"},
      {{"--status", "HTTP/1.0 404 Not Found", "--body", "gone\\n"},
       "HTTP/1.0 404 Not Found\r\nContent-Type: text/html\r\n\r\ngone\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.answer);
    std::vector<std::string> args = {"--connections", "1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    StationProcess station(args);
    EXPECT_EQ(c.answer, fetch(station.port(), kRequest));
  }
}

// A file answer: a web server's headers and the audio from offset 0, the rest of it for
// a range with --ranges, the whole file again without.
TEST(Station, ServesAFileAndItsRanges) {
  const std::string ranged = "GET /f HTTP/1.0\r\nRange: bytes=600-\r\n\r\n";
  struct Case {
    std::vector<std::string> args;
    std::string request, head, body;
  };
  // A range from 600 of 1000 bytes leaves 600 to 999, which is 400 bytes; for a file of 500 it
  // starts past the end, hence 416. With --bytes 300 the Content-Length still says 1000, which
  // gives a download that breaks off early. Chunk sizes are hexadecimal: 258 is 600 and 190 is
  // 400.
  const Case kCases[] = {
      {{"--file", "1000"}, kRequest, "HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: 1000\r\n\r\n",
       stationAudio(0, 1000)},
      {{"--file", "1000", "--bytes", "300"}, kRequest,
       "HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: 1000\r\n\r\n", stationAudio(0, 300)},
      {{"--file", "1000"}, ranged, "HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: 1000\r\n\r\n",
       stationAudio(0, 1000)},
      {{"--file", "1000", "--ranges"}, ranged,
       "HTTP/1.0 206 Partial Content\r\nContent-Type: audio/mpeg\r\nContent-Length: 400\r\nAccept-Ranges: bytes\r\n"
       "Content-Range: bytes 600-999/1000\r\n\r\n",
       stationAudio(600, 400)},
      {{"--file", "500", "--ranges"}, ranged,
       "HTTP/1.0 416 Range Not Satisfiable\r\nContent-Type: text/html\r\n\r\n",
       "<html><body>HTTP/1.0 416 Range Not Satisfiable</body></html>\n"},
      // A chunked file: no Content-Length, ended by its last chunk.
      {{"--file", "1000", "--chunked", "600"}, kRequest,
       "HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\nTransfer-Encoding: chunked\r\n\r\n",
       "258\r\n" + stationAudio(0, 600) + "\r\n190\r\n" + stationAudio(600, 400) + "\r\n0\r\n\r\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.head);
    // A metaint is set and kRequest asks for metadata, yet the expected answers hold neither an
    // icy-metaint header nor blocks: a file is sent as plain audio.
    std::vector<std::string> args = {"--connections", "1", "--metaint", "100"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    StationProcess station(args);
    EXPECT_EQ(c.head + c.body, fetch(station.port(), c.request));
  }
}

TEST(Station, EndsByItselfAtItsTimeLimit) {
  // No client connects, so the time limit is what ends the station. Its exit code 2 sets this end
  // apart from the 0 of a station that has served all its connections.
  StationProcess station({"--timeout", "1"});
  auto status = station.waitFor(std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exitedWith(2)) << status->describe();
}

}  // namespace
