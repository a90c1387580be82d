// The configuration reader, lookup, typed setters and writer.
#include "settings/configlib.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <cstring>
#include <sstream>
#include <streambuf>
#include <string>

#include "support/version.h"
#include "tests/support/log_capture.h"
#include "tests/support/subprocess.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// The pairs of a list, one "var|val" line each.
std::string pairsOf(const ConfList& list) {
  // Order and duplicates survive, so one string comparison checks both the pairs and their
  // sequence. An empty list gives an empty string.
  std::string out;
  for (const auto& e : list.entries) out += e.var + "|" + e.val + "\n";
  return out;
}

// A failed read is recorded without stopping the test, because the fatal ASSERT macros need a
// function returning void. The empty list then lets the caller go on without dereferencing an
// empty optional.
ConfList read(const std::string& text) {
  std::istringstream in(text);
  auto list = parseConfig(in);
  EXPECT_TRUE(list.has_value());
  return list ? *list : ConfList{};
}

// These texts are compared in full, line feed included, so a change of wording in the reader has
// to be repeated here.
constexpr const char* kNoVal = "Invalid entry: variable defined, but without val.\n";
constexpr const char* kStartsEq = "CONFIG ERROR: Incorrect Line. Should not start with '='\n";
constexpr const char* kNulNote = "Config file is neither UTF-8 nor UTF-16 (line 1 holds a NUL byte); save it as UTF-8.\n";

// The input is a std::string because some rows hold NUL bytes. The expected texts hold none, so
// plain C strings are enough for them.
struct ReadCase {
  std::string file;
  const char* pairs;   // "var|val" lines
  const char* stderrText;
};
const ReadCase kReadCases[] = {
    // file                                        pairs                     stderr
    {"a = b = c\n",                                "b|c\n",                  ""},
    {"save directory = x\n",                       "savedirectory|x\n",      ""},
    {"key = \"  a  b  \"\n",                       "key|a  b\n",             ""},
    {"key = \"x\" y\n",                            "key|xy\n",               ""},
    {"key = \"\"\n",                               "",                       kNoVal},
    {"key =\n",                                    "",                       kNoVal},
    {"key\n",                                      "",                       kNoVal},
    {"    \n",                                     "",                       kNoVal},
    {"key == value\n",                             "",                       kStartsEq},
    {"url = \"http://a/b\" // main server\n",      "url|http://a/b\n",       ""},
    {"url = http://a/b\n",                         "url|http:\n",            ""},
    {"x = \"a\" / b\n",                            "x|a/b\n",                ""},
    {"logfile = \"C:/log dir/f.log\"\n",           "logfile|C:/log dir/f.log\n", ""},
    {"nexttitle = A suivre\n",                     "nexttitle|Asuivre\n",    ""},
    {"\tk = v\n1k = v\n#k = v\n\"k\" = v\n= v\n",  "",                       ""},
    {"// comment\n\n   \n",                        "",                       kNoVal},
    {"   key = v\n",                               "key|v\n",                ""},
    {"URL = x\nurl = y\n",                         "URL|x\nurl|y\n",         ""},
    // Line ends: CR LF, a last line without LF, a CR before the end of the file.
    {"a = \"1\"\r\nb = \"2\"\r\n",                 "a|1\nb|2\n",             ""},
    {"a = \"1\"\nb = \"2\"",                       "a|1\nb|2\n",             ""},
    {"a = 1\r",                                    "a|1\n",                  ""},
    // A lone CR is an ordinary byte.
    {"a = \"x\ry\"\n",                             "a|x\ry\n",               ""},
    // An unterminated quote runs to the end of the line.
    {"a = \"x y\nb = c\n",                         "a|x y\nb|c\n",           ""},
    // A NUL byte ends the line's content (and says that the file is no text).
    {std::string("a = b\0c = d\nz = 1\n", 18),     "a|b\nz|1\n",             kNulNote},
    {std::string("\0a = b\n", 7),                  "",                       kNulNote},
    // Only '=' or quotes, and a letter before them.
    {"=====\n\"\"\"\"\n",                          "",                       ""},
    {"a=====\n",                                   "",                       kStartsEq},
    {"a\"\"\"\"\n",                                "",                       kNoVal},
    // '=' between quotes belongs to the value; outside quotes it separates.
    {"a = \"=\"\n",                                "a|=\n",                 ""},
    {"url = \"http://h/s?sid=1&token=abc\"\n",     "url|http://h/s?sid=1&token=abc\n", ""},
    {"url = \"http://h/s?a=\"b\n",                 "url|http://h/s?a=b\n",  ""},
    // A UTF-8 byte-order mark before the first line is left out; elsewhere it is a byte
    // that is not a letter.
    {"\xEF\xBB\xBFurl = x\nb = 1\n",               "url|x\nb|1\n",          ""},
    {"a = 1\n\xEF\xBB\xBF" "b = 2\n",               "a|1\n",                 ""},
};

TEST(ParseConfig, LineTable) {
  for (const auto& c : kReadCases) {
    SCOPED_TRACE(c.file);
    // Googletest allows one stderr capture at a time, so each round must fetch its text before the
    // next one starts. The exact comparison also proves that rows with an empty stderr column are
    // silent.
    CaptureStderr();
    const ConfList list = read(c.file);
    EXPECT_EQ(c.stderrText, GetCapturedStderr());
    EXPECT_EQ(c.pairs, pairsOf(list));
  }
}

// Their messages go to stderr, or to the stream given, or nowhere.
TEST(ParseConfig, MalformedLinesDoNotStopTheReading) {
  // Two bad lines stand between two good ones, and the last line has no LF, so both recovery and
  // the unfinished end are covered.
  const std::string file = "a = 1\nk == x\nb =\nc = 3";
  CaptureStderr();
  const ConfList list = read(file);
  EXPECT_EQ(std::string(kStartsEq) + kNoVal, GetCapturedStderr());
  EXPECT_EQ("a|1\nc|3\n", pairsOf(list));

  std::FILE* messages = testsupport::temporaryFile();
  ASSERT_NE(nullptr, messages);
  CaptureStderr();
  // The first round sends messages to the temporary file, the second passes null to drop them. The
  // cast gives both elements of the braced list one type, without which the loop would not
  // compile.
  for (std::FILE* to : {messages, static_cast<std::FILE*>(nullptr)}) {
    std::istringstream in(file);
    const auto again = parseConfig(in, to);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ("a|1\nc|3\n", pairsOf(*again));
  }
  // The capture spans both rounds, so empty text means that neither a given stream nor null falls
  // back to stderr.
  EXPECT_EQ("", GetCapturedStderr());
  // A stream that was just written must be repositioned before it is read, and the messages start
  // at its beginning.
  std::rewind(messages);
  char text[256] = {};
  // The exact byte count shows that one set of messages arrived and that the null round added
  // nothing. Reading one byte less than the zeroed buffer holds keeps a terminator for the string
  // comparison below.
  EXPECT_EQ(std::strlen(kStartsEq) + std::strlen(kNoVal), std::fread(text, 1, sizeof text - 1, messages));
  EXPECT_EQ(std::string(kStartsEq) + kNoVal, text);
  std::fclose(messages);
}

// Checks what the reader promises of every pair it makes.
void expectReaderProperties(const ConfList& list) {
  // Inner spaces and carriage returns are allowed in a pair, so neither is checked for here.
  for (const auto& e : list.entries) {
    for (const std::string* s : {&e.var, &e.val}) {
      // This has to be fatal, because front() and back() are undefined on an empty string. It
      // leaves this helper, not the test that called it.
      ASSERT_FALSE(s->empty());
      // The length 3 keeps the NUL in the searched set; without it the set would end after the
      // line feed.
      EXPECT_EQ(s->find_first_of(std::string("\"\n\0", 3)), std::string::npos);
      EXPECT_NE(s->front(), ' ');
      EXPECT_NE(s->back(), ' ');
    }
  }
}

TEST(ParseConfig, HostileInput) {
  // The fixed seed gives the same bytes on each run, so a failing input can be reproduced.
  std::mt19937 random(7);
  std::string binary(1 << 20, '\0');
  for (auto& b : binary) b = static_cast<char>(random());
  std::string letters;  // lines of letters, '=', quotes, spaces, slashes and line ends
  // The literal has nine characters before its implicit terminator, the last being the written
  // NUL, so the remainder 0 to 8 reaches each of them.
  for (int i = 0; i < 200000; ++i) letters.push_back("ab= \"/\n\r\0"[random() % 9]);
  const std::string megaValue = "k = \"" + std::string(1 << 20, 'v') + "\"\n";
  const std::string cases[] = {binary, letters, std::string(1 << 20, '='),
                               std::string(1 << 20, '"'), "a" + std::string(1 << 20, '='),
                               std::string(1 << 20, '\0'), std::string(1 << 20, '\r'),
                               megaValue};
  for (const auto& text : cases) {
    // The trace shows the first 16 bytes, as a failure would otherwise print about a megabyte of
    // input.
    SCOPED_TRACE(text.substr(0, 16));
    CaptureStderr();
    const ConfList list = read(text);
    // The messages are fetched to end the capture and then dropped; how many such input causes is
    // not part of the check.
    GetCapturedStderr();
    expectReaderProperties(list);
  }
  CaptureStderr();
  const ConfList mega = read(megaValue);
  GetCapturedStderr();
  // Fatal, because the next line indexes the first entry. The value is 1,048,576 characters long,
  // so a fixed line limit in the reader would show up here.
  ASSERT_EQ(1u, mega.entries.size());
  EXPECT_EQ(std::string(1 << 20, 'v'), mega.entries[0].val);
}

// A source that hands out some bytes and then fails.
class FailingBuf : public std::streambuf {
 protected:
  // The first call exposes the buffer and returns its first character without consuming it, as the
  // streambuf contract asks. The next call comes once those bytes are used up.
  int_type underflow() override {
    // Throwing differs from returning eof(): the stream's input functions turn an exception into
    // badbit, while eof() would look like the normal end of a file.
    if (handedOut_) throw std::runtime_error("disk gone");
    handedOut_ = true;
    // The end pointer leaves out the terminating NUL, so 9 of the 10 bytes are handed out.
    setg(text_, text_, text_ + sizeof text_ - 1);
    return traits_type::to_int_type(text_[0]);
  }
 private:
  // One complete pair comes before the failure and the second line is cut off, so the test can
  // tell a dropped partial result from a list that was never begun.
  char text_[10] = "a = b\nc =";
  bool handedOut_ = false;
};

TEST(ParseConfig, ReadFailureReturnsNothing) {
  // The stream keeps a pointer to the buffer and does not own it, so the buffer is declared first
  // and outlives it.
  FailingBuf buf;
  std::istream in(&buf);
  // A read failure is announced on stdout, whereas a file that cannot be opened is announced on
  // stderr.
  CaptureStdout();
  EXPECT_FALSE(parseConfig(in).has_value());
  EXPECT_EQ("Error reading config file.\n", GetCapturedStdout());
}

TEST(ParseConfig, UnopenableFile) {
  CaptureStderr();
  EXPECT_FALSE(parseConfig(std::string("/nonexistent/tunro.conf")).has_value());
  EXPECT_EQ("Unable to open config file. (/nonexistent/tunro.conf: No such file or directory)\n",
            GetCapturedStderr());
  // A folder is said to be one, on every platform.
  const testsupport::ScratchDir dir("conf");
  // Some systems let a directory be opened and fail at the first read. Capturing stdout too shows
  // that the read failure message is not printed in place of, or beside, the open error.
  CaptureStdout();
  CaptureStderr();
  EXPECT_FALSE(parseConfig(dir.path()).has_value());
  EXPECT_EQ("Unable to open config file. (" + dir.path() + ": Is a directory)\n", GetCapturedStderr());
  EXPECT_EQ("", GetCapturedStdout());
}

// UTF-16 with its byte-order mark (Notepad's "Unicode"), either byte order.
std::string utf16(std::u16string_view text, bool bigEndian) {
  // The mark is U+FEFF in the chosen byte order, and it is what tells the decoder which order
  // follows.
  std::string bytes = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
  // Units are copied without checking pairs, so a character beyond U+FFFF passes as its two
  // surrogates, and a lone surrogate can be written on purpose.
  for (const char16_t unit : text) {
    const char high = static_cast<char>(unit >> 8), low = static_cast<char>(unit & 0xFF);
    // For 'a', 0x0061, big-endian gives the bytes 00 61 and little-endian 61 00. The braces build
    // a two-character string; parentheses would mean a count and a fill character.
    bytes += bigEndian ? std::string{high, low} : std::string{low, high};
  }
  return bytes;
}

TEST(DecodeConfigText, Utf8AndUtf16AreReadAndTheRestIsSaidWhy) {
  // The text mixes one-unit characters with U+1F3B5, which takes the surrogates D83C DFB5 in
  // UTF-16 and the four bytes F0 9F 8E B5 in UTF-8. CR LF is expected to pass through decoding
  // unchanged.
  const std::u16string conf = u"url = \"http://h/s\"\r\nsavedirectory = \"C:\\Musique \u00E9t\u00E9 \U0001F3B5\"\r\n";
  const std::string utf8 = "url = \"http://h/s\"\r\nsavedirectory = \"C:\\Musique \xC3\xA9t\xC3\xA9 \xF0\x9F\x8E\xB5\"\r\n";
  // An empty why means that the text was decoded without trouble. Otherwise text holds what could
  // be decoded, or the input bytes as they were.
  struct Case {
    const char* what;
    std::string bytes, text, why;
  };
  // Marked UTF-16 with a flaw loses just the broken part: the odd byte or the lone surrogate.
  // Input of another encoding comes back byte for byte. The UTF-32 mark FF FE 00 00 begins with
  // the little-endian UTF-16 mark, so it has to be told apart before UTF-16 is assumed. Lines are
  // counted from 1.
  const Case cases[] = {
      {"UTF-8", utf8, utf8, ""},
      {"UTF-8 with its mark", "\xEF\xBB\xBF" + utf8, utf8, ""},
      {"UTF-16LE", utf16(conf, false), utf8, ""},
      {"UTF-16BE", utf16(conf, true), utf8, ""},
      {"UTF-16 with an odd last byte", utf16(u"a = 1\n", false) + "x", "a = 1\n", "its last byte is half a UTF-16 unit"},
      {"UTF-16 with a lone surrogate", utf16(u"a = 1\nb = \xD800\n", false), "a = 1\nb = \n",
       "line 2 holds half a UTF-16 character"},
      {"UTF-16 without its mark", std::string("u\0r\0l\0", 6), std::string("u\0r\0l\0", 6), "line 1 holds a NUL byte"},
      {"UTF-32", std::string("\xFF\xFE\0\0u\0\0\0", 8), std::string("\xFF\xFE\0\0u\0\0\0", 8),
       "its byte-order mark is UTF-32's"},
      {"Latin-1", "a = 1\nb = \"caf\xE9\"\n", "a = 1\nb = \"caf\xE9\"\n", "byte 0xE9 on line 2 is not UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ConfigText decoded = decodeConfigText(c.bytes);
    EXPECT_EQ(c.text, decoded.text);
    EXPECT_EQ(c.why, decoded.why);
  }
  // With a path the note names the file; the note expected for a plain stream has no name in it.
  EXPECT_EQ("Config file x.conf is neither UTF-8 nor UTF-16 (line 1 holds a NUL byte); save it as UTF-8.\n",
            configTextNote("x.conf", "line 1 holds a NUL byte"));
}

// A file saved as UTF-16 gives the same settings as its UTF-8 twin; one that is neither
// is read as it is, after the note.
TEST(ParseConfig, FilesOfEveryEncoding) {
  const testsupport::ScratchDir dir("conf");
  const std::string path = dir.path() + "/tunro.conf";
  testsupport::writeFile(path, utf16(u"url = \"http://h/\u00E9\"\r\nsavedirectory = \"rec\"\r\n", true));
  CaptureStderr();
  auto list = parseConfig(path);
  // Converting a marked file is silent. Fetching the text before the fatal check below also keeps
  // an early return from leaving the capture open.
  EXPECT_EQ("", GetCapturedStderr());
  ASSERT_TRUE(list);
  EXPECT_EQ("url|http://h/\xC3\xA9\nsavedirectory|rec\n", pairsOf(*list));
  // Without a mark these bytes are not decoded. The first NUL ends the line after "s", a key
  // without '=', so the missing value message follows the note and the list is empty but present.
  testsupport::writeFile(path, std::string("s\0a\0v\0e\0", 8));
  CaptureStderr();
  list = parseConfig(path);
  EXPECT_EQ(configTextNote(path, "line 1 holds a NUL byte") + kNoVal, GetCapturedStderr());
  ASSERT_TRUE(list);
  EXPECT_EQ("", pairsOf(*list));
}

TEST(ConfGetValue, RepeatedKeysInFileOrder) {
  // The entries sit at 0 (u1), 1 (logfile), 2 (u2) and 3 (u3); the indexes below refer to these
  // positions.
  const ConfList list = read("url = \"u1\"\nlogfile = l\nurl = \"u2\"\nurl = \"u3\"\n");
  std::optional<std::string> value;
  std::vector<std::string> urls;
  std::size_t next = 0;
  // A lookup returns the index after its match, to be passed to the next call. Here next goes 0,
  // 1, 3 and then kConfEnd, because u3 is the last entry.
  while (next != kConfEnd) {
    next = _conf_getValue(list, next, "url", value);
    // A search that finds nothing clears the value, which happens when other keys follow the last
    // match. Without this check the dereference below would be undefined.
    if (!value) break;
    urls.push_back(*value);
  }
  EXPECT_EQ((std::vector<std::string>{"u1", "u2", "u3"}), urls);
  // The last occurrence has nothing after it; a miss stores none.
  EXPECT_EQ(kConfEnd, _conf_getValue(list, 3, "url", value));
  EXPECT_EQ("u3", value.value_or(""));
  EXPECT_EQ(2u, _conf_getValue(list, 0, "logfile", value));
  // Keys are compared with case, so URL does not find url.
  EXPECT_EQ(kConfEnd, _conf_getValue(list, 0, "URL", value));
  EXPECT_FALSE(value.has_value());
  // The preset text shows that a miss clears the output, even when the search starts at kConfEnd.
  value = "stale";
  EXPECT_EQ(kConfEnd, _conf_getValue(list, kConfEnd, "url", value));
  EXPECT_FALSE(value.has_value());
  EXPECT_EQ(kConfEnd, _conf_getValue(ConfList{}, 0, "url", value));
  EXPECT_FALSE(value.has_value());
}

TEST(ConfSetValue, AppendsAndRefusesNulls) {
  std::optional<ConfList> list;
  // A null key or value must leave the list uncreated; it comes into being with the first accepted
  // pair.
  conf_setValue(list, nullptr, "v");
  conf_setValue(list, "k", nullptr);
  EXPECT_FALSE(list.has_value());
  conf_setValue(list, "k", "1");
  // Setting a key again appends a second entry and does not replace the first, so the lookup below
  // still finds "1".
  conf_setValue(list, "k", "2");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ("k|1\nk|2\n", pairsOf(*list));
  std::optional<std::string> value;
  _conf_getValue(*list, 0, "k", value);
  EXPECT_EQ("1", value.value_or(""));

  CaptureStderr();
  EXPECT_EQ(nullptr, _conf_setValue(nullptr, ConfEntry{"a", "b"}));
  EXPECT_EQ("Error: config start is NULL.\n", GetCapturedStderr());

  EXPECT_EQ(1, mystr_eq("url", "url"));
  EXPECT_EQ(0, mystr_eq("url", "url "));
  EXPECT_EQ(0, mystr_eq("url", "URL"));
  // Null equals nothing, not even another null.
  EXPECT_EQ(0, mystr_eq(nullptr, "url"));
  EXPECT_EQ(0, mystr_eq(static_cast<const char*>(nullptr), nullptr));

  CaptureStdout();
  _conf_printConfig(*list);
  EXPECT_EQ("var: `k' val: `1'\nvar: `k' val: `2'\n", GetCapturedStdout());
  // Freeing empties the entries but leaves the optional engaged, so the list can still be reached
  // through it.
  _conf_freeConfig(*list);
  EXPECT_TRUE(list->entries.empty());
}

struct NumberCase {
  const char* value;
  int number;
  int yes;
};
// Digits count up to the first other character, so 30min is 30, and text without leading digits is
// 0. A leading tab is not skipped. Values out of range stop at the int limits. The bool is 1 just
// where the number is 1, so 2, yes and true give 0. The lowest int is written as a subtraction
// because 2147483648 does not fit an int.
const NumberCase kNumberCases[] = {
    // value               int          bool
    {"1",                  1,           1},
    {"01",                 1,           1},
    {"1abc",               1,           1},
    {"+1",                 1,           1},
    {"yes",                0,           0},
    {"true",               0,           0},
    {"2",                  2,           0},
    {"30min",              30,          0},
    {"abc",                0,           0},
    {"-12",                -12,         0},
    {"-",                  0,           0},
    {"\t5",                0,           0},
    {"2147483647",         2147483647,  0},
    {"99999999999999999999", 2147483647, 0},
    {"-2147483648",        -2147483647 - 1, 0},
    {"-99999999999999999999", -2147483647 - 1, 0},
};

TEST(TypedSetters, Values) {
  for (const auto& c : kNumberCases) {
    SCOPED_TRACE(c.value);
    std::optional<ConfList> list;
    conf_setValue(list, "k", c.value);
    conf_setValue(list, "k", "1");  // only the first occurrence counts
    // The preset -7 is neither a default nor an expected result, so a setter that stored nothing
    // would be noticed.
    int number = -7, yes = -7;
    std::optional<std::string> text;
    CaptureStderr();
    // The key exists, so the default 5, the message and the exit code 1 must have no effect, even
    // if the value is no number.
    set_int_from_conf(*list, "k", number, 5, "missing\n", 1);
    set_bool_from_conf(*list, "k", yes, 1, "missing\n", 1);
    set_str_from_conf(*list, "k", text, "d", "missing\n", 1);
    EXPECT_EQ("", GetCapturedStderr());
    EXPECT_EQ(c.number, number);
    EXPECT_EQ(c.yes, yes);
    EXPECT_EQ(c.value, text.value_or("<none>"));
  }
}

TEST(TypedSetters, MissingKeyStoresDefaultAndMessage) {
  const ConfList list = read("other = 1\n");
  int number = 0, yes = 0;
  // Both start out filled, to show that a default replaces old text and that a null default clears
  // it.
  std::optional<std::string> text = "stale", none = "stale";
  CaptureStderr();
  // A null message prints nothing, and exit code 0 lets the call return after storing the default.
  set_int_from_conf(list, "k", number, 30, nullptr, 0);
  set_bool_from_conf(list, "k", yes, 1, "no k\n", 0);
  set_str_from_conf(list, "k", text, "./tunro.log", nullptr, 0);
  // A negative exit code does not end the process either.
  set_str_from_conf(list, "k", none, nullptr, nullptr, -3);
  EXPECT_EQ("no k\n", GetCapturedStderr());
  EXPECT_EQ(30, number);
  EXPECT_EQ(1, yes);
  EXPECT_EQ("./tunro.log", text.value_or(""));
  EXPECT_FALSE(none.has_value());
}

TEST(TypedSettersDeathTest, MissingKeyWithExitCodeEndsTheProcess) {
  const ConfList list;
  std::optional<std::string> text;
  int number = 0;
  // EXPECT_EXIT runs the call in a child process, so the exit does not end the test program. The
  // pattern is matched against the child's stderr: the given message first, then the line with the
  // exit code. With a null message that line stands alone.
  EXPECT_EXIT(set_str_from_conf(list, "savedirectory", text, nullptr, "not found.\n", 1),
              testing::ExitedWithCode(1), "^not found\\.\nWill quit with exit code 1\n$");
  EXPECT_EXIT(set_int_from_conf(list, "k", number, 0, nullptr, 7), testing::ExitedWithCode(7),
              "^Will quit with exit code 7\n$");
  EXPECT_EXIT(set_bool_from_conf(list, "k", number, 0, "b\n", 2), testing::ExitedWithCode(2),
              "^b\nWill quit with exit code 2\n$");
}

TEST(WriteConfig, GroupsRunsOfEqualKeys) {
  std::optional<ConfList> list;
  // The ports, slashes and the space in these values survive reading back because the writer puts
  // values in quotes.
  conf_setValue(list, "url", "http://a:8000/x");
  conf_setValue(list, "url", "http://b/");
  conf_setValue(list, "logfile", "C:/log dir/f.log");
  std::ostringstream out;
  EXPECT_TRUE(_conf_writeConfig(out, *list));
  // The heading consists of // lines, which the reader skips. A blank line comes before each new
  // key, while the two url lines stay together.
  EXPECT_EQ(std::string("// Configuration file for Tunro written using GUI\n// ") + kMakerAddress +
                "\n\nurl = \"http://a:8000/x\"\nurl = \"http://b/\"\n"
                "\nlogfile = \"C:/log dir/f.log\"\n",
            out.str());
}

TEST(WriteConfig, ReadsBackToTheSamePairs) {
  // At 5014 characters this is longer than the 4096-byte buffer used below, and its // and space
  // would be lost outside quotes.
  const std::string longValue = "http://h/" + std::string(5000, 'q') + "//x y";
  const ConfList original = read(
      "url = \"http://a/b?c=d&e=\" // not kept\n"
      "url = \"http://a//b\"\n"
      "logfile = \"C:/log dir/f.log\"\n"
      "nexttitle = \"A suivre\"\n"
      "x = \"a\" / b\n"
      "cr = \"a\rb\"\n"
      "long = \"" + longValue + "\"\n");
  ASSERT_EQ(7u, original.entries.size());
  std::ostringstream out;
  EXPECT_TRUE(_conf_writeConfig(out, original));
  // Pairs are compared, not text, because the comment is gone and "a" / b comes back as "a/b".
  EXPECT_EQ(pairsOf(original), pairsOf(read(out.str())));
  EXPECT_EQ(longValue, original.entries[6].val);

  // The same through a FILE*.
  std::FILE* file = testsupport::temporaryFile();
  ASSERT_NE(nullptr, file);
  EXPECT_TRUE(_conf_writeConfig(file, original));
  std::rewind(file);
  std::string text;
  char buf[4096];
  // The text needs more than one round; a count of 0 ends the loop at the end of the file.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;) text.append(buf, n);
  std::fclose(file);
  // The stream and FILE* writers must produce the same bytes.
  EXPECT_EQ(out.str(), text);
}

TEST(WriteConfig, PairsThatWouldNotReadBackAreSkippedAndReported) {
  // Each entry breaks a rule of the reader: a quote would be dropped, a line feed or NUL would cut
  // the value, outer spaces would be trimmed, an empty value is no pair, and a key must start with
  // a letter and hold no '=' or space.
  const ConfEntry bad[] = {{"k", "a\"b"}, {"k=", "b"}, {"k", "a\nb"}, {"k", " a"},
                           {"k", "a "},   {"k", ""},    {"", "v"},     {"k k", "v"},
                           {"1k", "v"},   {"k", std::string("a\0b", 3)}};
  for (const auto& e : bad) {
    SCOPED_TRACE(e.var + "|" + e.val);
    ConfList list;
    // The good entry comes after the bad one, to show that writing goes on past a skipped pair.
    list.entries = {e, {"ok", "1"}};
    std::ostringstream out;
    CaptureStderr();
    // One skipped entry makes the result false although the rest was written, so false does not
    // mean that the output is empty.
    EXPECT_FALSE(_conf_writeConfig(out, list));
    EXPECT_EQ("Config entry `" + e.var + "' cannot be written, skipped.\n", GetCapturedStderr());
    EXPECT_EQ("ok|1\n", pairsOf(read(out.str())));
  }
}

}  // namespace
