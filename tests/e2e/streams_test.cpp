// Streams that are not the ideal ICY answer, end to end: no metadata interval, a
// chunked answer, a long header block, a status line that never ends, and hostile
// server text. In every case the recorded files hold exactly the audio that was sent.
#include <gtest/gtest.h>

#include <regex>

#include "tests/e2e/recorder.h"
#include "tests/support/station_process.h"

namespace e2e {
namespace {

using testsupport::StationProcess;

std::string urlLine(const StationProcess& station) {
  return "url = \"" + station.url("/stream") + "\"";
}

testsupport::ExitStatus finish(StationProcess& station, Recorder& rec) {
  EXPECT_TRUE(station.waitFor(120s).has_value()) << station.log();
  return rec.stop();
}

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Without icy-metaint there are no blocks to take out and no titles: song mode records
// the whole stream, across a reconnection, into one file named after the station (or
// the host) and the start time, numbered like a song with usenumbers, without a tag.
TEST(Streams, WithoutMetaintSongModeRecordsOneFileWhole) {
  const std::uint64_t each = 50000;
  struct Case { const char* what; std::vector<std::string> station, config; const char* name; };
  const Case cases[] = {
      {"named station", {"--name", "Radio/Libre"}, {}, "^RadioLibre \\d{4}-\\d\\d-\\d\\d \\d\\d-\\d\\d-\\d\\d\\.mp3$"},
      // An empty icy-name counts as none: the host names the file.
      {"no icy-name, numbered", {"--name", ""}, {"usenumbers = 1"},
       "^0001_127\\.0\\.0\\.1 \\d{4}-\\d\\d-\\d\\d \\d\\d-\\d\\d-\\d\\d\\.mp3$"},
      // So does one that cleaning leaves empty.
      {"icy-name of control characters", {"--name", "\x01\t\x1B"}, {},
       "^127\\.0\\.0\\.1 \\d{4}-\\d\\d-\\d\\d \\d\\d-\\d\\d-\\d\\d\\.mp3$"},
      // An Ogg type whose bytes are no Ogg pages is recorded as any stream, from its
      // first byte, although that is known only after many bytes.
      {"Ogg type, no pages", {"--name", "Radio", "--content-type", "application/ogg"}, {},
       "^Radio \\d{4}-\\d\\d-\\d\\d \\d\\d-\\d\\d-\\d\\d\\.ogg$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"--connections", "2", "--no-metaint", "--bytes", std::to_string(each)};
    args.insert(args.end(), c.station.begin(), c.station.end());
    StationProcess station(args);
    std::vector<std::string> config = {urlLine(station)};
    config.insert(config.end(), c.config.begin(), c.config.end());
    Recorder rec(config);
    rec.start();
    ASSERT_TRUE(finish(station, rec).exitedWith(0));
    const auto files = rec.files();
    ASSERT_EQ(1u, files.size()) << rec.log();
    EXPECT_TRUE(std::regex_match(files.begin()->first, std::regex(c.name))) << files.begin()->first;
    EXPECT_TRUE(sameBytes(audio(0, 2 * each), files.begin()->second));
    EXPECT_EQ(1u, count(rec.log(), "No titles in this stream: recording into one file.\n")) << rec.log();
    EXPECT_NE(std::string::npos, rec.log().find("[DEBUG PRIO 1]"));
  }
}

// In front-end mode the title field names the one file being recorded (its name without
// number and extension), from the first line on, not the placeholder of a song to come;
// the station's ':' is a '-' there, as in the name.
TEST(Streams, WithoutMetaintTheFrontEndShowsTheFileBeingRecorded) {
  StationProcess station({"--connections", "1", "--no-metaint", "--rate", "128000", "--bytes", "48000",
                          "--name", "Radio: Libre"});
  Recorder rec({urlLine(station), "usenumbers = 1"});
  rec.start({"-g"});
  ASSERT_TRUE(finish(station, rec).exitedWith(0));
  const auto files = rec.files();
  ASSERT_EQ(1u, files.size()) << rec.log();
  const std::string& name = files.begin()->first;
  ASSERT_EQ(0u, name.rfind("0001_Radio- Libre ", 0)) << name;
  const std::string shown = name.substr(5, name.size() - 5 - 4);
  const std::string out = rec.process().stdoutText();
  const std::size_t lines = count(out, "TUNROGUI:");
  EXPECT_GE(lines, 2u) << out;
  EXPECT_EQ(lines, count(out, "TUNROGUI:" + shown + ": :\n")) << out;
}

// The status line of a stream without metadata is redrawn about once a second, not at
// every read (a 4-second stream is read in some 125 pieces).
TEST(Streams, WithoutMetaintTheStatusIsRedrawnOnceASecond) {
  StationProcess station({"--connections", "1", "--no-metaint", "--rate", "128000", "--bytes", "64000"});
  Recorder rec({urlLine(station)});
  rec.start();
  ASSERT_TRUE(finish(station, rec).exitedWith(0));
  const std::string out = rec.process().stdoutText();
  const std::size_t redraws = count(out, "\r" + std::string(80, ' ') + "\r");
  EXPECT_GE(redraws, 2u) << out;
  EXPECT_LE(redraws, 12u) << out;
  // No titles to show: the line ends after the byte count.
  EXPECT_NE(std::string::npos, out.find("Ko] \r")) << out;
  const auto files = rec.files();
  ASSERT_EQ(1u, files.size());
  EXPECT_TRUE(sameBytes(audio(0, 64000), files.begin()->second));
}

// A chunked answer, chunks cut across audio and blocks alike, and ended by its last
// chunk in mid-song: the files are those of the plain answer, across the reconnection.
TEST(Streams, ChunkedAnswerIsDecodedBelowTheMetadata) {
  const std::uint64_t m = 4096, cut = 4 * m + 1000;
  StationProcess station({"--connections", "2", "--metaint", "4096", "--chunked", "700", "--bytes",
                          std::to_string(cut), "--title", "10", "Alpha - One", "--next", "--metaint",
                          "4096", "--chunked", "333", "--title", "2", "Alpha - One", "--title", "2",
                          "Beta - Two", "--script-end", "close"});
  Recorder rec({urlLine(station)});
  rec.start();
  ASSERT_TRUE(finish(station, rec).exitedWith(0));
  const auto files = rec.files();
  ASSERT_EQ(2u, files.size()) << rec.log();
  EXPECT_TRUE(sameBytes(audio(m, cut + 3 * m) + id3Tag("One", "Alpha", "Tunro Test Station"),
                        files.at("Alpha - One.mp3")));
  const std::string& last = files.at("Beta - Two.mp3");
  EXPECT_TRUE(sameBytes(audio(cut + 3 * m, cut + 3 * m + last.size()), last));
  EXPECT_GE(last.size(), m);
  EXPECT_EQ(2u, count(rec.log(), "Chunked answer: decoding the transfer coding.\n"));
}

// A header block of some 10 KB, on the first connection and on the reconnection in
// mid-song: it is read to its end, none of it reaches a file, and the metadata interval
// found past its first 4096 bytes still takes the blocks out.
TEST(Streams, LongHeaderBlocksNeverReachTheAudio) {
  const std::uint64_t m = 4096, cut = 3 * m + 500;
  StationProcess station({"--connections", "2", "--metaint", "4096", "--filler-headers", "700",
                          "--bytes", std::to_string(cut), "--title", "10", "Alpha - One", "--next",
                          "--metaint", "4096", "--filler-headers", "700", "--title", "2",
                          "Alpha - One", "--title", "2", "Beta - Two", "--script-end", "close"});
  Recorder rec({urlLine(station)});
  rec.start();
  ASSERT_TRUE(finish(station, rec).exitedWith(0));
  const auto files = rec.files();
  ASSERT_EQ(2u, files.size()) << rec.log();
  // The record is made of the first 4096 bytes, which hold no icy-name.
  EXPECT_TRUE(sameBytes(audio(m, cut + 3 * m) + id3Tag("One", "Alpha", "No Name"),
                        files.at("Alpha - One.mp3")));
  const std::string& last = files.at("Beta - Two.mp3");
  EXPECT_TRUE(sameBytes(audio(cut + 3 * m, cut + 3 * m + last.size()), last));
  EXPECT_EQ(2u, count(rec.log(), "Using metaint: 4096\n"));
}

// A first server whose status line is endless CR bytes is given up after 512 of them,
// and the next server of the pool is recorded.
TEST(Streams, EndlessStatusLineMovesOnToTheNextServer) {
  const std::uint64_t m = 4096;
  StationProcess broken({"--connections", "1", "--endless-cr"});
  StationProcess good({"--connections", "1", "--metaint", "4096", "--title", "2", "Alpha - One",
                       "--title", "2", "Beta - Two", "--script-end", "close"});
  Recorder rec({urlLine(broken), urlLine(good)});
  rec.start();
  ASSERT_TRUE(finish(good, rec).exitedWith(0));
  EXPECT_TRUE(broken.waitFor(30s).has_value());
  EXPECT_NE(std::string::npos, rec.log().find("Unknown error code received: 0 (an empty status line)\n"));
  // The failed answer counts as a failed try, as a refused connection does.
  EXPECT_NE(std::string::npos, rec.log().find("Reconnecting to " + good.url("/stream") + " [try 1] in 5 sec.\n"))
      << rec.log();
  const auto files = rec.files();
  ASSERT_EQ(2u, files.size()) << rec.log();
  EXPECT_TRUE(sameBytes(audio(m, 3 * m) + id3Tag("One", "Alpha", "Tunro Test Station"),
                        files.at("Alpha - One.mp3")));
}

// Server text with escape sequences, C1 controls, bidirectional overrides and a forged
// front-end line reaches neither the terminal nor the log raw; a redirect to a Location
// holding control characters is not followed (the header it tried to slip in arrives as
// a line of its own), and the next answer is recorded.
TEST(Streams, HostileHeaderTextIsCleaned) {
  const std::uint64_t m = 4096;
  StationProcess station(
      {"--connections", "2", "--redirect", "302", "/x\\x1b[2J\\r\\nX-Injected: 1", "--next",
       "--metaint", "4096", "--header", "X-Evil: \\x1b[2J\\x1b]0;pwned\\x07\\xc2\\x9b31m end",
       "--header", "TUNROGUI:Fake Title: :", "--header", "X-Bidi: song\\xe2\\x80\\xae3pm.exe",
       "--header", "X-Bare: a\\rTUNROGUI:late", "--title", "2", "Alpha - One", "--title", "2",
       "Beta - Two", "--script-end", "close"});
  Recorder rec({urlLine(station)});
  rec.start({"-g"});
  ASSERT_TRUE(finish(station, rec).exitedWith(0));
  const std::string out = rec.process().stdoutText();
  for (const char* raw : {"\x1b", "\x07", "\xc2\x9b", "\xe2\x80\xae", "\nTUNROGUI:Fake", "\r"}) {
    SCOPED_TRACE(testing::PrintToString(raw));
    EXPECT_EQ(std::string::npos, out.find(raw));
    EXPECT_EQ(std::string::npos, rec.log().find(raw));
  }
  EXPECT_NE(std::string::npos, out.find("\nX-Evil: [2J]0;pwned31m end\n")) << out;
  EXPECT_NE(std::string::npos, out.find("\nX-Bidi: song3pm.exe\n")) << out;
  EXPECT_NE(std::string::npos, out.find("\nX-Bare: aTUNROGUI:late\n")) << out;
  EXPECT_NE(std::string::npos, out.find("\nTUNROGUI:Alpha - One: :\n")) << out;
  EXPECT_NE(std::string::npos, rec.log().find("Cannot follow redirect to `/x[2J'.\n")) << rec.log();
  const auto files = rec.files();
  ASSERT_EQ(2u, files.size()) << rec.log();
  EXPECT_TRUE(sameBytes(audio(m, 3 * m) + id3Tag("One", "Alpha", "Tunro Test Station"),
                        files.at("Alpha - One.mp3")));
}

}  // namespace
}  // namespace e2e
