#include "recording/wholefile.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The answer of a connection, as the reader gives it.
StreamInfo answer(const std::string& block, bool partial = false) {
  StreamInfo info = *readicyheaders(block);
  info.partial = partial;
  return info;
}

struct AnswerCase {
  const char* what;
  std::optional<std::uint64_t> received;  // the file being fetched: bytes received, of 100000
  std::string block;
  bool partial;
  std::optional<std::uint64_t> length;  // none: no fetch from now on
  std::uint64_t receivedAfter, skip, missing;
};
const std::string kLength = "Content-Length: 100000\r\n\r\n";
const AnswerCase kAnswerCases[] = {
    // what                     received   header block                                                  206    length   received skip   missing
    {"a file begins",           {},        kLength,                                                      false, 100000,  0,       0,     0},
    {"a stream",                {},        "icy-name:R\r\n\r\n",                                         false, {},      0,       0,     0},
    {"a radio sending a length", {},       "icy-br:128\r\n" + kLength,                                   false, {},      0,       0,     0},
    {"no ranges: sent again",   40000,     kLength,                                                      false, 100000,  40000,   40000, 0},
    {"sent again, shorter",     40000,     "Content-Length: 30000\r\n\r\n",                              false, 30000,   40000,   30000, 0},
    {"the rest",                40000,     "Content-Length: 60000\r\nContent-Range: bytes 40000-99999/100000\r\n\r\n",
                                                                                                         true,  100000,  40000,   0,     0},
    {"from before",             40000,     "Content-Length: 70000\r\nContent-Range: bytes 30000-99999/100000\r\n\r\n",
                                                                                                         true,  100000,  40000,   10000, 0},
    {"from after",              40000,     "Content-Length: 50000\r\nContent-Range: bytes 50000-99999/100000\r\n\r\n",
                                                                                                         true,  100000,  50000,   0,     10000},
    {"total unknown",           40000,     "Content-Length: 60000\r\nContent-Range: bytes 40000-99999/*\r\n\r\n",
                                                                                                         true,  100000,  40000,   0,     0},
    {"no Content-Range",        40000,     "Content-Length: 60000\r\n\r\n",                              true,  100000,  40000,   0,     0},
    {"no length",               40000,     "Content-Range: bytes 40000-89999/*\r\n\r\n",                 true,  90000,   40000,   0,     0},
    {"no end in sight",         40000,     "Content-Type: audio/mpeg\r\n\r\n",                           true,  {},      0,       0,     0},
    {"now a stream",            40000,     "icy-name:R\r\n\r\n",                                         false, {},      0,       0,     0},
};

TEST(FileAnswer, Table) {
  const ServSettings server = *parseURL("http://127.0.0.1:8000/f.mp3");
  for (const auto& c : kAnswerCases) {
    SCOPED_TRACE(c.what);
    std::optional<FileFetch> fetch;
    if (c.received) fetch = FileFetch{server, *c.received, 100000};
    const FileAnswer out = fileAnswer(fetch, answer(c.block, c.partial), server);
    ASSERT_EQ(c.length.has_value(), out.fetch.has_value());
    if (!c.length) continue;
    EXPECT_EQ(*c.length, out.fetch->length);
    EXPECT_EQ(c.receivedAfter, out.fetch->received);
    EXPECT_EQ(c.skip, out.skip);
    EXPECT_EQ(c.missing, out.missing);
  }
}

}  // namespace
