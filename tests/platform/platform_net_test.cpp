// Name resolution and connections over IPv4 and IPv6, and the receive low-water mark of a
// loopback TCP connection.
#include "platform/platform_net.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "stream/mynet.h"
#include "tests/support/log_capture.h"
#include "tests/support/station_process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::StationProcess;

std::vector<std::string> texts(const std::vector<platform::Address>& addresses) {
  std::vector<std::string> out;
  for (const auto& a : addresses) out.push_back(a.text());
  return out;
}

// The name lookup of one test, restored at its end.
class Lookup : public ::testing::Test {
 protected:
  void TearDown() override { platform::setNameLookup({}); }
};

TEST_F(Lookup, LiteralsNeedNoLookup) {
  platform::setNameLookup([](const std::string&) {
    ADD_FAILURE() << "looked up";
    return std::vector<std::string>{};
  });
  using V = std::vector<std::string>;
  EXPECT_EQ(V{"127.0.0.1"}, texts(platform::resolve("127.0.0.1", 80, 1s)));
  EXPECT_EQ(V{"127.0.0.1"}, texts(platform::resolve("127.1", 80, 1s)));
  EXPECT_EQ(V{"::1"}, texts(platform::resolve("::1", 80, 1s)));
  EXPECT_EQ(V{"2001:db8::7"}, texts(platform::resolve("2001:DB8:0::7", 80, 1s)));
  EXPECT_EQ(platform::Family::IPv6, platform::resolve("::1", 80, 1s).front().family());
  EXPECT_EQ(platform::Family::IPv4, platform::resolve("127.0.0.1", 80, 1s).front().family());
  EXPECT_TRUE(platform::resolve("", 80, 1s).empty());
}

TEST_F(Lookup, NamesGiveBothFamilies) {
  const auto addresses = texts(platform::resolve("localhost", 8000, 5s));
  EXPECT_NE(addresses.end(), std::find(addresses.begin(), addresses.end(), "127.0.0.1"));
  // Nothing found says why, in the resolver's words.
  std::string why;
  EXPECT_TRUE(platform::resolve("no-such-host.invalid", 80, 5s, &why).empty());
  EXPECT_FALSE(why.empty());
}

// A resolver that never answers in time is given up at the limit; its late answer is
// dropped without harm.
TEST_F(Lookup, BoundedByTheLimit) {
  platform::setNameLookup([](const std::string&) {
    std::this_thread::sleep_for(1500ms);
    return std::vector<std::string>{"127.0.0.1"};
  });
  const auto start = std::chrono::steady_clock::now();
  std::string why;
  EXPECT_TRUE(platform::resolve("slow.example", 80, 300ms, &why).empty());
  EXPECT_EQ("no answer within 300 ms", why);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 1200ms);
  std::this_thread::sleep_for(1500ms);  // the abandoned lookup ends and frees its answer
}

// A name whose first address refuses (nothing on IPv6 there) connects through the next.
TEST_F(Lookup, ConnectTriesEachAddressInTurn) {
  testsupport::LogCapture log;
  platform::setNameLookup([](const std::string&) { return std::vector<std::string>{"::1", "127.0.0.1"}; });
  StationProcess station({"--connections", "1", "--bytes", "10"});
  ASSERT_GE(server_connect("both.example", station.port()), 0) << log.text();
  server_socket.close();
  EXPECT_NE(std::string::npos, log.text().find("No connection to ::1, trying the next address.\n")) << log.text();
}

TEST_F(Lookup, UnresolvedNameIsAFailedConnect) {
  testsupport::LogCapture log;
  platform::setNameLookup([](const std::string&) { return std::vector<std::string>{}; });
  EXPECT_EQ(-1, server_connect("nowhere.example", 80));
  EXPECT_NE(std::string::npos,
            log.text().find("Error with gethostbyname. exiting. (nowhere.example: unknown name; Tunro tries again)\n"))
      << log.text();
}

TEST(Ipv6, ConnectsToAStationOnTheIpv6Loopback) {
  if (!testsupport::haveIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  StationProcess station({"--ipv6", "--connections", "1", "--bytes", "10"});
  EXPECT_EQ("http://[::1]:" + std::to_string(station.port()) + "/stream", station.url());
  ASSERT_GE(server_connect("::1", station.port()), 0);
  server_socket.close();
}

using platform::WaitResult;

// A connected pair of TCP sockets on 127.0.0.1.
std::pair<platform::Socket, platform::Socket> loopbackPair() {
  int port = 0;
  const platform::Socket listener = platform::listenOnLoopback(platform::Family::IPv4, port);
  if (!listener.valid()) return {};
  platform::Socket client = platform::tcpSocket();
  const auto target = platform::resolve("127.0.0.1", static_cast<std::uint16_t>(port), 1s);
  if (target.empty() || !platform::connectWithin(client, target.front(), 2s)) return {};
  return {std::move(client), platform::acceptWithin(listener, 2s)};
}

void send(const platform::Socket& to, std::size_t n) {
  const std::string bytes(n, 'x');
  ASSERT_EQ(static_cast<ssize_t>(n), platform::sendAll(to.fd(), bytes.data(), n));
}

TEST(ReceiveLowWater, WakesOnlyOnceEnoughIsWaitingOrTheStreamEnds) {
  auto [reader, writer] = loopbackPair();
  ASSERT_TRUE(reader.valid() && writer.valid());
  ASSERT_TRUE(platform::setReceiveLowWater(reader.fd(), 100));

  send(writer, 60);
  EXPECT_EQ(WaitResult::TimedOut, platform::waitReadable(reader.fd(), 200ms));
  send(writer, 50);
  EXPECT_EQ(WaitResult::Ready, platform::waitReadable(reader.fd(), 2s));
  char buffer[256];
  EXPECT_EQ(110, platform::recvNow(reader.fd(), buffer, sizeof buffer));

  // Back to 1: a single byte wakes the wait again.
  ASSERT_TRUE(platform::setReceiveLowWater(reader.fd(), 1));
  send(writer, 1);
  EXPECT_EQ(WaitResult::Ready, platform::waitReadable(reader.fd(), 2s));
  EXPECT_EQ(1, platform::recvNow(reader.fd(), buffer, sizeof buffer));

  // The end of the stream wakes it whatever is waiting.
  ASSERT_TRUE(platform::setReceiveLowWater(reader.fd(), 100));
  send(writer, 10);
  writer.close();
  EXPECT_EQ(WaitResult::Ready, platform::waitReadable(reader.fd(), 2s));
  EXPECT_EQ(10, platform::recvNow(reader.fd(), buffer, sizeof buffer));
  EXPECT_EQ(0, platform::recvNow(reader.fd(), buffer, sizeof buffer));
}

// A blocking receive waits inside the call: it returns once the low-water mark is met,
// with what has come when the receive timeout passes first, and EAGAIN when nothing came.
TEST(ReceiveLowWater, ABlockingReceiveWaitsForTheAmountOrTheTimeout) {
  using Clock = std::chrono::steady_clock;
  auto [reader, writer] = loopbackPair();
  ASSERT_TRUE(reader.valid() && writer.valid());
  ASSERT_TRUE(platform::setReceiveLowWater(reader.fd(), 100));
  ASSERT_TRUE(platform::setReceiveTimeout(reader.fd(), 300ms));
  char buffer[256];

  auto start = Clock::now();
  errno = 0;
  EXPECT_EQ(-1, platform::recvWaiting(reader.fd(), buffer, sizeof buffer));
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
  EXPECT_GE(Clock::now() - start, 250ms);

  send(writer, 60);
  start = Clock::now();
  EXPECT_EQ(60, platform::recvWaiting(reader.fd(), buffer, sizeof buffer));
  EXPECT_GE(Clock::now() - start, 250ms);

  std::thread later([&writer] {
    std::this_thread::sleep_for(50ms);
    send(writer, 150);
  });
  ASSERT_TRUE(platform::setReceiveTimeout(reader.fd(), 10s));
  start = Clock::now();
  EXPECT_EQ(150, platform::recvWaiting(reader.fd(), buffer, sizeof buffer));
  EXPECT_LT(Clock::now() - start, 5s);
  later.join();
}

TEST(ReceiveLowWater, RefusedWithoutASocketOrBelowOne) {
  EXPECT_FALSE(platform::setReceiveLowWater(-1, 100));
  auto [reader, writer] = loopbackPair();
  ASSERT_TRUE(reader.valid());
  EXPECT_FALSE(platform::setReceiveLowWater(reader.fd(), 0));
}

}  // namespace
