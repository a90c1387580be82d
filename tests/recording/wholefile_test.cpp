/*
 * Checks how a file download is carried over a new connection. Header blocks are parsed by
 * readicyheaders, marked as partial or not, and given to fileAnswer with the state of the fetch so
 * far; the result says whether to go on, from which byte, and what to drop. A second table checks
 * the validator that FileFetch offers when asking for the rest.
 */
#include "recording/wholefile.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

// The answer of a connection, as the reader gives it.
StreamInfo answer(const std::string& block, bool partial = false) {
  // The result is dereferenced unchecked, so a block given here must be one that readicyheaders
  // accepts.
  StreamInfo info = *readicyheaders(block);
  // Set by hand because the blocks hold header lines only, without a status line that could tell a
  // 206.
  info.partial = partial;
  return info;
}

// One row: the state before the answer, the answer itself, then the state expected after it.
struct AnswerCase {
  const char* what;
  // Empty means that no fetch is under way, so the answer is judged on its own.
  std::optional<std::uint64_t> received;  // the file being fetched: bytes received, of 100000
  std::string block;
  bool partial;
  std::optional<std::uint64_t> length;  // none: no fetch from now on
  // With 40000 bytes held, a part starting at 30000 gives skip 10000 and leaves received at 40000.
  // A part starting at 50000 gives missing 10000 and moves received to 50000. A whole file sent
  // again gives skip 40000.
  std::uint64_t receivedAfter, skip, missing;
  int changed;  // 1: another version of the file; 2: a part of one, to ask for whole
};
// This one ends with the blank line that closes a header block, so extra headers go in front of
// it. kRest has no blank line, and its rows append one.
const std::string kLength = "Content-Length: 100000\r\n\r\n";
const std::string kRest = "Content-Length: 60000\r\nContent-Range: bytes 40000-99999/100000\r\n";
// The file being fetched has the ETag "v1" (and no Last-Modified), unless it is the
// Last-Modified case.
const AnswerCase kAnswerCases[] = {
    // what                     received   header block                                                  206    length   received skip   missing changed
    {"a file begins",           {},        kLength,                                                      false, 100000,  0,       0,     0,      0},
    {"a stream",                {},        "icy-name:R\r\n\r\n",                                         false, {},      0,       0,     0,      0},
    {"a radio sending a length", {},       "icy-br:128\r\n" + kLength,                                   false, {},      0,       0,     0,      0},
    {"no ranges: sent again",   40000,     kLength,                                                      false, 100000,  40000,   40000, 0,      0},
    {"sent again, same ETag",   40000,     "ETag: \"v1\"\r\n" + kLength,                                 false, 100000,  40000,   40000, 0,      0},
    {"another ETag",            40000,     "ETag: \"v2\"\r\n" + kLength,                                 false, 100000,  0,       0,     0,      1},
    {"another, shorter file",   40000,     "Content-Length: 30000\r\n\r\n",                              false, 30000,   0,       0,     0,      1},
    {"another Last-Modified",   40000,     "Last-Modified: Tue, 22 Dec 2026 10:00:00 GMT\r\n" + kLength, false, 100000,  0,       0,     0,      1},
    {"the rest",                40000,     kRest + "\r\n",                                               true,  100000,  40000,   0,     0,      0},
    {"the rest, same ETag",     40000,     kRest + "ETag: \"v1\"\r\n\r\n",                               true,  100000,  40000,   0,     0,      0},
    {"a part of another ETag",  40000,     kRest + "ETag: \"v2\"\r\n\r\n",                               true,  {},      0,       0,     0,      2},
    {"a part of a longer file", 40000,     "Content-Length: 160000\r\nContent-Range: bytes 40000-199999/200000\r\n\r\n",
                                                                                                         true,  {},      0,       0,     0,      2},
    {"from before",             40000,     "Content-Length: 70000\r\nContent-Range: bytes 30000-99999/100000\r\n\r\n",
                                                                                                         true,  100000,  40000,   10000, 0,      0},
    {"from after",              40000,     "Content-Length: 50000\r\nContent-Range: bytes 50000-99999/100000\r\n\r\n",
                                                                                                         true,  100000,  50000,   0,     10000,  0},
    {"total unknown",           40000,     "Content-Length: 60000\r\nContent-Range: bytes 40000-99999/*\r\n\r\n",
                                                                                                         true,  100000,  40000,   0,     0,      0},
    {"no Content-Range",        40000,     "Content-Length: 60000\r\n\r\n",                              true,  100000,  40000,   0,     0,      0},
    {"no length",               40000,     "Content-Range: bytes 40000-89999/*\r\n\r\n",                 true,  90000,   40000,   0,     0,      0},
    {"no end in sight",         40000,     "Content-Type: audio/mpeg\r\n\r\n",                           true,  {},      0,       0,     0,      0},
    {"now a stream",            40000,     "icy-name:R\r\n\r\n",                                         false, {},      0,       0,     0,      0},
};

TEST(FileAnswer, Table) {
  // The same server serves as the one stored in the fetch and the one that answers, so no row
  // covers a change of address.
  const ServSettings server = *parseURL("http://127.0.0.1:8000/f.mp3");
  for (const auto& c : kAnswerCases) {
    SCOPED_TRACE(c.what);
    std::optional<FileFetch> fetch;
    // The known length is 100000, which lets a row without validators still reveal another file: a
    // full answer of 30000 bytes counts as changed.
    if (c.received) fetch = FileFetch{server, *c.received, 100000, "\"v1\"", std::nullopt};
    // The row is picked by the text of its name, so renaming it would silently give it the ETag
    // state instead. Here the stored date is a day older than the one in the answer.
    if (c.received && std::string_view(c.what).find("Last-Modified") != std::string_view::npos)
      fetch = FileFetch{server, *c.received, 100000, std::nullopt, "Mon, 21 Dec 2026 10:00:00 GMT"};
    const FileAnswer out = fileAnswer(fetch, answer(c.block, c.partial), server);
    // Both 1 and 2 mean changed; only 2 also expects askAgain, since a part of another version
    // cannot serve as its beginning.
    EXPECT_EQ(c.changed != 0, out.changed);
    EXPECT_EQ(c.changed == 2, out.askAgain);
    // Must be an ASSERT, as out.fetch is dereferenced below. A failure ends the whole test,
    // leaving later rows unchecked.
    ASSERT_EQ(c.length.has_value(), out.fetch.has_value());
    // Without a fetch there is nothing more to compare, so the zeros for received, skip and
    // missing in such rows are not checked.
    if (!c.length) continue;
    // The length is that of the whole file, not of the part: 60000 bytes from 40000 still give
    // 100000. With no Content-Length and an unknown total, the range end 89999 gives 90000.
    EXPECT_EQ(*c.length, out.fetch->length);
    EXPECT_EQ(c.receivedAfter, out.fetch->received);
    EXPECT_EQ(c.skip, out.skip);
    EXPECT_EQ(c.missing, out.missing);
  }
}

// The If-Range of the request for the rest: a strong ETag, else the Last-Modified date;
// nothing a request line could not carry.
TEST(FileFetch, IfRangeTable) {
  struct Case {
    std::optional<std::string> etag, lastModified;
    std::string ifRange;
  };
  // The W/ prefix marks a weak ETag, so the date is used instead. A control character or a value
  // of 300 bytes gives an empty string, as does having no validator.
  const Case cases[] = {
      {"\"abc\"", "Tue, 22 Dec 2026 10:00:00 GMT", "\"abc\""},
      {"W/\"abc\"", "Tue, 22 Dec 2026 10:00:00 GMT", "Tue, 22 Dec 2026 10:00:00 GMT"},
      {std::nullopt, "Tue, 22 Dec 2026 10:00:00 GMT", "Tue, 22 Dec 2026 10:00:00 GMT"},
      {"\"a\x01b\"", std::nullopt, ""},
      {std::string(300, 'x'), std::nullopt, ""},
      {std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // Only the two validators are set; the other members keep their defaults.
    FileFetch fetch;
    fetch.etag = c.etag;
    fetch.lastModified = c.lastModified;
    EXPECT_EQ(c.ifRange, fetch.ifRange());
  }
}

}  // namespace
