// SOCKS5 proxies, end to end: the real program records the test station through a real
// SOCKS5 proxy (microsocks on loopback), plain http and https inside the tunnel, with
// and without a user and password; socks5h hands the station's name to the proxy, socks5
// its address. The proxy's refusals are failed attempts with their reason, and the
// password is never shown.
#include <gtest/gtest.h>

#include <optional>

#include "platform/platform_net.h"
#include "tests/e2e/recorder.h"
#include "tests/support/certificates.h"
#include "tests/support/microsocks.h"
#include "tests/support/station_process.h"

namespace e2e {
namespace {

using testsupport::Microsocks;
using testsupport::MicrosocksOptions;
using testsupport::StationProcess;
using testsupport::TestCertificates;

const std::string kUser = "alice";
const std::string kPassword = "s3cretPw";

std::string line(const std::string& key, const std::string& value) { return key + " = \"" + value + "\""; }

std::vector<std::string> withTls(bool https, std::vector<std::string> args) {
  if (!https) return args;
  std::vector<std::string> all = TestCertificates::stationArgs(TestCertificates::shared().good());
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

void expectNoPassword(Recorder& rec) {
  const std::string all = rec.log() + rec.process().stdoutText() + rec.process().stderrText();
  EXPECT_EQ(std::string::npos, all.find(kPassword));
}

struct Through {
  const char* what;
  const char* scheme;  // socks5 or socks5h
  bool https;
  bool password;
  bool environment;    // the proxy from all_proxy instead of the proxy key
};
const Through kThrough[] = {
    {"socks5, http, password", "socks5", false, true, false},
    {"socks5h, http, password", "socks5h", false, true, false},
    {"socks5, https", "socks5", true, false, false},
    {"socks5h, https, password, from all_proxy", "socks5h", true, true, true},
};

// The files are the station's audio byte for byte; the station got the request of a
// direct connection; the proxy connected to the address (socks5) or resolved the name
// (socks5h) that Tunro sent it.
TEST(Socks, RecordsHttpAndHttpsStationsThroughASocksProxy) {
  if (!Microsocks::available()) GTEST_SKIP() << "microsocks is not installed";
  for (const Through& c : kThrough) {
    SCOPED_TRACE(c.what);
    MicrosocksOptions options;
    if (c.password) {
      options.user = kUser;
      options.password = kPassword;
    }
    Microsocks proxy(options);
    const bool names = std::string(c.scheme) == "socks5h";
    StationProcess station(withTls(c.https, kThreeSongs));
    // The proxy resolves "localhost" as its system says, to 127.0.0.1 or ::1: the same
    // station listens on both.
    std::optional<StationProcess> station6;
    if (names && testsupport::haveIpv6Loopback()) {
      try {
        std::vector<std::string> args = withTls(c.https, kThreeSongs);
        args.insert(args.end(), {"--ipv6", "--port", std::to_string(station.port())});
        station6.emplace(args);
      } catch (const std::runtime_error&) {
        // [::1] of that port is taken: the proxy's lookup gives 127.0.0.1 first here, or the test fails.
      }
    }
    const std::string url = station.urlFor(names ? "localhost" : "127.0.0.1");
    const std::string proxyUrl = c.password ? proxy.url(c.scheme, kUser, kPassword) : proxy.url(c.scheme);
    std::vector<std::string> config = {line("url", url), line("cafile", TestCertificates::shared().caFile())};
    testsupport::ProcessOptions env;
    if (c.environment)
      env.env = {"all_proxy=" + proxyUrl};
    else
      config.push_back(line("proxy", proxyUrl));
    Recorder rec(config);
    rec.start({}, env);
    ASSERT_TRUE(rec.waitForLog("Reconnecting to ", 60s)) << rec.log() << proxy.log();
    EXPECT_TRUE(rec.stop().exitedWith(0));
    expectThreeSongs(rec);

    const std::string port = std::to_string(station.port());
    EXPECT_NE(std::string::npos, proxy.log().find(": connected to " + std::string(names ? "localhost" : "127.0.0.1") +
                                                  ":" + port + "\n"))
        << proxy.log();
    EXPECT_NE(std::string::npos, rec.log().find("Connecting to " + url + " through the proxy " + proxy.url(c.scheme) + "\n"))
        << rec.log();
    const std::string requests = station.requests() + (station6 ? station6->requests() : "");
    EXPECT_EQ("GET /stream HTTP/1.0\r\nIcy-MetaData:1\r\nUser-Agent:Tunro/1.5\r\nHost: " +
                  std::string(names ? "localhost" : "127.0.0.1") + ":" + port + "\r\n\r\n",
              requests);
    expectNoPassword(rec);
  }
}

struct Refusal {
  const char* what;
  bool proxyUp;
  bool proxyWantsPassword;
  const char* password;  // the one the configuration gives; null: none
  bool stationUp;
  const char* reason;    // after "The proxy URL "
};
const Refusal kRefusals[] = {
    {"wrong password", true, true, "wr0ngPw", true, "refused the tunnel to 127.0.0.1:PORT: user name or password refused"},
    {"no password", true, true, nullptr, true, "refused the tunnel to 127.0.0.1:PORT: it asks for a user name and password"},
    {"station down", true, false, nullptr, false, "refused the tunnel to 127.0.0.1:PORT: connection refused"},
    {"proxy down", false, false, nullptr, true, "cannot be reached: Connection refused"},
};

// Each refusal is logged with its reason and counts as a failed connection attempt;
// nothing is recorded (status 4, the last failure said last) and the station is never
// asked.
TEST(Socks, RefusalsAreFailedAttemptsWithTheirReason) {
  if (!Microsocks::available()) GTEST_SKIP() << "microsocks is not installed";
  for (const Refusal& c : kRefusals) {
    SCOPED_TRACE(c.what);
    std::optional<Microsocks> proxy;
    if (c.proxyUp) {
      MicrosocksOptions options;
      if (c.proxyWantsPassword) {
        options.user = kUser;
        options.password = kPassword;
      }
      proxy.emplace(options);
    }
    const std::string proxyUrl =
        proxy ? proxy->url("socks5") : "socks5://127.0.0.1:" + std::to_string(platform::pickFreeLoopbackPort());
    std::optional<StationProcess> station;
    if (c.stationUp) station.emplace(std::vector<std::string>{"--metaint", "8192"});
    const std::string port = station ? std::to_string(station->port()) : std::to_string(platform::pickFreeLoopbackPort());
    const std::string url = "http://127.0.0.1:" + port + "/stream";
    const std::string key = c.password == nullptr ? proxyUrl : "socks5://" + kUser + ":" + c.password + "@" + proxyUrl.substr(9);
    Recorder rec({line("url", url), line("proxy", key)});
    rec.start();
    std::string reason = std::string("The proxy ") + proxyUrl + " " + c.reason;
    if (const std::size_t at = reason.find("PORT"); at != std::string::npos) reason.replace(at, 4, port);
    ASSERT_TRUE(rec.waitForLog(reason + "\n", 30s)) << rec.log();
    ASSERT_TRUE(rec.waitForLog("Reconnecting to " + url + " [try 1] in 5 sec.\n", 30s)) << rec.log();
    EXPECT_TRUE(rec.stop().exitedWith(4)) << "nothing was recorded";
    EXPECT_NE(std::string::npos, rec.process().stderrText().find("Nothing was recorded: no connection succeeded. The last "
                                                                 "failure: " + reason + " (" + url + ", try 1)\n"))
        << rec.process().stderrText();
    EXPECT_TRUE(rec.files().empty());
    if (station) {
      EXPECT_EQ("", station->requests());
    }
    EXPECT_EQ(std::string::npos, (rec.log() + rec.process().stderrText()).find("wr0ngPw"));
  }
}

}  // namespace
}  // namespace e2e
