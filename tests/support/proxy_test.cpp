// Proxy URLs, the no_proxy list, the choice of a proxy and Basic credentials.
#include "support/proxy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

Proxy proxy(const std::string& host, int port, std::optional<std::string> user = std::nullopt,
            const std::string& password = "", ProxyKind kind = ProxyKind::Http) {
  return Proxy{host, port, std::move(user), password, kind};
}

Proxy socks(const std::string& host, int port, bool names, std::optional<std::string> user = std::nullopt,
            const std::string& password = "") {
  return proxy(host, port, std::move(user), password, names ? ProxyKind::Socks5h : ProxyKind::Socks5);
}

struct UrlCase {
  const char* text;
  std::optional<Proxy> parsed;
};
const UrlCase kUrlCases[] = {
    // text                                     parsed
    {"http://proxy.example:3128",               proxy("proxy.example", 3128)},
    {"HTTP://proxy.example:3128/",              proxy("proxy.example", 3128)},
    {"proxy.example:8080",                      proxy("proxy.example", 8080)},
    {"http://proxy.example",                    proxy("proxy.example", 1080)},
    {"http://127.0.0.1:3128/any/path",          proxy("127.0.0.1", 3128)},
    {"http://[::1]:3128",                       proxy("::1", 3128)},
    {"http://alice:s3cret@proxy:3128",          proxy("proxy", 3128, "alice", "s3cret")},
    {"http://alice@proxy:3128",                 proxy("proxy", 3128, "alice", "")},
    {"http://alice:@proxy:3128",                proxy("proxy", 3128, "alice", "")},
    // The password may hold ':' and, escaped, '@'; the last '@' ends the credentials.
    {"http://a%40b:p%3Aw:x@proxy:1",            proxy("proxy", 1, "a@b", "p:w:x")},
    {"http://u:p@ss@proxy:3128",                proxy("proxy", 3128, "u", "p@ss")},
    {"https://proxy:3128",                      std::nullopt},
    {"socks5://proxy:1080",                     socks("proxy", 1080, false)},
    {"SOCKS5H://u:p@[::1]",                     socks("::1", 1080, true, "u", "p")},
    {"socks5h://127.0.0.1:9050",                socks("127.0.0.1", 9050, true)},
    {"socks4://proxy:1080",                     std::nullopt},
    {"socks://proxy:1080",                      std::nullopt},
    // SOCKS gives the user and the password one length byte each.
    {"socks5://u:pppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppp"
     "pppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppp"
     "pppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppp@proxy:1",
                                                std::nullopt},
    {"http://:pw@proxy:3128",                   std::nullopt},   // no user
    {"http://u:p%4@proxy:3128",                 std::nullopt},   // broken escape
    {"http://u:p%zz@proxy:3128",                std::nullopt},
    {"http://proxy:0",                          std::nullopt},
    {"http://proxy:65536",                      std::nullopt},
    {"http://proxy:",                           std::nullopt},
    {"http://proxy:31a8",                       std::nullopt},
    {"http://:3128",                            std::nullopt},
    {"",                                        std::nullopt},
    {"http://pro xy:3128",                      std::nullopt},
    {"http://proxy:3128\r\nX: y",               std::nullopt},
    {"http://[::1:3128",                        std::nullopt},
    {"http://[proxy]:3128",                     std::nullopt},
    {"http://::1:3128",                         std::nullopt},
};

TEST(ParseProxyUrl, Table) {
  for (const auto& c : kUrlCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.parsed, parseProxyUrl(c.text));
  }
}

struct NoProxyCase {
  const char* list;
  const char* host;
  bool direct;
};
const NoProxyCase kNoProxyCases[] = {
    // list                               host                  direct
    {"",                                  "radio.example",      false},
    {"*",                                 "radio.example",      true},
    {"example.com",                       "example.com",        true},
    {"example.com",                       "radio.example.com",  true},
    {".example.com",                      "radio.example.com",  true},
    {".example.com",                      "example.com",        true},
    {"example.com",                       "badexample.com",     false},
    {"EXAMPLE.com",                       "Radio.Example.COM.", true},
    {"localhost, 10.0.0.1 ,other",        "10.0.0.1",           true},
    {"localhost, 10.0.0.1 ,other",        "other",              true},
    {"localhost,10.0.0.1",                "10.0.0.11",          false},
    {"0.1",                               "10.0.0.1",           false},  // addresses have no parts below
    {"127.0.0.0/8",                       "127.4.5.6",          true},
    {"127.0.0.0/8",                       "128.0.0.1",          false},
    {"192.168.1.0/24",                    "192.168.1.200",      true},
    {"192.168.1.0/24",                    "192.168.2.1",        false},
    {"0.0.0.0/0",                         "8.8.8.8",            true},
    {"127.0.0.0/33",                      "127.0.0.1",          false},
    {"127.0.0.0/8",                       "localhost",          false},
    {"::1",                               "::1",                true},
    {"[::1]",                             "::1",                true},
    {"*.example.com",                     "radio.example.com",  false},  // no wildcards inside
    {",,",                                "radio.example",      false},
};

TEST(NoProxyMatches, Table) {
  for (const auto& c : kNoProxyCases) {
    SCOPED_TRACE(std::string(c.list) + " / " + c.host);
    EXPECT_EQ(c.direct, noProxyMatches(c.list, c.host));
  }
}

TEST(ProxyFor, ByTheServersSchemeAndTheNoProxyList) {
  ProxySettings settings;
  settings.http = proxy("plain", 3128);
  settings.https = proxy("secure", 3129);
  settings.noProxy = "localhost,.lan";
  const auto choice = [&](const char* url) {
    const Proxy* p = proxyFor(settings, *parseURL(url));
    return p == nullptr ? std::string("direct") : p->host;
  };
  EXPECT_EQ("plain", choice("http://radio.example/live"));
  EXPECT_EQ("secure", choice("https://radio.example/live"));
  EXPECT_EQ("direct", choice("http://localhost:8000/live"));
  EXPECT_EQ("direct", choice("https://box.lan/live"));
  settings.https.reset();
  EXPECT_EQ("direct", choice("https://radio.example/live"));
}

TEST(Base64Encode, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},         {"f", "Zg=="},        {"fo", "Zm8="},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(out, base64Encode(in)) << in;
  EXPECT_EQ("AP/+", base64Encode(std::string("\x00\xff\xfe", 3)));
}

TEST(ProxyAuthorization, BasicOfUserAndPasswordOnlyWithAUser) {
  EXPECT_EQ("Proxy-Authorization: Basic YWxpY2U6czNjcjp0\r\n",
            proxyAuthorization(proxy("p", 1, "alice", "s3cr:t")));
  EXPECT_EQ("Proxy-Authorization: Basic YWxpY2U6\r\n", proxyAuthorization(proxy("p", 1, "alice")));
  EXPECT_EQ("", proxyAuthorization(proxy("p", 1)));
  // What the log shows of it: never the credentials.
  EXPECT_EQ("http://p:1", shownProxy(proxy("p", 1, "alice", "s3cr:t")));
  EXPECT_EQ("http://[::1]:3128", shownProxy(proxy("::1", 3128)));
  EXPECT_EQ("socks5://p:1", shownProxy(socks("p", 1, false, "alice", "s3cr:t")));
  EXPECT_EQ("socks5h://[::1]:1080", shownProxy(socks("::1", 1080, true)));
}

}  // namespace
