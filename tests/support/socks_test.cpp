// The SOCKS5 handshake: the requests byte for byte, and the answers as they come, a
// byte at a time or all at once.
#include "support/socks.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (const int v : values) out += static_cast<char>(v);
  return out;
}

TEST(Socks, Requests) {
  Proxy open{"p", 1080, std::nullopt, "", ProxyKind::Socks5};
  Proxy locked{"p", 1080, "alice", "s3cret", ProxyKind::Socks5h};
  EXPECT_EQ(bytes({5, 1, 0}), socksGreeting(open));
  EXPECT_EQ(bytes({5, 2, 0, 2}), socksGreeting(locked));
  EXPECT_EQ(bytes({1, 5}) + "alice" + bytes({6}) + "s3cret", socksPasswordRequest(locked));
  locked.password.clear();
  EXPECT_EQ(bytes({1, 5}) + "alice" + bytes({0}), socksPasswordRequest(locked));

  EXPECT_EQ(bytes({5, 1, 0, 3, 9}) + "localhost" + bytes({0x1F, 0x90}),
            socksConnectRequest({"localhost", {}}, 8080));
  EXPECT_EQ(bytes({5, 1, 0, 1, 127, 0, 0, 1, 0xFF, 0xFF}), socksConnectRequest({"", {127, 0, 0, 1}}, 65535));
  EXPECT_EQ(bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}),
            socksConnectRequest({"", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}, 80));
  EXPECT_EQ("", socksConnectRequest({std::string(256, 'a'), {}}, 80));
  EXPECT_EQ("", socksConnectRequest({"", {1, 2, 3}}, 80));
  EXPECT_EQ("", socksConnectRequest({"a", {}}, 0));
  EXPECT_EQ(262u, socksConnectRequest({std::string(255, 'a'), {}}, 1).size());
}

struct AnswerCase {
  const char* what;
  std::string bytes;
  SocksAnswer::Status status;
  std::size_t length;
  int code;
};

// Every prefix shorter than the answer needs more; the whole answer says what it is.
void expectAnswers(SocksAnswer (*parse)(std::string_view), const std::vector<AnswerCase>& cases) {
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.what);
    const SocksAnswer whole = parse(c.bytes);
    EXPECT_EQ(c.status, whole.status);
    EXPECT_EQ(c.length, whole.length);
    EXPECT_EQ(c.code, whole.code);
    if (c.status != SocksAnswer::Done) continue;
    for (std::size_t n = 0; n < c.bytes.size(); ++n) {
      EXPECT_EQ(SocksAnswer::NeedMore, parse(c.bytes.substr(0, n)).status) << n;
    }
  }
}

TEST(Socks, Choices) {
  expectAnswers([](std::string_view b) { return parseSocksChoice(b, true); },
                {
                    {"no authentication", bytes({5, 0}), SocksAnswer::Done, 2, 0},
                    {"password", bytes({5, 2}), SocksAnswer::Done, 2, 2},
                    {"none acceptable", bytes({5, 0xFF}), SocksAnswer::Refused, 2, 0xFF},
                    {"GSSAPI, never offered", bytes({5, 1}), SocksAnswer::Malformed, 0, 0},
                    {"SOCKS4", bytes({0, 0x5A}), SocksAnswer::Malformed, 0, 0},
                    {"an HTTP answer", "HTTP/1.0 400", SocksAnswer::Malformed, 0, 0},
                });
  EXPECT_EQ(SocksAnswer::Malformed, parseSocksChoice(bytes({5, 2}), false).status);  // not offered
}

TEST(Socks, PasswordAnswers) {
  expectAnswers(parseSocksPasswordAnswer, {
                                              {"accepted", bytes({1, 0}), SocksAnswer::Done, 2, 0},
                                              {"refused", bytes({1, 1}), SocksAnswer::Refused, 2, 1},
                                              {"wrong version", bytes({5, 0}), SocksAnswer::Malformed, 0, 0},
                                          });
}

TEST(Socks, Replies) {
  expectAnswers(parseSocksReply,
                {
                    {"IPv4", bytes({5, 0, 0, 1, 127, 0, 0, 1, 4, 0}), SocksAnswer::Done, 10, 0},
                    {"IPv6", bytes({5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1}),
                     SocksAnswer::Done, 22, 0},
                    {"a name", bytes({5, 0, 0, 3, 4}) + "host" + bytes({0, 1}), SocksAnswer::Done, 11, 0},
                    {"the longest name", bytes({5, 0, 0, 3, 255}) + std::string(255, 'h') + bytes({0, 1}),
                     SocksAnswer::Done, kSocksLongestAnswer, 0},
                    {"connection refused", bytes({5, 5}), SocksAnswer::Refused, 2, 5},
                    {"host unreachable, with its address", bytes({5, 4, 0, 1, 0, 0, 0, 0, 0, 0}),
                     SocksAnswer::Refused, 2, 4},
                    {"reserved byte", bytes({5, 0, 1, 1}), SocksAnswer::Malformed, 0, 0},
                    {"unknown address type", bytes({5, 0, 0, 2}), SocksAnswer::Malformed, 0, 0},
                    {"version 4", bytes({4, 0}), SocksAnswer::Malformed, 0, 0},
                });
  EXPECT_EQ("connection refused", socksReplyReason(5));
  EXPECT_EQ("general SOCKS server failure", socksReplyReason(1));
  EXPECT_EQ("reply 9", socksReplyReason(9));
}

}  // namespace
