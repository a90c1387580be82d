// Proxies, end to end: the real program records the test station through a real proxy
// (tinyproxy on loopback), plain http by absolute-form requests and https through a
// CONNECT tunnel, with Basic authentication; the proxy's refusals are failed attempts
// with their reason; the environment's proxy is used, and no_proxy decides per host,
// for redirects and playlist entries too. The password is never shown.
#include <gtest/gtest.h>

#include "platform/platform_net.h"
#include "support/proxy.h"
#include "tests/e2e/recorder.h"
#include "tests/support/certificates.h"
#include "tests/support/station_process.h"
#include "tests/support/tinyproxy.h"

namespace e2e {
namespace {

using testsupport::CertificatePair;
using testsupport::StationProcess;
using testsupport::TestCertificates;
using testsupport::Tinyproxy;
using testsupport::TinyproxyOptions;

const std::string kUser = "alice";
const std::string kPassword = "s3cretPw";
const std::string kWrongPassword = "wr0ngPw";

const TestCertificates& certificates() { return TestCertificates::shared(); }

std::vector<std::string> tls(const CertificatePair& pair, std::vector<std::string> args) {
  std::vector<std::string> all = TestCertificates::stationArgs(pair);
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

TinyproxyOptions withAuth() {
  TinyproxyOptions o;
  o.user = kUser;
  o.password = kPassword;
  return o;
}

std::string line(const std::string& key, const std::string& value) { return key + " = \"" + value + "\""; }

// Neither password, nor the credentials as they went to the proxy, in what the program
// wrote: the log, its standard output and error.
void expectNoPassword(Recorder& rec) {
  const std::string all = rec.log() + rec.process().stdoutText() + rec.process().stderrText();
  for (const std::string& secret : {kPassword, kWrongPassword, base64Encode(kUser + ":" + kPassword),
                                    base64Encode(kUser + ":" + kWrongPassword)})
    EXPECT_EQ(std::string::npos, all.find(secret)) << secret;
}

// Waits for the station to end by itself, then for the program to have read the end of
// its stream (the proxy may still hold bytes when the station is gone), then stops it.
void finish(StationProcess& station, Recorder& rec) {
  ASSERT_TRUE(station.waitFor(120s).has_value()) << station.log() << rec.log();
  EXPECT_TRUE(rec.waitForLog("Reconnecting to ", 30s)) << rec.log();
  EXPECT_TRUE(rec.stop().exitedWith(0));
}

std::string deadPort() { return std::to_string(platform::pickFreeLoopbackPort()); }

// Both kinds of station through the authenticating proxy: the files are the station's
// audio byte for byte. The proxy took an absolute-form request or a tunnel to the
// station's name, and nothing of the credentials reached the station.
TEST(Proxy, RecordsHttpAndHttpsStationsThroughAnAuthenticatingProxy) {
  if (!Tinyproxy::available()) GTEST_SKIP() << "tinyproxy is not installed";
  for (const bool https : {false, true}) {
    SCOPED_TRACE(https ? "https" : "http");
    Tinyproxy proxy(withAuth());
    StationProcess station(https ? tls(certificates().good(), kThreeSongs) : kThreeSongs);
    const std::string url = https ? station.urlFor("localhost") : station.url();
    std::vector<std::string> config = {line("url", url), line("proxy", proxy.url(kUser, kPassword))};
    if (https) config.push_back(line("cafile", certificates().caFile()));
    Recorder rec(config);
    rec.start();
    ASSERT_NO_FATAL_FAILURE(finish(station, rec));
    expectThreeSongs(rec);

    const std::string port = std::to_string(station.port());
    const std::string asked = https ? "): CONNECT localhost:" + port + " HTTP/1.1\n"
                                    : "): GET http://127.0.0.1:" + port + "/stream HTTP/1.0\n";
    EXPECT_NE(std::string::npos, proxy.log().find(asked)) << proxy.log();
    EXPECT_NE(std::string::npos, rec.log().find("Connecting to " + url + " through the proxy " + proxy.url() + "\n"))
        << rec.log();
    if (https) {
      // The request inside the tunnel is the one a direct connection sends.
      EXPECT_EQ("GET /stream HTTP/1.0\r\nIcy-MetaData:1\r\nUser-Agent:Tunro/1.5\r\nHost: localhost:" + port +
                    "\r\n\r\n",
                station.requests().substr(0, station.requests().find("\r\n\r\n") + 4));
    }
    EXPECT_EQ(std::string::npos, station.requests().find("Proxy-Authorization")) << station.requests();
    expectNoPassword(rec);
  }
}

struct Refusal {
  const char* what;
  bool https;
  bool proxyUp;             // false: nothing listens on the proxy's port
  const char* password;     // the one the configuration gives; null: no credentials
  bool stationUp;           // false: the station's port is dead
  bool wrongCertificate;    // the station's certificate names another host
  // The log line of the failure (without its line end), from the proxy's URL and the
  // station's host and port.
  std::string (*reason)(const std::string& proxy, const std::string& where);
};
const Refusal kRefusals[] = {
    {"http: 407 without credentials", false, true, nullptr, true, false,
     [](const std::string& p, const std::string&) {
       return "Answer through the proxy " + p + ": HTTP/1.0 407 Proxy Authentication Required";
     }},
    {"http: wrong password (tinyproxy answers 401 to wrong credentials)", false, true, "wr0ngPw", true, false,
     [](const std::string& p, const std::string&) { return "Answer through the proxy " + p + ": HTTP/1.0 401 Unauthorized"; }},
    {"https: 407 without credentials", true, true, nullptr, true, false,
     [](const std::string& p, const std::string& w) {
       return "The proxy " + p + " refused the tunnel to " + w + ": HTTP/1.0 407 Proxy Authentication Required";
     }},
    {"https: wrong password", true, true, "wr0ngPw", true, false,
     [](const std::string& p, const std::string& w) {
       return "The proxy " + p + " refused the tunnel to " + w + ": HTTP/1.0 401 Unauthorized";
     }},
    {"http: station unreachable from the proxy", false, true, "s3cretPw", false, false,
     [](const std::string& p, const std::string&) { return "Answer through the proxy " + p + ": HTTP/1.0 500 Unable to connect"; }},
    {"https: station unreachable from the proxy", true, true, "s3cretPw", false, false,
     [](const std::string& p, const std::string& w) {
       return "The proxy " + p + " refused the tunnel to " + w + ": HTTP/1.1 500 Unable to connect";
     }},
    {"http: proxy refuses connections", false, false, "s3cretPw", true, false,
     [](const std::string& p, const std::string&) { return "The proxy " + p + " cannot be reached: Connection refused"; }},
    {"https: proxy refuses connections", true, false, "s3cretPw", true, false,
     [](const std::string& p, const std::string&) { return "The proxy " + p + " cannot be reached: Connection refused"; }},
    {"https: certificate of another host through the tunnel", true, true, "s3cretPw", true, true,
     [](const std::string&, const std::string& w) {
       return "TLS connection to https://" + w + "/stream failed: certificate verify failed: hostname mismatch";
     }},
};

// Each refusal is logged with its reason and counts as a failed connection attempt (the
// console says it with the try number, and the next attempt is announced); nothing is
// recorded, and no password shows.
TEST(Proxy, RefusalsAreFailedAttemptsWithTheirReason) {
  if (!Tinyproxy::available()) GTEST_SKIP() << "tinyproxy is not installed";
  for (const auto& c : kRefusals) {
    SCOPED_TRACE(c.what);
    std::optional<Tinyproxy> proxy;
    if (c.proxyUp) proxy.emplace(withAuth());
    const std::string proxyUrl = proxy ? proxy->url() : "http://127.0.0.1:" + deadPort();
    std::optional<StationProcess> station;
    if (c.stationUp) {
      const std::vector<std::string> args = {"--metaint", "8192"};
      station.emplace(c.https ? tls(c.wrongCertificate ? certificates().wrongHost() : certificates().good(), args)
                              : args);
    }
    const std::string host = c.https ? "localhost" : "127.0.0.1";
    const std::string where = host + ":" + (station ? std::to_string(station->port()) : deadPort());
    const std::string url = std::string(c.https ? "https://" : "http://") + where + "/stream";
    const std::string proxyKey =
        c.password == nullptr ? proxyUrl : "http://" + kUser + ":" + c.password + "@" + proxyUrl.substr(7);
    Recorder rec({line("url", url), line("proxy", proxyKey), line("cafile", certificates().caFile())});
    rec.start();
    const std::string reason = c.reason(proxyUrl, where);
    ASSERT_TRUE(rec.waitForLog(reason + "\n", 30s)) << rec.log();
    ASSERT_TRUE(rec.waitForLog("Reconnecting to " + url + " [try 1] in 5 sec.\n", 30s)) << rec.log();
    EXPECT_TRUE(rec.stop().exitedWith(4)) << "nothing was recorded";
    EXPECT_NE(std::string::npos, rec.process().stderrText().find(reason + " (" + url + ", try 1)\n"))
        << rec.process().stderrText();
    EXPECT_TRUE(rec.files().empty());
    if (station) {
      EXPECT_EQ("", station->requests());
    }
    expectNoPassword(rec);
  }
}

// The proxy of the environment (http_proxy) for plain http, from the configured URL to a
// redirect's target or a playlist's entry; no_proxy sends the host it names around the
// proxy, each host decided on its own.
TEST(Proxy, EnvironmentProxyAndNoProxyDecidePerHostForRedirectsAndPlaylists) {
  if (!Tinyproxy::available()) GTEST_SKIP() << "tinyproxy is not installed";
  for (const bool playlist : {false, true}) {
    for (const char* noProxy : {"", "localhost"}) {
      SCOPED_TRACE(std::string(playlist ? "playlist" : "redirect") + ", no_proxy=" + noProxy);
      Tinyproxy proxy;
      StationProcess last(kThreeSongs);
      const std::string target = last.urlFor("localhost");
      StationProcess first(playlist ? std::vector<std::string>{"--connections", "1", "--content-type",
                                                               "audio/x-scpls", "--document",
                                                               "[playlist]\nFile1=" + target + "\n"}
                                    : std::vector<std::string>{"--connections", "1", "--redirect", "302", target});
      Recorder rec({line("url", first.url(playlist ? "/radio.pls" : "/stream"))});
      testsupport::ProcessOptions env;
      env.env = {"http_proxy=" + proxy.url(), "no_proxy=" + std::string(noProxy)};
      rec.start({}, env);
      ASSERT_NO_FATAL_FAILURE(finish(last, rec));
      expectThreeSongs(rec);

      const std::string log = proxy.log();
      EXPECT_NE(std::string::npos, log.find("): GET " + first.url(playlist ? "/radio.pls" : "/stream") + " HTTP/1.0\n"))
          << log;
      const bool targetProxied = log.find("): GET " + target + " HTTP/1.0\n") != std::string::npos;
      EXPECT_EQ(*noProxy == '\0', targetProxied) << log;
      if (!targetProxied) {
        // Asked directly: the request as it leaves the program.
        EXPECT_EQ("GET /stream HTTP/1.0\r\nIcy-MetaData:1\r\nUser-Agent:Tunro/1.5\r\nHost: localhost:" +
                      std::to_string(last.port()) + "\r\n\r\n",
                  last.requests());
      }
    }
  }
}

}  // namespace
}  // namespace e2e
