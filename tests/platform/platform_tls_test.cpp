#include "platform/platform_tls.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform_tls_module.h"
#include "stream/mynet.h"
#include "tests/support/certificates.h"
#include "tests/support/icecast.h"
#include "tests/support/station_process.h"
#include "tests/support/subprocess.h"
#include "tests/support/terminal.h"
#include "tools/station_audio.h"

namespace {

using namespace std::chrono_literals;
using testsupport::CertificatePair;
using testsupport::StationProcess;
using testsupport::TestCertificates;

const TestCertificates& certificates() { return TestCertificates::shared(); }

platform::Socket connectTo(int port) {
  // OpenSSL writes with plain write calls: a closed peer must not kill the tests.
  std::signal(SIGPIPE, SIG_IGN);
  platform::Socket socket = platform::tcpSocket();
  const auto addresses = platform::resolve("127.0.0.1", static_cast<std::uint16_t>(port), 5s);
  if (addresses.empty() || !platform::connectWithin(socket, addresses.front(), 5s)) return {};
  return socket;
}

std::vector<std::string> tlsStation(const CertificatePair& pair, std::vector<std::string> more = {}) {
  std::vector<std::string> args = TestCertificates::stationArgs(pair);
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Everything the session gives until the end of the stream (or an error / 5 s of silence).
std::string readAll(platform::TlsSession& session) {
  std::string out;
  char buffer[700];
  while (session.waitReadable(5s) == platform::WaitResult::Ready) {
    const ssize_t n = session.read(buffer, sizeof buffer);
    if (n == platform::TlsSession::kNothingYet) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// A whole exchange through a good certificate: the request arrives as sent, the answer
// arrives whole, and its end is seen as the end of the stream.
TEST(TlsSession, ExchangesBytesWithAVerifiedServer) {
  StationProcess station(tlsStation(certificates().good(), {"--connections", "1", "--bytes", "5000", "--http"}));
  std::string error;
  auto session = platform::TlsSession::handshake(connectTo(station.port()),
                                                 {"localhost", true, certificates().caFile()}, 10s, error);
  ASSERT_TRUE(session.has_value()) << error;
  const std::string request = "GET /s HTTP/1.0\r\nIcy-MetaData:0\r\n\r\n";
  EXPECT_EQ(static_cast<ssize_t>(request.size()), session->write(request.data(), request.size(), 5s));
  const std::string answer = readAll(*session);
  ASSERT_EQ(0u, answer.rfind("HTTP/1.0 200 OK\r\n", 0)) << answer.substr(0, 100);
  const std::size_t body = answer.find("\r\n\r\n") + 4;
  EXPECT_EQ(stationAudio(0, 5000), answer.substr(body));
  session.reset();
  ASSERT_TRUE(station.waitFor(10s).has_value());
  EXPECT_EQ(request, station.requests());
}

// Reads hand out what was decrypted in pieces as small as asked; pending() tells what
// the session holds, and the wait counts it as ready without touching the socket.
TEST(TlsSession, BufferedBytesCountAsReadable) {
  StationProcess station(tlsStation(certificates().good(), {"--connections", "1", "--bytes", "3000", "--http"}));
  std::string error;
  auto session = platform::TlsSession::handshake(connectTo(station.port()),
                                                 {"127.0.0.1", true, certificates().caFile()}, 10s, error);
  ASSERT_TRUE(session.has_value()) << error;
  const std::string request = "GET / HTTP/1.0\r\n\r\n";
  ASSERT_GT(session->write(request.data(), request.size(), 5s), 0);
  ASSERT_EQ(platform::WaitResult::Ready, session->waitReadable(5s));
  char c = 0;
  ssize_t n = platform::TlsSession::kNothingYet;
  while (n == platform::TlsSession::kNothingYet && session->waitReadable(5s) == platform::WaitResult::Ready)
    n = session->read(&c, 1);
  ASSERT_EQ(1, n);
  EXPECT_EQ('H', c);
  EXPECT_GT(session->pending(), 0u);
  EXPECT_EQ(platform::WaitResult::Ready, session->waitReadable(0ms));
  std::string rest = readAll(*session);
  EXPECT_EQ(std::string("H") + rest.substr(0, 14), "HTTP/1.0 200 OK");
}

// A read takes as many records as the session holds and the buffer holds (records
// carry at most 16 KiB): a fast stream costs one read for several of them.
TEST(TlsSession, OneReadTakesSeveralRecords) {
  StationProcess station(tlsStation(certificates().good(), {"--connections", "1", "--bytes", "300000", "--http"}));
  std::string error;
  auto session = platform::TlsSession::handshake(connectTo(station.port()),
                                                 {"localhost", true, certificates().caFile()}, 10s, error);
  ASSERT_TRUE(session.has_value()) << error;
  const std::string request = "GET / HTTP/1.0\r\n\r\n";
  ASSERT_GT(session->write(request.data(), request.size(), 5s), 0);
  std::this_thread::sleep_for(300ms);  // the station fills the socket meanwhile
  std::vector<char> buffer(65536);
  ssize_t n = platform::TlsSession::kNothingYet;
  while (n == platform::TlsSession::kNothingYet && session->waitReadable(5s) == platform::WaitResult::Ready)
    n = session->read(buffer.data(), buffer.size());
  EXPECT_GT(n, 16384);
  std::string answer(buffer.data(), static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
  answer += readAll(*session);
  const std::size_t body = answer.find("\r\n\r\n") + 4;
  EXPECT_TRUE(stationAudio(0, 300000) == answer.substr(body));
}

struct VerifyCase {
  const char* what;
  const CertificatePair& (TestCertificates::*pair)() const;
  const char* host;
  bool withCa;
  const char* refusal;  // a part of the error line; null when the handshake succeeds
};
const VerifyCase kVerifyCases[] = {
    {"good, by name", &TestCertificates::good, "localhost", true, nullptr},
    {"good, by address", &TestCertificates::good, "127.0.0.1", true, nullptr},
    {"good, CA not trusted", &TestCertificates::good, "localhost", false, "unable to get local issuer certificate"},
    {"another host name", &TestCertificates::wrongHost, "localhost", true, "hostname mismatch"},
    {"another address", &TestCertificates::wrongHost, "127.0.0.1", true, "IP address mismatch"},
    {"expired", &TestCertificates::expired, "localhost", true, "certificate has expired"},
    {"self-signed", &TestCertificates::selfSigned, "localhost", true, "self-signed certificate"},
};

// Each certificate fault is refused with a line that says which, and accepted when
// verification is off.
TEST(TlsSession, VerifiesTheCertificateUnlessTurnedOff) {
  for (const auto& c : kVerifyCases) {
    SCOPED_TRACE(c.what);
    for (const bool verify : {true, false}) {
      StationProcess station(tlsStation((certificates().*c.pair)(), {"--connections", "1", "--bytes", "10"}));
      std::string error;
      const platform::TlsOptions options{c.host, verify, c.withCa ? certificates().caFile() : ""};
      auto session = platform::TlsSession::handshake(connectTo(station.port()), options, 10s, error);
      if (c.refusal == nullptr || !verify) {
        EXPECT_TRUE(session.has_value()) << "verify " << verify << ": " << error;
      } else {
        EXPECT_FALSE(session.has_value());
        EXPECT_NE(std::string::npos, error.find("certificate verify failed")) << error;
        EXPECT_NE(std::string::npos, error.find(c.refusal)) << error;
        EXPECT_EQ(std::string::npos, error.find('\n')) << error;
      }
    }
  }
}

// One context for the process: the trust store is read once, so a CA file changed on
// disk changes nothing until a SIGHUP has the context made anew. (In a process of its
// own, whose first SIGHUP sets aside the context it may have inherited.)
TEST(TlsContext, MadeOnceAndAgainAfterAHangup) {
  StationProcess station(tlsStation(certificates().good(), {"--connections", "3", "--bytes", "10"}));
  testsupport::ScratchDir dir("tls-context");
  const std::string caFile = dir.file("ca.pem");
  testsupport::writeFile(caFile, testsupport::readFile(certificates().caFile()));
  const auto verified = [&] {
    std::string error;
    return platform::TlsSession::handshake(connectTo(station.port()), {"localhost", true, caFile}, 10s, error)
        .has_value();
  };
  EXPECT_EXIT(
      {
        testsupport::leaveTerminal();  // a SIGHUP without a terminal reads the store again
        platform::installStopHandlers();
        std::raise(SIGHUP);
        const bool first = verified();
        // Another CA in the file: read only with the next context.
        testsupport::writeFile(caFile, testsupport::readFile(certificates().selfSigned().cert));
        const bool kept = verified();
        std::raise(SIGHUP);
        const bool again = verified();
        std::_Exit(first && kept && !again ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The system's trust store is read where OpenSSL keeps it (SSL_CERT_DIR and SSL_CERT_FILE
// point at scratch ones here): its hashed folder when that holds certificates, else its
// bundle. No cafile.
TEST(TlsContext, SystemStoreFromTheHashedFolderElseTheBundle) {
  testsupport::ScratchDir dir("tls-store");
  const std::string ca = testsupport::readFile(certificates().caFile());
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(ca.data(), static_cast<int>(ca.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                   X509_free);
  ASSERT_TRUE(cert);
  char hashed[32];
  std::snprintf(hashed, sizeof hashed, "%08lx.0", X509_subject_name_hash(cert.get()));
  struct Case {
    const char* what;
    const char* folderFile;  // the name the CA has in the folder; null: none
    bool bundle;             // the bundle holds the CA
    bool verified;
  };
  const Case cases[] = {
      {"the hashed folder", hashed, false, true},
      {"a folder without hashed names, then the bundle", "ca.pem", true, true},
      {"neither", "ca.pem", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = dir.file(std::string("certs-") + c.what);
    std::filesystem::create_directory(folder);
    testsupport::writeFile(folder + "/" + c.folderFile, ca);
    const std::string bundle = dir.file(std::string("bundle-") + c.what);
    if (c.bundle) testsupport::writeFile(bundle, ca);
    StationProcess station(tlsStation(certificates().good(), {"--connections", "1", "--bytes", "10"}));
    EXPECT_EXIT(
        {
          ::setenv("SSL_CERT_DIR", folder.c_str(), 1);
          ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
          testsupport::leaveTerminal();  // a SIGHUP without a terminal reads the store again
          platform::installStopHandlers();
          std::raise(SIGHUP);  // a context of this process's own
          std::string error;
          const bool ok =
              platform::TlsSession::handshake(connectTo(station.port()), {"localhost", true, ""}, 10s, error)
                  .has_value();
          std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(c.verified ? 0 : 1), "");
  }
}

TEST(TlsSession, HandshakeFailures) {
  {
    SCOPED_TRACE("a server that stalls in the handshake is given up at the limit");
    StationProcess station(tlsStation(certificates().good(), {"--connections", "1", "--stall-in-handshake", "8"}));
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    auto session = platform::TlsSession::handshake(connectTo(station.port()), {"localhost", true, ""}, 1s, error);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(session.has_value());
    EXPECT_EQ("handshake timed out after 1 s", error);
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 5s);
  }
  {
    SCOPED_TRACE("a plain HTTP server");
    StationProcess station({"--connections", "1", "--bytes", "10"});
    std::string error;
    auto session = platform::TlsSession::handshake(connectTo(station.port()), {"localhost", false, ""}, 5s, error);
    EXPECT_FALSE(session.has_value());
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(std::string::npos, error.find('\n')) << error;
  }
  {
    SCOPED_TRACE("an extra CA file that cannot be read");
    StationProcess station(tlsStation(certificates().good(), {"--connections", "1", "--bytes", "10"}));
    std::string error;
    auto session = platform::TlsSession::handshake(connectTo(station.port()),
                                                   {"localhost", true, "/nonexistent/ca.pem"}, 5s, error);
    EXPECT_FALSE(session.has_value());
    EXPECT_EQ(0u, error.rfind("cannot load the CA file /nonexistent/ca.pem: ", 0)) << error;
  }
}

// A TLS server of the test's own on 127.0.0.1 that sends, after the handshake, one record
// of `size` bytes: all of it but its last `tail` bytes at once, the rest `pause` later,
// then nothing until the test ends. The test decides where the record is cut.
class OneRecordServer {
 public:
  OneRecordServer(std::string data, std::size_t tail, std::chrono::milliseconds pause) {
    listener_ = platform::tcpSocket();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.fd(), 1) != 0 ||
        ::getsockname(listener_.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, data = std::move(data), tail, pause] { serve(data, tail, pause); });
  }
  ~OneRecordServer() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }

 private:
  void serve(const std::string& data, std::size_t tail, std::chrono::milliseconds pause) {
    const platform::Socket peer(::accept(listener_.fd(), nullptr, nullptr));
    const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    const CertificatePair& pair = certificates().good();
    if (!peer.valid() || !ctx || SSL_CTX_use_certificate_chain_file(ctx.get(), pair.cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx.get(), pair.key.c_str(), SSL_FILETYPE_PEM) != 1)
      return;
    SSL_CTX_set_num_tickets(ctx.get(), 0);  // the record is the only thing sent
    const std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    if (!ssl || SSL_set_fd(ssl.get(), peer.fd()) != 1 || SSL_accept(ssl.get()) != 1) return;
    // The record goes into memory, and from there onto the socket in two pieces.
    BIO* memory = BIO_new(BIO_s_mem());
    SSL_set0_wbio(ssl.get(), memory);
    if (SSL_write(ssl.get(), data.data(), static_cast<int>(data.size())) != static_cast<int>(data.size())) return;
    char* bytes = nullptr;
    const auto size = static_cast<std::size_t>(BIO_get_mem_data(memory, &bytes));
    const std::size_t first = size - std::min(tail, size);
    platform::sendAll(peer.fd(), bytes, first);
    std::this_thread::sleep_for(pause);
    platform::sendAll(peer.fd(), bytes + first, size - first);
    while (!done_) std::this_thread::sleep_for(10ms);
  }

  platform::Socket listener_;
  int port_ = 0;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

Connection connectToServer(const OneRecordServer& server) {
  std::string error;
  auto session = platform::TlsSession::handshake(connectTo(server.port()),
                                                 {"localhost", true, certificates().caFile()}, 10s, error);
  EXPECT_TRUE(session.has_value()) << error;
  return session ? Connection(std::move(*session)) : Connection();
}

// A wake-up amount counts the bytes on the socket, not what TLS has already taken. The
// session's decrypted bytes are ready at once, even for a read that waits first; and a
// record whose rest is fewer bytes than the amount is still read, when the read's wait
// slice ends, instead of waiting out the silence limit.
TEST(TlsSession, WakeAmountNeverHoldsBackARecord) {
  const std::string data = stationAudio(0, 3000);
  {
    SCOPED_TRACE("decrypted bytes waiting");
    OneRecordServer server(data, 0, 0ms);
    Connection connection = connectToServer(server);
    ASSERT_TRUE(connection.isOpen());
    ASSERT_TRUE(connection.setWakeAmount(1000));
    char buffer[4096];
    ASSERT_EQ(100, readWithin(connection, buffer, 100, 5s));
    std::string got(buffer, 100);
    const ssize_t n = readWithin(connection, buffer, sizeof buffer, 5s, {true, 0ms});
    ASSERT_EQ(2900, n);
    got.append(buffer, 2900);
    EXPECT_EQ(data, got);
  }
  {
    SCOPED_TRACE("a record partly read, its rest below the amount");
    OneRecordServer server(data, 20, 200ms);
    Connection connection = connectToServer(server);
    ASSERT_TRUE(connection.isOpen());
    ASSERT_TRUE(connection.setWakeAmount(1000));
    char buffer[4096];
    const ssize_t n = readWithin(connection, buffer, sizeof buffer, 5s, {false, 300ms});
    ASSERT_EQ(3000, n);
    EXPECT_EQ(data, std::string(buffer, 3000));
  }
}

}  // namespace

namespace {

// Debian's Icecast speaks TLS on a listening socket marked <ssl>1</ssl>.
TEST(TlsSession, ReachesIcecastOverTls) {
  if (!testsupport::IcecastServer::available()) GTEST_SKIP() << testsupport::kIcecastBinary << " is not installed";
  testsupport::IcecastServer icecast(60s, certificates().good().cert, certificates().good().key);
  std::string error;
  auto session = platform::TlsSession::handshake(connectTo(icecast.tlsPort()),
                                                 {"localhost", true, certificates().caFile()}, 10s, error);
  ASSERT_TRUE(session.has_value()) << error << icecast.errorLog();
  const std::string request = "GET /status-json.xsl HTTP/1.0\r\nHost: localhost\r\n\r\n";
  ASSERT_GT(session->write(request.data(), request.size(), 5s), 0);
  const std::string answer = readAll(*session);
  EXPECT_EQ(0u, answer.rfind("HTTP/1.0 200", 0)) << answer.substr(0, 200);
  EXPECT_NE(std::string::npos, answer.find("\"icestats\"")) << answer.substr(0, 400);
}

}  // namespace

namespace {

// The module is taken only from a path naming it, with the entry function and this
// interface version; every refusal says why, in one line.
TEST(TlsModule, LoadsOnlyAModuleOfThisInterface) {
  testsupport::ScratchDir dir("tls-module");
  testsupport::writeFile(dir.file("garbage.so"), "not a shared object");
  struct Case {
    std::string path;
    std::string reason;  // a part of the error line
  };
  const Case cases[] = {
      {"tunro-tls.so", "tunro-tls.so: not a path"},
      {dir.file("missing.so"), dir.file("missing.so") + ": cannot open shared object file"},
      {dir.file("garbage.so"), dir.file("garbage.so") + ": "},
      {FAKE_TLS_NO_ENTRY_MODULE, "undefined symbol: tunro_tls_interface"},
      {FAKE_TLS_VERSION_MODULE, std::string(FAKE_TLS_VERSION_MODULE) + ": interface version " +
                                    std::to_string(kTunroTlsInterfaceVersion + 1) + ", expected " +
                                    std::to_string(kTunroTlsInterfaceVersion)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string error;
    EXPECT_EQ(nullptr, platform::loadTlsModule(c.path, error));
    EXPECT_NE(std::string::npos, error.find(c.reason)) << error;
    EXPECT_EQ(std::string::npos, error.find('\n')) << error;
  }
  std::string error;
  EXPECT_NE(nullptr, platform::loadTlsModule(TUNRO_TLS_MODULE, error)) << error;
}

// Beside the program first, then the install's folders: always an absolute path, so
// that the current directory never gives a module.
TEST(TlsModule, LookedForBesideTheProgramThenInTheInstall) {
  const auto paths = platform::tlsModulePaths(std::string("/opt/t/bin"));
  ASSERT_EQ(3u, paths.size());
  EXPECT_EQ("/opt/t/bin/tunro-tls.so", paths[0]);
  EXPECT_EQ(0u, paths[1].rfind("/opt/t/bin/../", 0)) << paths[1];
  EXPECT_EQ(TUNRO_TLS_MODULE_INSTALLED, paths[2]);
  EXPECT_EQ(std::vector<std::string>{TUNRO_TLS_MODULE_INSTALLED}, platform::tlsModulePaths(std::nullopt));
}

}  // namespace
