/*
 * Feeds header blocks as plain strings to readicyheaders and checks the record that comes back, or
 * its absence, together with what was logged on the way. No socket is involved: an optional second
 * argument holds the header bytes that follow the recorded part. Tests that look at messages rely
 * on the IcyLog fixture, whose capture covers one test and keeps growing during it, so a search
 * sees everything logged since that test began. fileLength, icyDecimal and free_icy_headers are
 * checked separately, on records and strings made the same way.
 */
#include "stream/icy.h"

#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>

#include "stream/http.h"
#include "support/debug.h"

namespace {

// The log of one test, read back.
class IcyLog : public ::testing::Test {
 protected:
  std::string written() { return log_.text(); }
  testsupport::LogCapture log_;
};

// A null `name` marks the row whose expected name is built in the loop: 511 characters of the 600
// that were sent.
struct HeaderCase {
  const char* what;
  std::string block;
  const char* name;
  const char* content_type;
  int metaint;
};

// Must stay above kHeaderCases: both are initialised at run time in order of definition, and the
// table builds a block out of this string.
const std::string kLong(600, 'x');

// The rows pin the parser's choices: keys match regardless of case, icy-name matches by prefix, a
// later name replaces an earlier one, and spaces before a value go while those after it stay. A
// line counts only with its line end, so a final `icy-name:B` without one leaves A in place. The
// last row sits on the largest accepted metaint, 1048576.
const HeaderCase kHeaderCases[] = {
  // what                              header block                                                name       content type   metaint
  {"icecast answer",       "icy-name:Radio One\r\nContent-Type: audio/aacp\r\nicy-metaint:16000\r\n\r\n", "Radio One", "audio/aacp", 16000},
  {"defaults",             "\r\n",                                                               "No Name", "audio/mpeg", 0},
  {"empty text",           "",                                                                   "No Name", "audio/mpeg", 0},
  {"names ignore case",    "CONTENT-TYPE: audio/ogg\r\nICY-Name: R\r\nIcy-MetaInt: 99\r\n\r\n",      "R",       "audio/ogg",  99},
  {"lower-case key",       "content-type:application/ogg\r\n\r\n",                               "No Name", "application/ogg", 0},
  {"metaint 0",            "icy-metaint:0\r\n\r\n",                                              "No Name", "audio/mpeg", 0},
  {"metaint not a number", "icy-metaint:abc\r\n\r\n",                                            "No Name", "audio/mpeg", 0},
  {"metaint with text",    "icy-metaint: 8192 bytes\r\n\r\n",                                    "No Name", "audio/mpeg", 8192},
  {"name only spaces",     "icy-name:   \r\n\r\n",                                               "No Name", "audio/mpeg", 0},
  {"name empty",           "icy-name:\r\n\r\n",                                                  "No Name", "audio/mpeg", 0},
  {"second name wins",     "icy-name:A\r\nicy-name:B\r\n\r\n",                                   "B",       "audio/mpeg", 0},
  {"trailing spaces kept", "icy-name: A B  \r\n\r\n",                                            "A B  ",   "audio/mpeg", 0},
  {"key by prefix",        "icy-name-long:Prefix\r\n\r\n",                                       "Prefix",  "audio/mpeg", 0},
  {"no colon, empty key",  "icy-name Radio\r\n:Radio\r\n\r\n",                                   "No Name", "audio/mpeg", 0},
  {"bare LF lines",        "icy-name:LF\nicy-metaint:4096\n\n",                                  "LF",      "audio/mpeg", 4096},
  {"ends at bare LF line", "icy-name:A\n\nicy-name:B\n",                                         "A",       "audio/mpeg", 0},
  {"ends at CR LF line",   "icy-name:A\r\n\r\nicy-name:B\r\n",                                   "A",       "audio/mpeg", 0},
  {"unfinished last line", "icy-name:A\r\nicy-name:B",                                           "A",       "audio/mpeg", 0},
  {"value cut to 511",     "icy-name:" + kLong + "\r\n\r\n",                                     nullptr,   "audio/mpeg", 0},
  {"metaint at the bound", "icy-metaint:1048576\r\n\r\n",                                        "No Name", "audio/mpeg", 1048576},
};

TEST_F(IcyLog, ReadIcyHeadersTable) {
  for (const auto& c : kHeaderCases) {
    SCOPED_TRACE(c.what);
    const auto info = readicyheaders(c.block);
    // Ends the table at the first missing record, because the checks below dereference it.
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(c.name ? std::string(c.name) : std::string(511, 'x'), info->name);
    EXPECT_EQ(c.content_type, info->content_type);
    EXPECT_EQ(c.metaint, info->metaint);
  }
}

TEST_F(IcyLog, EveryFieldAndItsMessage) {
  const auto info = readicyheaders(
      "icy-notice1:<BR>This stream requires a player\r\n"
      "icy-notice2:SHOUTcast server<BR>\r\n"
      "icy-genre:Jazz\r\n"
      "icy-url:http://radio.example:8000/x\r\n"
      "icy-pub:1\r\n"
      "icy-br:128\r\n"
      "Server: Icecast 2.4.4\r\n"
      "icy-metaint:8192\r\n\r\n");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ("<BR>This stream requires a player", info->notice1);
  EXPECT_EQ("SHOUTcast server<BR>", info->notice2);
  EXPECT_EQ("Jazz", info->genre);
  EXPECT_EQ("http://radio.example:8000/x", info->station_url);  // colons after the first kept
  EXPECT_EQ(1, info->pub);
  EXPECT_EQ(128, info->bitrate);
  // A Server line naming Icecast gives 1; the SHOUTcast one further down gives 0.
  EXPECT_EQ(1, info->server_kind);
  EXPECT_NE(std::string::npos, written().find("[File: icy]"));
  EXPECT_NE(std::string::npos, written().find("Using metaint: 8192\n"));

  const auto plain = readicyheaders("Server: SHOUTcast\r\n\r\n");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(0, plain->server_kind);
  // An absent genre stays without a value, whereas an absent name is filled in as "No Name".
  EXPECT_FALSE(plain->genre.has_value());
  EXPECT_NE(std::string::npos, written().find("No metaint: the stream carries no metadata.\n"));
}

// No text at all differs from empty text: nullopt gives no record, while "" in the table above
// gives one made of defaults.
TEST_F(IcyLog, NoTextNoRecord) { EXPECT_EQ(nullptr, readicyheaders(std::nullopt)); }

// The recorder sizes a buffer by metaint: negative and absurd values are refused.
TEST_F(IcyLog, ImpossibleMetaintRefused) {
  // 1048577 is one above the accepted bound. The twenty nines do not fit an int; they are clamped
  // to its maximum, which the same bound then refuses.
  for (const char* value : {"-1", "-2147483648", "1048577", "99999999999999999999"}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(nullptr, readicyheaders(std::string("icy-metaint:") + value + "\r\n\r\n"));
  }
  EXPECT_NE(std::string::npos, written().find("Refusing icy-metaint: -1\n"));
  // A value beyond the range of int is named as it was sent, cleaned and bounded.
  const std::pair<std::string, std::string> sent[] = {
      {"2147483648", "Refusing icy-metaint: 2147483647 (sent: `2147483648')\n"},
      {"18446744073709551617", "Refusing icy-metaint: 2147483647 (sent: `18446744073709551617')\n"},
      {"-99999999999 \x1b[2J", "Refusing icy-metaint: -2147483648 (sent: `-99999999999 [2J')\n"},
      {std::string(100, '9'), "Refusing icy-metaint: 2147483647 (sent: `" + std::string(64, '9') + "...')\n"},
  };
  // The number is clamped before it is checked, so the message adds the sent text to show what
  // arrived. 18446744073709551617 is 2^64 + 1: arithmetic that wrapped at 64 bits would read it as
  // 1 and accept it. The ESC byte is dropped from the quoted text while `[2J` stays, and a hundred
  // nines are quoted as 64 of them and an ellipsis.
  for (const auto& [value, message] : sent) {
    SCOPED_TRACE(value);
    EXPECT_EQ(nullptr, readicyheaders("icy-metaint: " + value + "\r\n\r\n"));
    // Messages of earlier rows are still in the log; the search stays meaningful because the
    // expected texts all differ.
    EXPECT_NE(std::string::npos, written().find(message)) << written();
  }
}

TEST_F(IcyLog, FiftyLinesAtMost) {
  std::string block;
  for (int i = 0; i < 50; ++i) block += "x-filler:" + std::to_string(i) + "\r\n";
  const auto fifty = readicyheaders(block + "icy-name:Late\r\n\r\n");
  ASSERT_NE(fifty, nullptr);
  EXPECT_EQ("No Name", fifty->name);
  const auto fortyNine = readicyheaders(block.substr(block.find('\n') + 1) + "icy-name:InTime\r\n\r\n");
  ASSERT_NE(fortyNine, nullptr);
  EXPECT_EQ("InTime", fortyNine->name);
}

// A line of exactly 1023 characters is closed there; its own line end must not be
// taken for the empty line that ends the block.
TEST_F(IcyLog, LongLineDoesNotEndTheBlock) {
  // Key and colon take 6 characters and the padding 1017, which makes 1023.
  const std::string longLine = "x-pad:" + std::string(1023 - 6, 'p');
  for (const char* end : {"\r\n", "\n"}) {
    SCOPED_TRACE(end[0] == '\r' ? "CR LF" : "LF");
    // If the leftover line end were read as an empty line, parsing would stop there and the name
    // would be the default instead of After.
    const auto info = readicyheaders(longLine + end + "icy-name:After" + end + end);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ("After", info->name);
  }
}

TEST_F(IcyLog, NameAndChunkedFlags) {
  // The chunked item is found in second place of a list and in mixed case. has_name separates a
  // name that was sent from the default one.
  const auto named = readicyheaders("icy-name:R\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n");
  ASSERT_NE(named, nullptr);
  EXPECT_TRUE(named->has_name);
  EXPECT_TRUE(named->chunked);
  const auto plain = readicyheaders("Transfer-Encoding: identity\r\n\r\n");
  ASSERT_NE(plain, nullptr);
  EXPECT_FALSE(plain->has_name);
  EXPECT_FALSE(plain->chunked);
}

// A file is an answer with a Content-Length and no ICY header; a radio stream that sends
// a length anyway, or a chunked answer, is no file.
TEST_F(IcyLog, FileOrStream) {
  // `beyond` becomes the second argument of readicyheaders. In `length`, nullopt stands for a
  // stream, while 0 is a real but empty file.
  struct Case {
    const char* what;
    std::string block;
    std::string beyond;
    std::optional<std::uint64_t> length;
  };
  const Case cases[] = {
      {"web server",            "Content-Type: audio/mpeg\r\nContent-Length: 2816000\r\n\r\n", "", 2816000},
      {"empty file",            "content-length:0\r\n\r\n",                                    "", 0},
      {"no length",             "Content-Type: audio/mpeg\r\n\r\n",                             "", std::nullopt},
      {"not a number",          "Content-Length: 12ab\r\n\r\n",                                 "", std::nullopt},
      {"icy-name",              "icy-name:R\r\nContent-Length: 1000\r\n\r\n",                 "", std::nullopt},
      {"icy-metaint beyond",    "Content-Length: 1000\r\n",               "ICY-MetaInt:8192\r\n\r\n", std::nullopt},
      {"ice-audio-info",        "Content-Length: 1000\r\nice-audio-info: bitrate=128\r\n\r\n", "", std::nullopt},
      {"chunked",               "Content-Length: 1000\r\nTransfer-Encoding: chunked\r\n\r\n",  "", std::nullopt},
      {"X-Icy header",          "X-Icy-Name: R\r\nContent-Length: 1000\r\n\r\n",               "", 1000},
      {"after the empty line",  "Content-Length: 1000\r\n\r\nicy-name:R\r\n",                 "", 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto info = readicyheaders(c.block, c.beyond);
    ASSERT_NE(info, nullptr);
    // An ICY header rules a file out both in the block and in `beyond`, but not after the empty
    // line, where the headers have ended. X-Icy-Name does not count, as its key does not begin
    // with the ICY part.
    EXPECT_EQ(c.length, fileLength(*info));
  }
  // Both ends of the range are inclusive: 40000 to 99999 is 60000 bytes, which agrees with the
  // Content-Length.
  const auto partial = readicyheaders("Content-Length: 60000\r\nContent-Range: bytes 40000-99999/100000\r\n\r\n");
  ASSERT_NE(partial, nullptr);
  ASSERT_TRUE(partial->content_range.has_value());
  EXPECT_EQ(40000u, partial->content_range->first);
  EXPECT_EQ(100000u, partial->content_range->total);
  EXPECT_FALSE(partial->partial);  // the status code is the reader's to set
}

// Past the 4096 bytes or 50 lines of the record only the fields that decide how the
// stream is read and what its files are are looked for.
TEST_F(IcyLog, BeyondTheRecordOnlyWhatDecidesHowTheStreamIsRead) {
  const auto info = readicyheaders("icy-name:R\r\nX-Pad: 1\r\n",
                                   "icy-metaint:8192\r\nTransfer-Encoding: chunked\r\nicy-name:Late\r\n\r\n");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(8192, info->metaint);
  EXPECT_TRUE(info->chunked);
  EXPECT_EQ("R", info->name);
  // A metaint inside the record beats one found further on, the reverse of a name repeated inside
  // the record, where the last one wins.
  const auto first = readicyheaders("icy-metaint:100\r\n", "icy-metaint:200\r\n\r\n");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(100, first->metaint);
  // The refusal covers the second argument too and discards the whole record, its good name
  // included.
  EXPECT_EQ(nullptr, readicyheaders("icy-name:R\r\n", "icy-metaint:-3\r\n\r\n"));

  // Past the 50 lines the record takes, in a short block: still found.
  std::string many;
  // Sixty fillers alone exceed the 50 lines, so the four headers after them lie outside the
  // record. Only the name is lost.
  for (int i = 0; i < 60; ++i) many += "X-Pad" + std::to_string(i) + ": 1\r\n";
  const auto late = readicyheaders(many + "icy-name:Late\r\nicy-metaint:16000\r\n"
                                   "Transfer-Encoding: chunked\r\nContent-Type: audio/aac\r\n\r\n");
  ASSERT_NE(late, nullptr);
  EXPECT_EQ(16000, late->metaint);
  EXPECT_TRUE(late->chunked);
  EXPECT_EQ("audio/aac", late->content_type);
  EXPECT_EQ("No Name", late->name);
  // A line cut off at the end of the record is read whole from `beyond`, not cut.
  const auto cut = readicyheaders("icy-name:R\r\nicy-metaint:81", "icy-metaint:8192\r\n\r\n");
  ASSERT_NE(cut, nullptr);
  EXPECT_EQ(8192, cut->metaint);
}

// Leading blanks and one sign are accepted, then digits up to the first other character, so
// `12abc` gives 12. Without digits the result is 0, and a value out of range is clamped to INT_MAX
// or INT_MIN.
TEST(IcyDecimal, Table) {
  struct Case { const char* text; int value; };
  const Case cases[] = {
    {"128", 128}, {"  42", 42}, {"\t7", 7}, {"+5", 5}, {"-5", -5}, {"12abc", 12},
    {"", 0}, {"abc", 0}, {"-", 0}, {"2147483647", INT_MAX}, {"2147483648", INT_MAX},
    {"-2147483648", INT_MIN}, {"-99999999999999999999", INT_MIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.value, icyDecimal(c.text));
  }
}

TEST(FreeIcyHeaders, ClearsStringsAndToleratesNull) {
  auto info = readicyheaders("icy-genre:Rock\r\n\r\n");
  ASSERT_NE(info, nullptr);
  // The unique_ptr keeps the record; the call only empties its strings. The name ends up empty,
  // not back at its default.
  free_icy_headers(info.get());
  EXPECT_TRUE(info->name.empty());
  EXPECT_FALSE(info->genre.has_value());
  info->metaint = 8192;
  // A second call on an already emptied record is allowed.
  free_icy_headers(info.get());
  EXPECT_EQ(8192, info->metaint);  // the numbers are the holder's
  free_icy_headers(nullptr);
}

}  // namespace
