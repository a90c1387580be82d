// The Windows layer's sockets: address literals and bounded lookups, connects over
// Winsock, readiness waits on socket events that the stop event ends at once, sends and
// receives that block inside the layer over non-blocking sockets, and what Winsock has
// no counterpart for (the receive low-water mark).
#include "platform/platform_net.h"

#include <winsock2.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "stream/mynet.h"
#include "tests/support/log_capture.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::WaitResult;

std::vector<std::string> texts(const std::vector<platform::Address>& addresses) {
  std::vector<std::string> out;
  for (const auto& a : addresses) out.push_back(a.text());
  return out;
}

class WindowsLookup : public ::testing::Test {
 protected:
  void TearDown() override { platform::setNameLookup({}); }
};

TEST_F(WindowsLookup, LiteralsNeedNoLookupAndNamesAreBounded) {
  platform::setNameLookup([](const std::string&) {
    std::this_thread::sleep_for(1500ms);
    return std::vector<std::string>{"127.0.0.1"};
  });
  using V = std::vector<std::string>;
  EXPECT_EQ(V{"127.0.0.1"}, texts(platform::resolve("127.0.0.1", 80, 1s)));
  EXPECT_EQ(V{"127.0.0.1"}, texts(platform::resolve("127.1", 80, 1s)));
  EXPECT_EQ(V{"255.255.255.255"}, texts(platform::resolve("255.255.255.255", 80, 1s)));
  EXPECT_EQ(V{"::1"}, texts(platform::resolve("::1", 80, 1s)));
  EXPECT_EQ(platform::Family::IPv6, platform::resolve("::1", 80, 1s).front().family());
  EXPECT_TRUE(platform::resolve("", 80, 1s).empty());
  // A name goes to the (slow) lookup, which is given up at the limit.
  const auto start = Clock::now();
  std::string why;
  EXPECT_TRUE(platform::resolve("slow.example", 80, 300ms, &why).empty());
  EXPECT_LT(Clock::now() - start, 1200ms);
  EXPECT_EQ("no answer within 300 ms", why);
  std::this_thread::sleep_for(1500ms);  // the abandoned lookup ends and drops its answer
  platform::setNameLookup({});
  const auto local = texts(platform::resolve("localhost", 8000, 5s));
  EXPECT_NE(local.end(), std::find(local.begin(), local.end(), "127.0.0.1"));
  // A name that does not resolve says why, in the system's words.
  why.clear();
  EXPECT_TRUE(platform::resolve("no-such-host.invalid", 80, 5s, &why).empty());
  EXPECT_FALSE(why.empty());
}

TEST(WindowsSockets, ServerConnectSaysWhichSocketsAndFailsOnARefusedPort) {
  testsupport::LogCapture log;
  const int refusing = platform::pickFreeLoopbackPort();
  ASSERT_GT(refusing, 0);
  const auto start = Clock::now();
  EXPECT_EQ(-3, server_connect("127.0.0.1", refusing));
  EXPECT_LT(Clock::now() - start, 5s);
  // Why, as Winsock said it, for the proxy's message.
  const platform::SystemError why = platform::lastError();
  EXPECT_EQ(WSAECONNREFUSED, why.code) << why.text;
  EXPECT_FALSE(why.text.empty());
  EXPECT_NE(std::string::npos, log.text().find("Using win32 sockets\n")) << log.text();
  EXPECT_NE(std::string::npos, log.text().find("Remote host connection failed. (" + why.text + ")\n")) << log.text();
  EXPECT_FALSE(platform::startSockets().has_value());
}

TEST(WindowsSockets, WaitsSendsAndReceives) {
  auto [a, b] = platform::localSocketPair();
  ASSERT_TRUE(a.valid() && b.valid());
  char buffer[256];
  EXPECT_EQ(platform::kWouldBlock, platform::recvNow(a.fd(), buffer, sizeof buffer));
  const auto start = Clock::now();
  EXPECT_EQ(WaitResult::TimedOut, platform::waitReadable(a.fd(), 200ms));
  EXPECT_GE(Clock::now() - start, 180ms);
  EXPECT_EQ(WaitResult::Ready, platform::waitWritable(a.fd(), 1s));
  ASSERT_EQ(5, platform::sendAll(b.fd(), "hello", 5));
  EXPECT_EQ(WaitResult::Ready, platform::waitReadable(a.fd(), 2s));
  EXPECT_EQ(5, platform::recvNow(a.fd(), buffer, sizeof buffer));
  // A blocking receive waits for what comes later.
  std::thread later([&b] {
    std::this_thread::sleep_for(200ms);
    platform::sendAll(b.fd(), "x", 1);
  });
  EXPECT_EQ(1, platform::recv(a.fd(), buffer, sizeof buffer));
  later.join();
  // The end of the stream wakes a wait and reads as 0.
  b.close();
  EXPECT_EQ(WaitResult::Ready, platform::waitReadable(a.fd(), 2s));
  EXPECT_EQ(0, platform::recvNow(a.fd(), buffer, sizeof buffer));
  EXPECT_EQ(WaitResult::Error, platform::waitReadable(platform::kNoSocket, 1s));
}

// More than the socket buffers hold: sendAll waits inside the layer until the reader
// has taken enough, and every byte arrives in order.
TEST(WindowsSockets, LargeSendsArriveWhole) {
  auto [a, b] = platform::localSocketPair();
  ASSERT_TRUE(a.valid() && b.valid());
  std::string bytes(4 << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 4096);
  std::thread writer([&] { EXPECT_EQ(static_cast<ssize_t>(bytes.size()), platform::sendAll(b.fd(), bytes.data(), bytes.size())); });
  std::string got;
  char buffer[16384];
  while (got.size() < bytes.size() && platform::waitReadable(a.fd(), 5s) == WaitResult::Ready) {
    const ssize_t n = platform::recvNow(a.fd(), buffer, sizeof buffer);
    if (n == platform::kWouldBlock) continue;
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  writer.join();
  EXPECT_TRUE(got == bytes) << got.size() << " of " << bytes.size() << " bytes";
}

// Winsock has no SO_RCVLOWAT: only the usual wake for every byte is taken.
TEST(WindowsSockets, ReceiveLowWaterIsRefusedButForOne) {
  auto [a, b] = platform::localSocketPair();
  ASSERT_TRUE(a.valid());
  EXPECT_TRUE(platform::setReceiveLowWater(a.fd(), 1));
  EXPECT_FALSE(platform::setReceiveLowWater(a.fd(), 100));
  EXPECT_FALSE(platform::setReceiveLowWater(platform::kNoSocket, 1));
}

// A stop (here the stop timer's; Ctrl-C sets the same event) ends a readiness wait and a
// connect at once, whatever their limits.
TEST(WindowsStopDeathTest, EndsEveryWaitAtOnce) {
  const auto run = [] {
    auto [a, b] = platform::localSocketPair();
    if (!a.valid()) std::_Exit(3);
    platform::installStopHandlers();
    platform::stopAfter(1);
    const auto start = Clock::now();
    const WaitResult waited = platform::waitReadable(a.fd(), 30s);
    const auto took = Clock::now() - start;
    // Once stopped, a sleep and a wait end before they begin.
    platform::sleepSeconds(30);
    const bool after = platform::waitReadable(a.fd(), 30s) == WaitResult::Error;
    const bool onTime = took >= 900ms && took < 5s && Clock::now() - start < 6s;
    std::_Exit(waited == WaitResult::Error && after && onTime ? 0 : 1);
  };
  EXPECT_EXIT(run(), testing::ExitedWithCode(0), "");
}

}  // namespace
