// A file served by a web server (a Content-Length, no ICY header), end to end: it is
// recorded once, whole, and the program ends by itself; a connection lost halfway is
// followed by a request for the rest, and a server that sends the whole file again
// instead has what was received already dropped.
#include <gtest/gtest.h>

#include "tests/e2e/recorder.h"
#include "tests/support/station_process.h"

namespace e2e {
namespace {

using testsupport::StationProcess;

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

constexpr std::uint64_t kFileSize = 100000;

// The recording is one file, the station's audio [0, size), said to be whole once.
void expectOneWholeFile(const Recorder& rec, std::uint64_t size) {
  const auto files = rec.files();
  ASSERT_EQ(1u, files.size()) << rec.log();
  EXPECT_TRUE(sameBytes(audio(0, size), files.begin()->second));
  EXPECT_EQ(1u, count(rec.log(), "The whole file has been received (" + std::to_string(size) +
                                     " bytes): the recording ends.\n"))
      << rec.log();
}

// Runs the recorder until it ends by itself, as it does once a whole file has been
// received: with status 0.
void recordToTheEnd(Recorder& rec) {
  rec.start();
  const auto status = rec.waitForExit(60s);
  ASSERT_TRUE(status.has_value()) << rec.log();
  EXPECT_TRUE(status->exitedWith(0)) << status->describe();
}

// The station section of a file of kFileSize bytes, sending `bytes` of it at most.
std::vector<std::string> fileSection(bool ranges, std::optional<std::uint64_t> bytes = std::nullopt) {
  std::vector<std::string> args = {"--file", std::to_string(kFileSize)};
  if (ranges) args.push_back("--ranges");
  if (bytes) args.insert(args.end(), {"--bytes", std::to_string(*bytes)});
  return args;
}

TEST(WholeFile, RecordedOnceAcrossLostConnections) {
  struct Case {
    const char* what;
    bool ranges;
    bool playlist;                 // the pool's URL is a playlist that names the file
    std::vector<std::uint64_t> cuts;  // bytes each connection sends before it is lost
    std::vector<std::string> asked;   // the Range lines of the requests, in order
  };
  const Case cases[] = {
      {"one connection", true, false, {}, {}},
      // 40000 bytes, then 30000 more, then the rest.
      {"with ranges", true, false, {40000, 30000}, {"Range: bytes=40000-", "Range: bytes=70000-"}},
      // 40000 bytes, then the same 30000 again (nothing new), then the whole file.
      {"without ranges", false, false, {40000, 30000}, {"Range: bytes=40000-", "Range: bytes=40000-"}},
      // The playlist is asked for again as it was, only the file for its rest.
      {"through a playlist", true, true, {40000}, {"Range: bytes=40000-"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"--connections", std::to_string(c.cuts.size() + 1)};
    for (const std::uint64_t cut : c.cuts) {
      const std::vector<std::string> section = fileSection(c.ranges, cut);
      args.insert(args.end(), section.begin(), section.end());
      args.push_back("--next");
    }
    const std::vector<std::string> last = fileSection(c.ranges);
    args.insert(args.end(), last.begin(), last.end());
    StationProcess file(args);
    std::optional<StationProcess> playlist;
    std::string url = file.url("/song.mp3");
    if (c.playlist) {
      playlist.emplace(std::vector<std::string>{"--content-type", "audio/x-scpls", "--document",
                                                "[playlist]\\nFile1=" + url + "\\n"});
      url = playlist->url("/listen.pls");
    }
    Recorder rec({"url = \"" + url + "\""});
    ASSERT_NO_FATAL_FAILURE(recordToTheEnd(rec));
    expectOneWholeFile(rec, kFileSize);
    const std::string requests = file.requests();
    EXPECT_EQ(c.cuts.size() + 1, count(requests, "GET /song.mp3 HTTP/1.0\r\n")) << requests;
    EXPECT_EQ(c.asked.size(), count(requests, "Range:")) << requests;
    std::size_t at = 0;
    for (const std::string& line : c.asked) {
      at = requests.find(line + "\r\n", at);
      EXPECT_NE(std::string::npos, at) << line << "\n" << requests;
      if (at == std::string::npos) break;
      ++at;
    }
    if (playlist) {
      EXPECT_EQ(std::string::npos, playlist->requests().find("Range:"));
    }
  }
}

// The file changes on the server between two connections: the bytes received of the old
// one are never joined to the new one, which is recorded from its start into a file of
// its own. A 206 of a longer file (its Content-Range total is not the first answer's
// length) is a part of another version: it is asked for whole at once, and the old bytes
// go into incomplete/. A 200 of a shorter file (asked with the first answer's
// Last-Modified as If-Range) begins the new one at once; without incomplete the old
// bytes stay, with a notice, and the existing rule names the new file.
TEST(WholeFile, AnotherVersionIsNeverSpliced) {
  struct Case {
    const char* what;
    std::vector<std::string> config;
    std::vector<std::string> sections;  // the station's, --next between them
    std::string ifRange;                // asked of the second connection
    std::uint64_t newSize;
    const char* said;
    bool apart;  // the old bytes go into incomplete/
  };
  const Case cases[] = {
      {"a part of a longer file", {"incomplete = 1"},
       {"--file", "120000", "--ranges", "--bytes", "60000", "--header", "ETag: \"v1\"", "--next", "--file", "200000",
        "--ranges", "--next", "--file", "200000", "--ranges"},
       "If-Range: \"v1\"", 200000, "The file changed on the server: asking for the whole of the new one.\n", true},
      {"a shorter file", {"existing = version"},
       {"--file", "120000", "--bytes", "60000", "--header", "Last-Modified: Tue, 22 Dec 2026 10:00:00 GMT", "--next",
        "--file", "30000"},
       "If-Range: Tue, 22 Dec 2026 10:00:00 GMT", 30000,
       "The file changed on the server: recording the new one from its start (30000 bytes).\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"--connections", c.apart ? "3" : "2"};
    args.insert(args.end(), c.sections.begin(), c.sections.end());
    StationProcess file(args);
    std::vector<std::string> config = c.config;
    config.push_back("url = \"" + file.url("/song.mp3") + "\"");
    Recorder rec(config);
    ASSERT_NO_FATAL_FAILURE(recordToTheEnd(rec));

    const auto files = rec.files();
    ASSERT_EQ(2u, files.size()) << rec.log();
    std::string oldName, newName;
    for (const auto& [name, content] : files) (content.size() == 60000 ? oldName : newName) = name;
    ASSERT_FALSE(oldName.empty()) << rec.log();
    ASSERT_FALSE(newName.empty()) << rec.log();
    EXPECT_TRUE(sameBytes(audio(0, 60000), files.at(oldName)));
    EXPECT_TRUE(sameBytes(audio(0, c.newSize), files.at(newName)));
    const std::string log = rec.log();
    EXPECT_NE(std::string::npos, log.find(c.said)) << log;
    if (c.apart) {
      EXPECT_EQ("incomplete/" + newName, oldName);
    } else {
      EXPECT_EQ(newName, oldName.substr(0, oldName.size() - 4) + " (2).mp3");
      const std::string kept = " keeps the 60000 bytes received of the file before it changed.\n";
      EXPECT_NE(std::string::npos, log.find(shownPath(rec.recDir() + oldName) + kept)) << log;
    }
    EXPECT_EQ(1u, count(log, "The whole file has been received (" + std::to_string(c.newSize) +
                                 " bytes): the recording ends.\n"))
        << log;
    const std::string requests = file.requests();
    EXPECT_EQ(1u, count(requests, "Range: bytes=60000-\r\n" + c.ifRange + "\r\n")) << requests;
    EXPECT_EQ(1u, count(requests, "Range: bytes=")) << requests;
  }
}

// The request for the rest of a file keeps its Range and If-Range through a redirect.
TEST(WholeFile, TheRestIsAskedThroughARedirect) {
  StationProcess mirror({"--connections", "1", "--file", std::to_string(kFileSize), "--ranges", "--header",
                         "ETag: \"v1\""});
  StationProcess file({"--connections", "2", "--file", std::to_string(kFileSize), "--ranges", "--bytes", "40000",
                       "--header", "ETag: \"v1\"", "--next", "--redirect", "302", mirror.url("/mirror.mp3")});
  Recorder rec({"url = \"" + file.url("/song.mp3") + "\""});
  ASSERT_NO_FATAL_FAILURE(recordToTheEnd(rec));
  expectOneWholeFile(rec, kFileSize);
  const std::string ranged = "Range: bytes=40000-\r\nIf-Range: \"v1\"\r\n";
  EXPECT_EQ(1u, count(file.requests(), ranged)) << file.requests();
  EXPECT_EQ(1u, count(mirror.requests(), "GET /mirror.mp3 HTTP/1.0\r\n")) << mirror.requests();
  EXPECT_EQ(1u, count(mirror.requests(), ranged)) << mirror.requests();
}

// A chunked answer without ICY headers that ends with its last chunk is a file received
// whole: recorded once, and the program ends by itself, without asking again.
TEST(WholeFile, AChunkedFileEndsWithItsLastChunk) {
  StationProcess file({"--connections", "2", "--file", "50000", "--chunked", "7000"});
  Recorder rec({"url = \"" + file.url("/song.mp3") + "\""});
  ASSERT_NO_FATAL_FAILURE(recordToTheEnd(rec));
  expectOneWholeFile(rec, 50000);
  EXPECT_EQ(std::string::npos, rec.log().find("Connection error in recv")) << rec.log();
  EXPECT_EQ(1u, count(file.requests(), "GET /song.mp3 HTTP/1.0\r\n")) << file.requests();
}

// A radio stream that sends a Content-Length anyway (ICY headers) is no file: it is
// recorded past that length, as a stream.
TEST(WholeFile, AStreamWithALengthIsNoFile) {
  const std::uint64_t m = 4096;
  StationProcess station({"--connections", "1", "--metaint", "4096", "--header", "Content-Length: 5000", "--title",
                          "2", "Alpha - One", "--title", "2", "Beta - Two", "--script-end", "close"});
  Recorder rec({"url = \"" + station.url() + "\""});
  rec.start();
  EXPECT_TRUE(station.waitFor(120s).has_value());
  ASSERT_TRUE(rec.stop().exitedWith(0));
  const auto files = rec.files();
  ASSERT_EQ(2u, files.size()) << rec.log();
  EXPECT_TRUE(sameBytes(audio(m, 3 * m) + id3Tag("One", "Alpha", "Tunro Test Station"), files.at("Alpha - One.mp3")));
  EXPECT_EQ(std::string::npos, rec.log().find("The answer is a file")) << rec.log();
  EXPECT_EQ(std::string::npos, rec.log().find("whole file")) << rec.log();
}

}  // namespace
}  // namespace e2e
