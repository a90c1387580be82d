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
    rec.start();
    const auto status = rec.waitForExit(60s);
    ASSERT_TRUE(status.has_value()) << rec.log();
    EXPECT_TRUE(status->exitedWith(0)) << status->describe();
    const auto files = rec.files();
    ASSERT_EQ(1u, files.size()) << rec.log();
    EXPECT_TRUE(sameBytes(audio(0, kFileSize), files.begin()->second));
    EXPECT_EQ(1u, count(rec.log(), "The whole file has been received (100000 bytes): the recording ends.\n"))
        << rec.log();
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
