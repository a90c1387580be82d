// The Windows TLS module (tunro-tls.dll, over Schannel) and its loader: the module is
// found beside the program only, a module of another interface version or without its
// entry is refused, and a handshake with a peer that is no TLS server fails with a
// reason (what Schannel's status means, not its code alone) and within its limit. Sessions with real TLS servers (good, wrong host,
// expired, self-signed certificates; redirects; Icecast) are the end-to-end tests of
// tunro.exe against the native test station.
#include "platform/platform_tls.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "platform/platform_net.h"
#include "platform/platform_tls_module.h"
#include "tests/support/subprocess.h"

namespace {

using namespace std::chrono_literals;

TEST(WindowsTlsModule, LoadedOrRefusedWithTheReason) {
  testsupport::ScratchDir dir("modules");
  testsupport::writeFile(dir.file("garbage.dll"), "not a module");
  const struct { std::string path, reason; } cases[] = {
      {"tunro-tls.dll", "tunro-tls.dll: not a path"},
      {dir.file("missing.dll"), dir.file("missing.dll") + ": "},
      {dir.file("garbage.dll"), dir.file("garbage.dll") + ": "},
      {FAKE_TLS_NO_ENTRY_MODULE, "the symbol tunro_tls_interface"},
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

TEST(WindowsTlsModule, LookedForBesideTheProgramOnly) {
  EXPECT_EQ(std::vector<std::string>{"C:\\Tunro\\tunro-tls.dll"}, platform::tlsModulePaths(std::string("C:\\Tunro")));
  EXPECT_TRUE(platform::tlsModulePaths(std::nullopt).empty());
  // The test program sits beside the build's module.
  std::string error;
  EXPECT_NE(nullptr, platform::processTlsModule(error)) << error;
}

// A peer on 127.0.0.1 that answers the client's first bytes with `answer` (nothing when
// empty) and then closes, or holds the connection for `hold`.
struct Peer {
  explicit Peer(std::string answer, std::chrono::milliseconds hold = 0ms) {
    int port = 0;
    listener = platform::listenOnLoopback(platform::Family::IPv4, port);
    this->port = port;
    thread = std::thread([this, answer, hold] {
      platform::Socket peer = platform::acceptWithin(listener, 10s);
      if (!peer.valid()) return;
      char hello[512];
      if (platform::waitReadable(peer.fd(), 10s) == platform::WaitResult::Ready)
        platform::recvNow(peer.fd(), hello, sizeof hello);
      if (!answer.empty()) platform::sendAll(peer.fd(), answer.data(), answer.size());
      std::this_thread::sleep_for(hold);
    });
  }
  ~Peer() { thread.join(); }
  platform::Socket connect() const {
    platform::Socket socket = platform::tcpSocket();
    const auto to = platform::resolve("127.0.0.1", static_cast<std::uint16_t>(port), 1s);
    if (to.empty() || !platform::connectWithin(socket, to.front(), 5s)) return {};
    return socket;
  }
  platform::Socket listener;
  int port = 0;
  std::thread thread;
};

TEST(WindowsTlsSession, APeerThatIsNoTlsServerFailsTheHandshake) {
  platform::TlsOptions options;
  options.host = "localhost";
  {
    Peer http("HTTP/1.0 400 Bad Request\r\n\r\n");
    std::string error;
    EXPECT_FALSE(platform::TlsSession::handshake(http.connect(), options, 5s, error).has_value());
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(std::string::npos, error.find('\n')) << error;
  }
  {
    // A fatal alert (handshake_failure) for an answer: Schannel's status comes with what it
    // means, the system's text or, where the system has none (Wine), its name and a text
    // of the module's own; never the code alone.
    Peer alert(std::string("\x15\x03\x03\x00\x02\x02\x28", 7));
    std::string error;
    EXPECT_FALSE(platform::TlsSession::handshake(alert.connect(), options, 5s, error).has_value());
    EXPECT_EQ(0u, error.find("TLS handshake failed: ")) << error;
    EXPECT_NE(std::string::npos, error.find("0x8009")) << error;
    EXPECT_FALSE(std::regex_match(error, std::regex("TLS handshake failed: error 0x[0-9A-F]{8}"))) << error;
  }
  {
    Peer closing("");
    std::string error;
    EXPECT_FALSE(platform::TlsSession::handshake(closing.connect(), options, 5s, error).has_value());
    EXPECT_NE(std::string::npos, error.find("closed by the server")) << error;
  }
  {
    Peer silent("", 3s);
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(platform::TlsSession::handshake(silent.connect(), options, 1s, error).has_value());
    EXPECT_EQ("handshake timed out after 1 s", error);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  }
}

}  // namespace
