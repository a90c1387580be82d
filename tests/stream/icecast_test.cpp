// The stream source against a real Icecast server.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "recording/stats.h"
#include "stream/mynet.h"
#include "support/debug.h"
#include "tests/support/icecast.h"
#include "tests/support/pool_turn.h"
#include "tools/station_audio.h"

namespace {

using testsupport::IcecastServer;
using testsupport::IcecastSource;

// The pool, its position and the server socket are globals that outlive a test. They are reset
// both before and after, so no test depends on which one ran earlier.
class Icecast : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp and the test body isn't run, but TearDown still is.
    if (!IcecastServer::available()) GTEST_SKIP() << testsupport::kIcecastBinary << " is not installed";
    serversPool.entries.clear();
    poolPosition = 0;
  }
  void TearDown() override {
    server_socket.close();
    serversPool.entries.clear();
    poolPosition = 0;
  }
};

TEST_F(Icecast, ReconnectParsesTheMountsHeaders) {
  IcecastServer icecast;
  // The source is declared after its server, so it is destroyed first, while the server still
  // runs.
  IcecastSource source(icecast, "/live", {.name = "Ondes Icecast", .genre = "Jazz"});
  ASSERT_TRUE(addPoolUrl(serversPool, icecast.url("/live")));
  std::unique_ptr<StreamInfo> info;
  // The counter runs on across the tests of a process, so just its growth is compared.
  const int reconnectionsBefore = tunroStats.reconnections;
  ASSERT_GE(reconnect(1, 0, 1, &info, testsupport::poolTurn()), 0);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ("Ondes Icecast", info->name);
  EXPECT_EQ("Jazz", info->genre);
  EXPECT_EQ("audio/mpeg", info->content_type);
  EXPECT_EQ(testsupport::kIcecastMetaint, info->metaint);
  EXPECT_EQ(1, info->server_kind);
  EXPECT_EQ(1, tunroStats.reconnections - reconnectionsBefore);

  server_close();
}

// A result shorter than n means that the stream ended, failed or stayed silent for kWait, so
// callers check the size. With n at 0 nothing is read.
std::string readFromServer(std::size_t n) {
  std::string out;
  while (out.size() < n) {
    char buf[kRecvPiece];
    // The request is capped at what is still missing. One byte too many would be lost to the next
    // call, which has to start exactly at the metadata.
    const ssize_t got = readWithin(server_socket, buf, std::min(sizeof buf, n - out.size()), kWait);
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

// The connection stands on the first audio byte, and the title set through the admin
// interface arrives in the first metadata block.
TEST_F(Icecast, StreamAndTitleFollowTheHeaders) {
  IcecastServer icecast;
  IcecastSource source(icecast, "/live");
  ASSERT_TRUE(icecast.setTitle("/live", "Artiste - Chanson d'\xC3\xA9t\xC3\xA9"));
  ASSERT_TRUE(addPoolUrl(serversPool, icecast.url("/live")));
  std::unique_ptr<StreamInfo> info;
  ASSERT_GE(reconnect(1, 0, 1, &info, testsupport::poolTurn()), 0);
  ASSERT_NE(info, nullptr);
  // After exactly metaint bytes of audio the next byte on the connection is the length of the
  // metadata block.
  const std::string audio = readFromServer(static_cast<std::size_t>(info->metaint));
  ASSERT_EQ(static_cast<std::size_t>(info->metaint), audio.size());
  EXPECT_TRUE(locateStationAudio(audio).has_value());  // the source's audio, unchanged
  const std::string length = readFromServer(1);
  ASSERT_EQ(1u, length.size());
  // The length byte counts units of 16, so 3 announces 48 bytes. The cast keeps a value above 127
  // from turning negative where char is signed.
  const std::string block = readFromServer(16u * static_cast<unsigned char>(length[0]));
  EXPECT_NE(std::string::npos, block.find("StreamTitle='Artiste - Chanson d'\xC3\xA9t\xC3\xA9';")) << block;
  EXPECT_TRUE(source.running());
}

// Icecast ends with the test process even when no destructor runs.
TEST_F(Icecast, StopsWhenTheTestDies) {
  testsupport::ScratchDir dir("icecast-orphan");
  const std::string portFile = dir.file("port");
  // The statement runs in a child process whose variables the parent can't see, so the port comes
  // back through the file.
  EXPECT_EXIT(
      {
        IcecastServer icecast;
        testsupport::writeFile(portFile, std::to_string(icecast.port()));
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  const int port = std::stoi(testsupport::readFile(portFile));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool answering = true;
  while (answering && std::chrono::steady_clock::now() < deadline) {
    // Code 0 is taken as no answer. The server may need a moment to end, hence the repeated tries
    // for up to 20 seconds.
    answering = testsupport::httpExchange(port, "GET /status-json.xsl HTTP/1.0\r\n\r\n").code != 0;
    if (answering) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_FALSE(answering);
}

// A mount that nobody feeds answers 404: the connection is closed.
TEST_F(Icecast, MissingMountIsRefused) {
  IcecastServer icecast;
  ServSettings where;
  where.host = "127.0.0.1";
  where.port = icecast.port();
  where.mp = "/nothing";
  // No pool turn picks a server in this test, so the current one is set by hand before connecting.
  currentServer() = where;
  ASSERT_GE(server_connect(where.host, where.port), 0);
  ASSERT_GT(sendHeaders(server_socket, where, 1), 0);
  EXPECT_EQ(nullptr, readStreamInfo());
  EXPECT_FALSE(server_socket.isOpen());
}

}  // namespace
