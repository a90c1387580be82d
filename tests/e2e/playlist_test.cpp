// Playlist links, end to end: the program reads the playlist, tries its entries in order
// and records the first that streams; HLS, self-naming and too deep playlists fail.
#include <gtest/gtest.h>

#include <thread>

#include "platform/platform_net.h"
#include "tests/e2e/recorder.h"
#include "tests/support/icecast.h"
#include "tests/support/station_process.h"

namespace e2e {
namespace {

using testsupport::StationProcess;


std::size_t countOf(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

std::string deadUrl() { return "http://127.0.0.1:" + std::to_string(platform::pickFreeLoopbackPort()) + "/dead"; }

struct PlaylistCase {
  const char* what;
  const char* mount;
  const char* contentType;
  std::string (*body)(const std::string& dead, const std::string& live);
};
const PlaylistCase kPlaylists[] = {
    {".pls", "/radio.pls", "audio/x-scpls",
     [](const std::string& dead, const std::string& live) {
       return "[playlist]\nNumberOfEntries=2\nFile1=" + dead + "\nTitle1=Dead\nFile2=" + live + "\nTitle2=Live\nVersion=2\n";
     }},
    {".m3u mount served as text", "/radio.m3u", "text/plain",
     [](const std::string& dead, const std::string& live) {
       return "#EXTM3U\n#EXTINF:-1,Dead\n" + dead + "\n#EXTINF:-1,Live\n" + live + "\n";
     }},
    {"a pls told by its first bytes", "/listen", "application/octet-stream",
     [](const std::string& dead, const std::string& live) {
       return "[playlist]\r\nFile1=" + dead + "\r\nFile2=" + live + "\r\n";
     }},
};

// The dead first entry fails, the second records byte for byte; nothing of the playlist
// reaches a file (the files hold exactly the station's audio).
TEST(Playlists, EntriesTriedInOrder) {
  for (const auto& c : kPlaylists) {
    SCOPED_TRACE(c.what);
    StationProcess live(kThreeSongs);
    const std::string dead = deadUrl();
    StationProcess list({"--connections", "1", "--content-type", c.contentType, "--document", c.body(dead, live.url())});
    Recorder rec({"url = \"" + list.url(c.mount) + "\""});
    rec.start();
    ASSERT_TRUE(live.waitFor(120s).has_value()) << live.log() << rec.log();
    EXPECT_TRUE(rec.stop().exitedWith(0));
    expectThreeSongs(rec);
    const std::string log = rec.log();
    EXPECT_NE(std::string::npos, log.find("Playlist at " + list.url(c.mount) + ": 2 entries.\n")) << log;
    const std::size_t first = log.find("Trying playlist entry 1 of 2: " + dead + "\n");
    const std::size_t failed = log.find("Remote host connection failed. (", first);
    const std::size_t second = log.find("Trying playlist entry 2 of 2: " + live.url() + "\n");
    EXPECT_TRUE(first != std::string::npos && failed != std::string::npos && second != std::string::npos &&
                first < failed && failed < second)
        << log;
    EXPECT_EQ(1u, countOf(list.requests(), "GET "));
  }
}

// A playlist of 30 entries that all fail: one attempt tries the first 10 and says how
// many it left out, the round counts as one failed attempt of its pool entry, and the
// pool's next server is taken after it.
TEST(Playlists, ALongPlaylistCostsTenConnectionsAnAttempt) {
  StationProcess live(kThreeSongs);
  const std::string dead = deadUrl();
  std::string body = "#EXTM3U\n";
  for (int i = 1; i <= 30; ++i) body += dead + std::to_string(i) + "\n";
  StationProcess list({"--content-type", "audio/x-mpegurl", "--document", body});
  const std::string playlist = list.url("/long.m3u");
  Recorder rec({"url = \"" + playlist + "\"", "url = \"" + live.url() + "\""});
  rec.start();
  ASSERT_TRUE(live.waitFor(120s).has_value()) << live.log() << rec.log();
  EXPECT_TRUE(rec.stop().exitedWith(0));
  expectThreeSongs(rec);

  const std::string log = rec.log();
  const std::size_t roundEnd = log.find("No entry of the playlist at " + playlist + " answered.\n");
  ASSERT_NE(std::string::npos, roundEnd) << log;
  const std::string round = log.substr(0, roundEnd);
  EXPECT_EQ(10u, countOf(round, "Trying playlist entry ")) << log;
  EXPECT_EQ(10u, countOf(round, "Remote host connection failed. (")) << log;
  EXPECT_NE(std::string::npos, round.find("Trying playlist entry 10 of 30: " + dead + "10\n")) << log;
  EXPECT_NE(std::string::npos,
            round.find("Playlist at " + playlist + ": 20 of its 30 entries skipped (at most 10 tried an attempt).\n"))
      << log;
  EXPECT_EQ(0u, rec.process().stderrText().find("No entry of the playlist at " + playlist + " answered. (" +
                                                playlist + ", try 1)\nReconnecting to " + live.url() +
                                                " [try 1] in 5 sec.\n"))
      << rec.process().stderrText();
}

struct RefusedCase {
  const char* what;
  const char* mount;
  const char* contentType;
  std::string (*body)(const std::string& self, const std::string& live);
  const char* message;  // after "... at URL"
};
const RefusedCase kRefused[] = {
    {"HLS", "/live.m3u8", "application/vnd.apple.mpegurl",
     [](const std::string&, const std::string& live) {
       return "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n" + live + "\n";
     },
     "HLS playlist refused at %s: not an ICY stream.\n"},
    {"names itself", "/self.pls", "audio/x-scpls",
     [](const std::string& self, const std::string& live) { return "[playlist]\nFile1=" + live + "\nFile2=" + self + "\n"; },
     "The playlist at %s names itself.\n"},
    {"no stream entry", "/empty.m3u", "audio/x-mpegurl",
     [](const std::string&, const std::string&) { return std::string("#EXTM3U\nrtsp://a/b\nfile.mp3\n"); },
     "No stream URL in the playlist at %s\n"},
};

// Refused like a failed answer: the line says why, the attempts go on, the stream the
// playlist names is never asked for, and nothing is recorded.
TEST(Playlists, RefusedPlaylists) {
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.what);
    StationProcess live({"--metaint", "4096"});
    // The playlist names the URL it is served from: its port is chosen before it starts.
    const std::string port = std::to_string(platform::pickFreeLoopbackPort());
    const std::string selfNamed = "http://127.0.0.1:" + port + c.mount;
    StationProcess list(
        {"--port", port, "--content-type", c.contentType, "--document", c.body(selfNamed, live.url())});
    Recorder rec({"url = \"" + selfNamed + "\""});
    rec.start();
    char line[512];
    std::snprintf(line, sizeof line, c.message, selfNamed.c_str());
    ASSERT_TRUE(rec.waitForLog(line, 30s)) << rec.log();
    // And again at the next attempt.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (countOf(rec.log(), line) < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(2u, std::min<std::size_t>(2, countOf(rec.log(), line))) << rec.log();
    EXPECT_TRUE(rec.stop().exitedWith(4)) << "nothing was recorded";
    EXPECT_TRUE(rec.files().empty());
    EXPECT_EQ("", live.requests());
  }
}

// A text answer whose first bytes are not a playlist is the stream: the bytes looked at
// are recorded like all the others.
TEST(Playlists, TextAnswerThatIsAStream) {
  std::vector<std::string> args = kThreeSongs;
  args.insert(args.end(), {"--content-type", "text/plain"});
  StationProcess station(args);
  Recorder rec({"url = \"" + station.url() + "\""});
  rec.start();
  ASSERT_TRUE(station.waitFor(120s).has_value()) << station.log();
  EXPECT_TRUE(rec.stop().exitedWith(0));
  // Not an MP3 type, so no tags: the audio alone, byte for byte.
  const std::uint64_t m = 8192;
  const auto files = rec.files();
  ASSERT_EQ(3u, files.size()) << rec.log();
  EXPECT_TRUE(sameBytes(audio(m, 4 * m), files.at("Alpha - One.mp3")));
  EXPECT_TRUE(sameBytes(audio(4 * m, 7 * m), files.at("Beta - Two.mp3")));
  EXPECT_EQ(std::string::npos, rec.log().find("Playlist at"));
}

// Two levels of playlists are followed; a third is refused.
TEST(Playlists, NestingDepth) {
  {
    StationProcess live(kThreeSongs);
    StationProcess inner({"--connections", "1", "--content-type", "audio/x-mpegurl", "--document", live.url() + "\n"});
    StationProcess outer(
        {"--connections", "1", "--content-type", "audio/x-scpls", "--document", "[playlist]\nFile1=" + inner.url("/in.m3u") + "\n"});
    Recorder rec({"url = \"" + outer.url("/out.pls") + "\""});
    rec.start();
    ASSERT_TRUE(live.waitFor(120s).has_value()) << rec.log();
    EXPECT_TRUE(rec.stop().exitedWith(0));
    expectThreeSongs(rec);
  }
  {
    StationProcess live({"--metaint", "4096"});
    StationProcess third({"--content-type", "audio/x-mpegurl", "--document", live.url() + "\n"});
    StationProcess second({"--content-type", "audio/x-mpegurl", "--document", third.url("/3.m3u") + "\n"});
    StationProcess first({"--content-type", "audio/x-mpegurl", "--document", second.url("/2.m3u") + "\n"});
    Recorder rec({"url = \"" + first.url("/1.m3u") + "\""});
    rec.start();
    ASSERT_TRUE(rec.waitForLog("Playlists nested deeper than 2 at " + third.url("/3.m3u") + "\n", 30s)) << rec.log();
    EXPECT_TRUE(rec.stop().exitedWith(4)) << "nothing was recorded";
    EXPECT_TRUE(rec.files().empty());
    EXPECT_EQ("", live.requests());
  }
}

// Icecast answers /mount.m3u itself with the mount's URL.
TEST(Playlists, IcecastM3u) {
  if (!testsupport::IcecastServer::available()) GTEST_SKIP() << testsupport::kIcecastBinary << " is not installed";
  testsupport::IcecastServer icecast(120s);
  testsupport::IcecastSource source(icecast, "/live", {.name = "Ondes M3U"});
  ASSERT_TRUE(icecast.setTitle("/live", "Alpha - One"));
  Recorder rec({"url = \"" + icecast.url("/live.m3u") + "\""});
  rec.start();
  const std::string file = rec.recDir() + "Alpha - One.mp3";
  ASSERT_TRUE(rec.waitForLog("New file opened: " + shownPath(file) + "\n", 30s)) << rec.log();
  ASSERT_TRUE(rec.waitForLog("Playlist at " + icecast.url("/live.m3u") + ": 1 entries.\n", 1s)) << rec.log();
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(rec.stop().exitedWith(0));
  const std::string recorded = rec.files().at("Alpha - One.mp3");
  ASSERT_FALSE(recorded.empty());
  const auto start = locateStationAudio(recorded);
  ASSERT_TRUE(start.has_value()) << "not one stretch of the source's audio";
  EXPECT_TRUE(sameBytes(stationAudio(*start, recorded.size()), recorded));
}

}  // namespace
}  // namespace e2e
