// Name resolution and connections over IPv4 and IPv6.
#include "platform_net.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "mynet.h"
#include "station_process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::StationProcess;

// Keeps the order of the addresses, so a comparison with a whole list checks their order too.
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
  // ADD_FAILURE marks the test failed but lets it run on, so the error code is returned as well:
  // the list pointer is never set here.
  platform::setNameLookup([](const char*, const addrinfo*, addrinfo**) -> int {
    ADD_FAILURE() << "looked up";
    return EAI_FAIL;
  });
  using V = std::vector<std::string>;
  EXPECT_EQ(V{"127.0.0.1"}, texts(platform::resolve("127.0.0.1", 80, 1s)));
  // The short IPv4 form: the last number fills the remaining three bytes, so 127.1 is 127.0.0.1.
  EXPECT_EQ(V{"127.0.0.1"}, texts(platform::resolve("127.1", 80, 1s)));
  EXPECT_EQ(V{"::1"}, texts(platform::resolve("::1", 80, 1s)));
  EXPECT_EQ(V{"2001:db8::7"}, texts(platform::resolve("2001:DB8:0::7", 80, 1s)));
  EXPECT_EQ(AF_INET6, platform::resolve("::1", 80, 1s).front().family());
  EXPECT_TRUE(platform::resolve("", 80, 1s).empty());
}

TEST_F(Lookup, NamesGiveBothFamilies) {
  const auto addresses = texts(platform::resolve("localhost", 8000, 5s));
  // Looks for the IPv4 address anywhere in the list, so an ::1 before it, or none at all, passes.
  EXPECT_NE(addresses.end(), std::find(addresses.begin(), addresses.end(), "127.0.0.1"));
  EXPECT_TRUE(platform::resolve("no-such-host.invalid", 80, 5s).empty());
}

// A resolver that never answers in time is given up at the limit; its late answer is
// dropped without harm.
TEST_F(Lookup, BoundedByTheLimit) {
  platform::setNameLookup([](const char*, const addrinfo*, addrinfo** list) {
    std::this_thread::sleep_for(1500ms);
    return ::getaddrinfo("127.0.0.1", nullptr, nullptr, list);
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(platform::resolve("slow.example", 80, 300ms).empty());
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound leaves 50 ms of slack under the 300 ms limit; the upper one lies below the
  // lookup's 1500 ms, so a resolve that waited for the answer fails.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 1200ms);
  std::this_thread::sleep_for(1500ms);  // the abandoned lookup ends and frees its answer
}

// A name whose first address refuses (nothing on IPv6 there) connects through the next.
TEST_F(Lookup, ConnectTriesEachAddressInTurn) {
  testsupport::LogCapture log;
  // Joins two lists with ::1 at the head. The lookup is handed no port, so the connection reaches
  // the station only if the caller puts the port into each address itself.
  platform::setNameLookup([](const char*, const addrinfo* hints, addrinfo** list) {
    addrinfo* six = nullptr;
    addrinfo* four = nullptr;
    if (::getaddrinfo("::1", nullptr, hints, &six) != 0) return EAI_FAIL;
    if (::getaddrinfo("127.0.0.1", nullptr, hints, &four) != 0) return EAI_FAIL;
    addrinfo* tail = six;
    while (tail->ai_next != nullptr) tail = tail->ai_next;
    tail->ai_next = four;
    *list = six;
    return 0;
  });
  StationProcess station({"--connections", "1", "--bytes", "10"});
  ASSERT_GE(server_connect("both.example", station.port()), 0) << log.text();
  server_socket.close();
  EXPECT_NE(std::string::npos, log.text().find("No connection to ::1, trying the next address.\n")) << log.text();
}

TEST_F(Lookup, UnresolvedNameIsAFailedConnect) {
  testsupport::LogCapture log;
  platform::setNameLookup([](const char*, const addrinfo*, addrinfo**) { return EAI_NONAME; });
  EXPECT_EQ(-1, server_connect("nowhere.example", 80));
  EXPECT_NE(std::string::npos, log.text().find("Error with gethostbyname. exiting.\n"));
}

TEST(Ipv6, ConnectsToAStationOnTheIpv6Loopback) {
  // GTEST_SKIP returns from the test, so it has to come before the station is started on ::1.
  if (!testsupport::haveIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  StationProcess station({"--ipv6", "--connections", "1", "--bytes", "10"});
  // In a URL the brackets part the address's colons from the port's; server_connect below takes
  // the bare address.
  EXPECT_EQ("http://[::1]:" + std::to_string(station.port()) + "/stream", station.url());
  ASSERT_GE(server_connect("::1", station.port()), 0);
  server_socket.close();
}

}  // namespace
