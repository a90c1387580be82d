// Reaching a station, end to end: the user agent the server receives, a name lookup
// that never answers, and a station reachable only over IPv6.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "platform/platform_net.h"
#include "tests/e2e/recorder.h"
#include "tests/support/station_process.h"

namespace e2e {
namespace {

using testsupport::StationProcess;

const std::vector<std::string> kTwoSongs = {"--connections", "1", "--metaint", "4096", "--title", "2",
                                            "Alpha - One", "--title", "2", "Beta - Two", "--script-end", "close"};

// Both songs, byte for byte.
void expectTwoSongs(const Recorder& rec) {
  const std::uint64_t m = 4096;
  const auto files = rec.files();
  ASSERT_EQ(2u, files.size()) << rec.log();
  EXPECT_TRUE(sameBytes(audio(m, 3 * m) + id3Tag("One", "Alpha", "Tunro Test Station"), files.at("Alpha - One.mp3")));
  const std::string& last = files.at("Beta - Two.mp3");
  EXPECT_TRUE(sameBytes(audio(3 * m, 3 * m + last.size()), last));
}

TEST(UserAgent, DefaultAndSetValue) {
  struct Case { std::vector<std::string> config; const char* agent; };
  const Case cases[] = {{{}, "Tunro/1.5"}, {{"useragent = \"Mozilla/5.0 (X11; Linux x86_64)\""}, "Mozilla/5.0 (X11; Linux x86_64)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    StationProcess station(kTwoSongs);
    std::vector<std::string> config = c.config;
    config.push_back("url = \"" + station.url() + "\"");
    Recorder rec(config);
    rec.start();
    ASSERT_TRUE(station.waitFor(60s).has_value()) << station.log();
    EXPECT_TRUE(rec.stop().exitedWith(0));
    EXPECT_EQ("GET /stream HTTP/1.0\r\nIcy-MetaData:1\r\nUser-Agent:" + std::string(c.agent) + "\r\nHost: 127.0.0.1:" +
                  std::to_string(station.port()) + "\r\n\r\n",
              station.requests());
    expectTwoSongs(rec);
  }
}

// A UDP socket on a loopback address that takes the resolver's queries and never
// answers them.
class SilentDns {
 public:
  SilentDns() : socket_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    // An address of its own in 127/8, on the resolver's fixed port 53.
    for (int last = 2; last < 250 && !bound_; ++last) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(53);
      a.sin_addr.s_addr = htonl((127u << 24) | (83u << 16) | (53u << 8) | static_cast<unsigned>(last));
      if (::bind(socket_.fd(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
        bound_ = true;
        address_ = "127.83.53." + std::to_string(last);
      }
    }
  }
  bool bound() const { return bound_; }
  const std::string& address() const { return address_; }

 private:
  platform::Socket socket_;
  bool bound_ = false;
  std::string address_;
};

// Runs the recorder in a mount namespace of its own whose /etc/resolv.conf names the
// silent server; false when this machine does not allow that (not root, no unshare).
bool canUseOwnResolvConf() {
  const auto r = testsupport::runProcess("unshare", {"-m", "--", "sh", "-c", "mount --bind /dev/null /etc/hostname"},
                                         {}, 10s);
  return r.status.exitedWith(0);
}

// The lookup of a name whose DNS server never answers is given up within the wait
// limit, logged as a failed lookup, and tried again at the next attempt.
TEST(NameLookup, SilentDnsGivenUpWithinTheBoundAndRetried) {
  if (!canUseOwnResolvConf()) GTEST_SKIP() << "no mount namespace for a resolv.conf of the test's own";
  SilentDns dns;
  if (!dns.bound()) GTEST_SKIP() << "no loopback address free for a DNS port";
  Recorder rec({"url = \"http://radio.tunro-test.invalid:8000/stream\""});
  // The resolver would wait 30 s for each of its queries.
  const std::string resolv = rec.dir() + "/resolv.conf";
  testsupport::writeFile(resolv, "nameserver " + dns.address() + "\noptions timeout:30 attempts:2\n");
  const auto start = std::chrono::steady_clock::now();
  rec.startThrough({"unshare", "-m", "--", "sh", "-c", "mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"", resolv});
  const std::string failed =
      "Error with gethostbyname. exiting. (radio.tunro-test.invalid: no answer within 10 seconds; Tunro tries again)\n";
  ASSERT_TRUE(rec.waitForLog(failed, 40s)) << rec.log();
  const auto first = std::chrono::steady_clock::now() - start;
  // The first attempt comes at once; its lookup is given up after 10 s.
  EXPECT_GE(first, 9500ms);
  EXPECT_LT(first, 25s);  // far below the resolver's own 60 s, with room for a busy machine
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (rec.log().find(failed) == rec.log().rfind(failed) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  EXPECT_NE(rec.log().find(failed), rec.log().rfind(failed)) << "no second attempt\n" << rec.log();
  EXPECT_NE(std::string::npos, rec.log().find("Reconnecting to http://radio.tunro-test.invalid:8000/stream [try 1]"));
  EXPECT_TRUE(rec.stop().exitedWith(4)) << "nothing was recorded";
}

TEST(Ipv6, RecordsAStationOnlyOnTheIpv6Loopback) {
  if (!testsupport::haveIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  StationProcess station([] {
    std::vector<std::string> args = kTwoSongs;
    args.push_back("--ipv6");
    return args;
  }());
  Recorder rec({"url = \"" + station.url() + "\""});
  rec.start();
  ASSERT_TRUE(station.waitFor(60s).has_value()) << station.log();
  EXPECT_TRUE(rec.stop().exitedWith(0));
  expectTwoSongs(rec);
  EXPECT_NE(std::string::npos, station.requests().find("\r\nHost: [::1]:" + std::to_string(station.port()) + "\r\n"));
}

}  // namespace
}  // namespace e2e
