// https stations, end to end: the real program records the TLS test station and a real
// Icecast over TLS, refuses certificates it cannot trust, and follows redirects between
// http and https.
#include <gtest/gtest.h>

#include <thread>

#include "tests/e2e/recorder.h"
#include "tests/support/certificates.h"
#include "tests/support/icecast.h"
#include "tests/support/station_process.h"

namespace e2e {
namespace {

using testsupport::CertificatePair;
using testsupport::StationProcess;
using testsupport::TestCertificates;

const TestCertificates& certificates() { return TestCertificates::shared(); }

std::vector<std::string> tls(const CertificatePair& pair, std::vector<std::string> args) {
  std::vector<std::string> all = TestCertificates::stationArgs(pair);
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

TEST(Https, RecordsByAddressAndByNameWithTheExtraCa) {
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    StationProcess station(tls(certificates().good(), kThreeSongs));
    Recorder rec({"url = \"" + station.urlFor(host) + "\"", "cafile = \"" + certificates().caFile() + "\""});
    rec.start();
    ASSERT_TRUE(station.waitFor(120s).has_value()) << station.log();
    EXPECT_TRUE(rec.stop().exitedWith(0));
    expectThreeSongs(rec);
    EXPECT_EQ(std::string::npos, rec.log().find("TLS certificate check turned off"));
  }
}

// writedelay on a TLS stream at its own rate: the wake-up amount counts the bytes of the
// records, and the files are the same as without it.
TEST(Https, WriteDelayKeepsEveryByte) {
  std::vector<std::string> args = kThreeSongs;
  args.insert(args.end(), {"--rate", "128000", "--br", "128"});
  StationProcess station(tls(certificates().good(), args));
  Recorder rec({"url = \"" + station.urlFor("localhost") + "\"", "cafile = \"" + certificates().caFile() + "\"",
                "writedelay = 500"});
  rec.start();
  ASSERT_TRUE(station.waitFor(120s).has_value()) << station.log();
  EXPECT_TRUE(rec.stop().exitedWith(0));
  expectThreeSongs(rec);
  EXPECT_EQ(std::string::npos, rec.log().find("Connection Error.")) << rec.log();
}

struct RefusalCase {
  const char* what;
  const CertificatePair& (TestCertificates::*pair)() const;
  const char* reason;
};
const RefusalCase kRefusals[] = {
    {"another host name", &TestCertificates::wrongHost, "certificate verify failed: hostname mismatch"},
    {"expired", &TestCertificates::expired, "certificate verify failed: certificate has expired"},
    {"self-signed", &TestCertificates::selfSigned, "certificate verify failed: self-signed certificate"},
};

// Refused while the check is on: one clear line per attempt, the attempts go on, and
// nothing is recorded. Accepted with tlsverify = 0, which every connection logs.
TEST(Https, UntrustedCertificatesRefusedUnlessTheCheckIsOff) {
  for (const auto& c : kRefusals) {
    SCOPED_TRACE(c.what);
    {
      StationProcess station(tls((certificates().*c.pair)(), {"--metaint", "4096"}));
      Recorder rec({"url = \"" + station.urlFor("localhost") + "\"", "cafile = \"" + certificates().caFile() + "\""});
      rec.start();
      const std::string line = "TLS connection to https://localhost:" + std::to_string(station.port()) +
                               "/stream failed: " + c.reason + "\n";
      ASSERT_TRUE(rec.waitForLog(line, 30s)) << rec.log();
      ASSERT_TRUE(rec.waitForLog("Reconnecting to https://localhost:", 30s)) << rec.log();
      EXPECT_TRUE(rec.stop().exitedWith(4)) << "nothing was recorded";
      EXPECT_TRUE(rec.files().empty());
      EXPECT_EQ("", station.requests());  // no request ever went out
    }
    {
      StationProcess station(tls((certificates().*c.pair)(), kThreeSongs));
      Recorder rec({"url = \"" + station.urlFor("localhost") + "\"", "tlsverify = 0"});
      rec.start();
      ASSERT_TRUE(station.waitFor(120s).has_value()) << station.log();
      EXPECT_TRUE(rec.stop().exitedWith(0));
      expectThreeSongs(rec);
      const std::string off = "TLS certificate check turned off (tlsverify = 0) for https://localhost:" +
                              std::to_string(station.port()) + "/stream\n";
      const std::string log = rec.log();
      const std::size_t at = log.find(off);
      ASSERT_NE(std::string::npos, at) << log;
      const std::size_t lineStart = log.rfind('\n', at) + 1;
      EXPECT_NE(std::string::npos, log.substr(lineStart, at - lineStart).find("[DEBUG PRIO 1][File: mynet]"));
    }
  }
}

// http -> https -> http: each hop a new connection of its own kind, the same request
// (user agent included) on each, and the audio of the last one recorded.
TEST(Https, RedirectsBetweenHttpAndHttps) {
  StationProcess last(kThreeSongs);
  StationProcess secure(tls(certificates().good(), {"--connections", "1", "--redirect", "302", last.url()}));
  StationProcess first({"--connections", "1", "--redirect", "301", secure.urlFor("localhost")});
  Recorder rec({"url = \"" + first.url() + "\"", "cafile = \"" + certificates().caFile() + "\"",
                "useragent = \"VLC/3.0.18 LibVLC/3.0.18\""});
  rec.start();
  ASSERT_TRUE(last.waitFor(120s).has_value()) << last.log();
  EXPECT_TRUE(rec.stop().exitedWith(0));
  expectThreeSongs(rec);
  const std::string log = rec.log();
  EXPECT_NE(std::string::npos, log.find("Redirected to " + secure.urlFor("localhost") + "\n")) << log;
  EXPECT_NE(std::string::npos, log.find("Redirected to " + last.url() + "\n")) << log;
  for (const StationProcess* s : {&first, &secure, &last}) {
    const std::string host = s == &secure ? "localhost" : "127.0.0.1";
    EXPECT_EQ("GET /stream HTTP/1.0\r\nIcy-MetaData:1\r\nUser-Agent:VLC/3.0.18 LibVLC/3.0.18\r\nHost: " + host + ":" +
                  std::to_string(s->port()) + "\r\n\r\n",
              s->requests());
  }
}

// A server that accepts the connection but never completes the handshake is given up
// after the wait limit, and the next attempt records.
TEST(Https, HandshakeStallGivenUp) {
  std::vector<std::string> args = tls(certificates().good(), {"--stall-in-handshake", "15", "--next"});
  args.insert(args.end(), kThreeSongs.begin(), kThreeSongs.end());
  args[std::find(args.begin(), args.end(), "--connections") - args.begin() + 1] = "2";
  StationProcess station(args);
  Recorder rec({"url = \"" + station.urlFor("localhost") + "\"", "cafile = \"" + certificates().caFile() + "\""});
  const auto start = std::chrono::steady_clock::now();
  rec.start();
  ASSERT_TRUE(rec.waitForLog("failed: handshake timed out after 10 s\n", 40s)) << rec.log();
  const auto givenUp = std::chrono::steady_clock::now() - start;
  EXPECT_GE(givenUp, 9500ms);  // the first attempt at once, then the 10 s of the handshake
  EXPECT_LT(givenUp, 18s);
  ASSERT_TRUE(station.waitFor(120s).has_value()) << station.log();
  EXPECT_TRUE(rec.stop().exitedWith(0));
  expectThreeSongs(rec);
}

// The system's OpenSSL configuration is not read: one that offers P-384 first (as
// Debian's does, which costs a TLS 1.3 handshake a second round trip) changes nothing,
// and the key share goes for X25519, the first group of the program's own policy.
TEST(Https, OwnPolicyWhateverTheSystemConfiguration) {
  SKIP_FOR_WINDOWS("Schannel has the system's policy and no OpenSSL configuration");
  StationProcess station(tls(certificates().good(), [] {
    std::vector<std::string> args = {"--tls-groups", "P-384:X25519"};
    args.insert(args.end(), kThreeSongs.begin(), kThreeSongs.end());
    return args;
  }()));
  Recorder rec({"url = \"" + station.urlFor("localhost") + "\"", "cafile = \"" + certificates().caFile() + "\""});
  const std::string config = rec.dir() + "/openssl.cnf";
  testsupport::writeFile(config,
                         "openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = tls\n"
                         "[tls]\nGroups = P-384:X25519\nMinProtocol = TLSv1.3\nCipherString = DEFAULT@SECLEVEL=0\n");
  testsupport::ProcessOptions options;
  options.env = {"OPENSSL_CONF=" + config};
  rec.start({}, options);
  ASSERT_TRUE(station.waitFor(120s).has_value()) << station.log();
  EXPECT_TRUE(rec.stop().exitedWith(0));
  expectThreeSongs(rec);
  EXPECT_NE(std::string::npos, station.log().find("connection 1: TLS group x25519, ")) << station.log();
}

// Bytes that are no TLS record in the middle of the stream: OpenSSL's reason in one
// line, then a reconnection that records on into the same file.
TEST(Https, BrokenRecordIsALostConnection) {
  const std::uint64_t m = 8192, cut = 2 * m + 100;
  StationProcess station(tls(certificates().good(), {"--connections", "2", "--metaint", "8192", "--title", "100",
                                                     "Alpha - One", "--garbage-after", std::to_string(cut), "--next",
                                                     "--metaint", "8192", "--title", "2", "Alpha - One", "--title",
                                                     "2", "Beta - Two", "--script-end", "close"}));
  Recorder rec({"url = \"" + station.urlFor("localhost") + "\"", "cafile = \"" + certificates().caFile() + "\""});
  rec.start();
  ASSERT_TRUE(station.waitFor(120s).has_value()) << station.log();
  EXPECT_TRUE(rec.stop().exitedWith(0));
  const auto files = rec.files();
  ASSERT_EQ(2u, files.size()) << rec.log();
  EXPECT_TRUE(sameBytes(audio(m, cut + 3 * m) + id3Tag("One", "Alpha", "Tunro Test Station"),
                        files.at("Alpha - One.mp3")));
  const std::string log = rec.log();
  const std::size_t at = log.find("TLS read failed: ");
  ASSERT_NE(std::string::npos, at) << log;
  const std::string line = log.substr(at, log.find('\n', at) - at);
  EXPECT_GT(line.size(), std::string("TLS read failed: ").size() + 3) << line;
}

// A real Icecast over TLS, with live title changes.
TEST(Https, IcecastOverTlsWithTitleChanges) {
  if (!testsupport::IcecastServer::available()) GTEST_SKIP() << testsupport::kIcecastBinary << " is not installed";
  testsupport::IcecastServer icecast(120s, certificates().good().cert, certificates().good().key);
  testsupport::IcecastSource source(icecast, "/live", {.name = "Ondes TLS"});
  ASSERT_TRUE(icecast.setTitle("/live", "Alpha - One"));
  Recorder rec({"url = \"" + icecast.tlsUrl("/live", "localhost") + "\"",
                "cafile = \"" + certificates().caFile() + "\""});
  rec.start();
  ASSERT_TRUE(rec.waitForLog("New file opened: " + shownPath(rec.recDir() + "Alpha - One.mp3") + "\n", 30s)) << rec.log();
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(icecast.setTitle("/live", "Beta - Two"));
  ASSERT_TRUE(rec.waitForLog("New file opened: " + shownPath(rec.recDir() + "Beta - Two.mp3") + "\n", 30s)) << rec.log();
  EXPECT_TRUE(rec.stop().exitedWith(0));
  const auto files = rec.files();
  ASSERT_EQ(2u, files.size()) << rec.log();
  const std::string& first = files.at("Alpha - One.mp3");
  ASSERT_GT(first.size(), 128u);
  EXPECT_TRUE(sameBytes(id3Tag("One", "Alpha", "Ondes TLS"), first.substr(first.size() - 128)));
  const std::string audioPart = first.substr(0, first.size() - 128);
  const auto start = locateStationAudio(audioPart);
  ASSERT_TRUE(start.has_value()) << "not one stretch of the source's audio";
  EXPECT_TRUE(sameBytes(stationAudio(*start, audioPart.size()), audioPart));
  const std::string& second = files.at("Beta - Two.mp3");
  EXPECT_TRUE(sameBytes(stationAudio(*start + audioPart.size(), second.size()), second));
}

}  // namespace
}  // namespace e2e
