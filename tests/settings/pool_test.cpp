// The URL parser and the server pool's turn.
#include "settings/pool.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/tool.h"
#include "tests/support/log_capture.h"

namespace {

// In a row with usable false the last three fields are placeholders: the test moves on before it
// compares them. A null host stands for the host of 10000 letters h, which the test builds for
// itself.
struct UrlCase {
  std::string url;
  bool usable;
  const char* host;
  int port;
  std::string mp;
};
// This must stay above kUrlCases: globals in one file are initialized in order of definition, and
// the table copies this string into its long row.
const std::string kLongPath = "/" + std::string(10000, 'p');
// At most five digits of the port are read and what follows them is dropped, so 123456 gives 12345
// and 8000abc gives 8000. The range is checked on those five digits: 65535 passes, while 65536 and
// 99999 are refused. A missing port becomes 80, or 443 for https, but a colon with no digits after
// it refuses the url. Brackets around an IPv6 host are taken off.
const UrlCase kUrlCases[] = {
    // url                                   usable  host    port   mp
    {"http://host:8000/live",                true,  "host", 8000,  "/live"},
    {"http://host:8000",                     true,  "host", 8000,  "/"},
    {"http://host/",                         true,  "host", 80,    "/"},
    {"http://host",                          true,  "host", 80,    "/"},
    {"http://host:123456/x",                 true,  "host", 12345, "/x"},
    {"http://host:8000abc/x?y=1&z",          true,  "host", 8000,  "/x?y=1&z"},
    {"http://host:/x",                       false, "",     0,     ""},   // empty port
    {"http://host:0/x",                      false, "",     0,     ""},
    {"http://host:abc/x",                    false, "",     0,     ""},
    {"http:///x",                            false, "",     0,     ""},   // empty host
    {"http://:8000/x",                       false, "",     0,     ""},
    {"icy://10.0.0.1:80//a",                 true,  "10.0.0.1", 80, "//a"},
    {"http://" + std::string(10000, 'h') + ":8000" + kLongPath,
                                             true,  nullptr, 8000, kLongPath},
    {"http://host:65535",                    true,  "host", 65535, "/"},
    {"http://host:65536",                    false, "",     0,     ""},
    {"http://host:99999/x",                  false, "",     0,     ""},
    {"host:8000",                            false, "",     0,     ""},
    {"http:/host",                           false, "",     0,     ""},
    {"",                                     false, "",     0,     ""},
    {"https://host/live",                    true,  "host", 443,   "/live"},
    {"HTTPS://host:8443",                    true,  "host", 8443,  "/"},
    {"http://[::1]:8000/x",                  true,  "::1",  8000,  "/x"},
    {"https://[2001:db8::7]/x:y",            true,  "2001:db8::7", 443, "/x:y"},
    {"http://[::1]",                         true,  "::1",  80,    "/"},
    {"http://[::1/x",                        false, "",     0,     ""},
    {"http://[/x]/y",                        false, "",     0,     ""},
    {"http://[::1 ]:80/",                    false, "",     0,     ""},
    {"http://[fe80::1%eth0]:80/",            true,  "fe80::1%eth0", 80, "/"},
};

TEST(ParseURL, Table) {
  for (const auto& c : kUrlCases) {
    // One url runs to over 20000 characters, so the trace shows just the start of it.
    SCOPED_TRACE(c.url.substr(0, 40));
    const auto s = parseURL(c.url);
    // A mismatch ends the whole test here, which keeps the lines below from reading through a null
    // result.
    ASSERT_EQ(c.usable, s != nullptr);
    if (!s) continue;
    // The null host is replaced before the comparison, since a std::string can't be built from a
    // null pointer.
    EXPECT_EQ(c.host ? std::string(c.host) : std::string(10000, 'h'), s->host);
    EXPECT_EQ(c.port, s->port);
    EXPECT_EQ(c.mp, s->mp);
  }
}

TEST(ParseURL, SchemeHostLineAndLogForm) {
  struct Case { const char* url; const char* scheme; const char* hostLine; const char* logForm; };
  // The Host line leaves the port out just when it is the scheme's default. So https on 80 keeps
  // ":80", and icy on 443 keeps ":443" because icy is stored as http. The log form writes the port
  // in each case, and both forms put the brackets back around an IPv6 host.
  const Case cases[] = {
      {"http://radio.example/live", "http", "radio.example", "http://radio.example:80/live"},
      {"http://radio.example:8000", "http", "radio.example:8000", "http://radio.example:8000/"},
      {"https://radio.example/s", "https", "radio.example", "https://radio.example:443/s"},
      {"https://radio.example:80/s", "https", "radio.example:80", "https://radio.example:80/s"},
      {"icy://radio.example:443/s", "http", "radio.example:443", "http://radio.example:443/s"},
      {"http://[::1]:8000/x", "http", "[::1]:8000", "http://[::1]:8000/x"},
      {"https://[::1]/x", "https", "[::1]", "https://[::1]:443/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto s = parseURL(c.url);
    ASSERT_TRUE(s);
    EXPECT_EQ(c.scheme, s->scheme);
    EXPECT_EQ(c.hostLine, hostHeader(*s));
    EXPECT_EQ(c.logForm, urlOf(*s));
  }
}

TEST(ParseURL, Print) {
  testing::internal::CaptureStdout();
  printServSettings(*parseURL("http://h:81/m"));
  EXPECT_EQ("host: h\nport: 81\nmp: /m\n", testing::internal::GetCapturedStdout());
}

// The hosts that successive getSettings calls give.
std::vector<std::string> turn(const UrlPool& pool, int calls) {
  std::vector<std::string> hosts;
  // getSettings moves this cursor on by itself. A fresh one for each call of turn makes each case
  // start at the first entry.
  int cursor = 0;
  for (int i = 0; i < calls; ++i) {
    const ServSettings* s = getSettings(pool, cursor);
    hosts.push_back(s ? s->host : "<null>");
  }
  return hosts;
}

TEST(Pool, TurnWrapsAfterTheLastEntry) {
  struct Case {
    std::vector<std::string> urls;
    std::vector<std::string> hosts;
  };
  // The expected hosts outnumber the usable urls, so each list runs past the end of its pool:
  // three urls and five calls give a, b, c, a, b.
  const Case cases[] = {
      {{}, {"<null>", "<null>"}},
      {{"http://a"}, {"a", "a", "a"}},
      {{"http://a", "http://b"}, {"a", "b", "a", "b"}},
      {{"http://a", "http://b", "http://c"}, {"a", "b", "c", "a", "b"}},
      {{"a:8000", "http://b:8000/x"}, {"b", "b"}},  // an unusable first url is dropped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.urls.size());
    UrlPool pool;
    // The result is ignored on purpose, as the last case adds a url that is refused.
    for (const auto& u : c.urls) addPoolUrl(pool, u);
    EXPECT_EQ(c.hosts, turn(pool, static_cast<int>(c.hosts.size())));
  }
}

TEST(Pool, PositionsLengthAndLogLines) {
  testsupport::LogCapture log;
  UrlPool pool;
  // The length is the index of the last entry and not a count: -1 for an empty pool, 1 for the two
  // entries added below.
  EXPECT_EQ(-1, getPoolLen(pool));
  EXPECT_EQ(nullptr, _getPool_pos(pool, 0));
  // The %s must come out in the log as written, which the search for this url below checks. Used
  // as a format it would read an argument that isn't there.
  EXPECT_FALSE(addPoolUrl(pool, "nohost%s"));
  EXPECT_TRUE(pool.empty());
  EXPECT_TRUE(addPoolUrl(pool, "http://a:1/"));
  EXPECT_TRUE(addPoolUrl(pool, "http://b:2/"));
  const std::string text = log.text();

  EXPECT_EQ(1, getPoolLen(pool));
  // A negative position gives the first entry, while one past the end gives null.
  EXPECT_EQ("http://a:1/", _getPool_pos(pool, -4)->url);
  EXPECT_EQ("http://b:2/", _getPool_pos(pool, 1)->url);
  EXPECT_EQ(nullptr, _getPool_pos(pool, 2));
  int cursor = 2147483647;  // past the end: no entry, and the cursor wraps
  // This cursor is the largest int, so adding one to it before the range check would overflow.
  EXPECT_EQ(nullptr, getSettings(pool, cursor));
  EXPECT_EQ(0, cursor);

  EXPECT_NE(text.find("[DEBUG PRIO 1][File: pool]"), std::string::npos);
  EXPECT_NE(text.find("] Error parsing URL `nohost%s'.\n"), std::string::npos);
  EXPECT_NE(text.find("[DEBUG PRIO 2][File: pool]"), std::string::npos);
  EXPECT_NE(text.find("] http://a:1/ was added to pool.\n"), std::string::npos);
  EXPECT_NE(text.find("] http://b:2/ was added to pool.\n"), std::string::npos);
}

}  // namespace
