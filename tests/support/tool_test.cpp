// The allocation helper and its out-of-memory report, and the text cleaners.
#include "support/tool.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <new>
#include <string>

namespace {

TEST(MemoryAllocation, ZeroFilled) {
  EXPECT_TRUE(memory_allocation(0).empty());
  const auto block = memory_allocation(4097);
  ASSERT_EQ(4097u, block.size());
  for (const unsigned char b : block) ASSERT_EQ(0, b);
}

constexpr const char* kOutOfMemory = "^Error allocating memory\\. Out Of Memory \\?\n: ";

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kUnderAsan = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kUnderAsan = true;
#else
constexpr bool kUnderAsan = false;
#endif
#else
constexpr bool kUnderAsan = false;
#endif

// Lowers the address-space limit of the (death-test) process so that a large request fails.
void limitAddressSpace() {
  const rlimit limit{std::size_t{1} << 31, std::size_t{1} << 31};
  setrlimit(RLIMIT_AS, &limit);
}

TEST(OutOfMemoryDeathTest, HandlerReportsAndExitsMinusOne) {
  EXPECT_EXIT(
      {
        installOutOfMemoryHandler();
        std::get_new_handler()();
      },
      testing::ExitedWithCode(255), kOutOfMemory);
}

TEST(OutOfMemoryDeathTest, ExhaustedMemory) {
  // The sanitizer's allocator reports a failed allocation itself, before any new-handler.
  if (kUnderAsan) GTEST_SKIP() << "allocation failures are the sanitizer's under ASan";
  const std::size_t huge = std::size_t{3} << 30;
  EXPECT_EXIT(
      {
        limitAddressSpace();
        installOutOfMemoryHandler();
        std::string s(huge, 'x');
        std::fprintf(stderr, "allocated %zu\n", s.size());
      },
      testing::ExitedWithCode(255), kOutOfMemory);
  EXPECT_EXIT(
      {
        limitAddressSpace();
        const auto block = memory_allocation(huge);
        std::fprintf(stderr, "allocated %zu\n", block.size());
      },
      testing::ExitedWithCode(255), kOutOfMemory);
}

struct StripCase {
  std::string src;
  std::string clean;
};
const StripCase kStripCases[] = {
    // source                              cleaned
    {"AC/DC - Back\\Slash",                "ACDC - BackSlash"},
    {"Don`t | Stop",                       "Don't l Stop"},
    {"a:b*c?d<e>f\"g",                     "a:b*c?d<e>f\"g"},
    {"../../etc/passwd",                   "....etcpasswd"},
    {"Caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5", "Caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5"},
    {"Caf\xe9",                            "Caf"},          // a lone Latin-1 byte
    {"a\xc3" "b\xe2\x82" "c\x80" "d",      "abcd"},         // broken sequences, a stray byte
    {"\xc0\xaf\xed\xa0\x80x",              "x"},            // overlong form, surrogate
    {"tab\tnl\ncr\resc\x1b[2Jdel\x7f!",    "tabnlcresc[2Jdel!"},
    // C1 controls (U+0080 to U+009F) and bidirectional overrides and isolates go too;
    // their neighbours U+009F/U+00A0, U+2029/U+202F and U+2065/U+206A stay.
    {"a\xc2\x80" "b\xc2\x9b" "c\xc2\x9f" "d\xc2\xa0", "abcd\xc2\xa0"},
    {"song\xe2\x80\xae" "3pm.exe",           "song3pm.exe"},
    {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", ""},
    {"\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa", "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
    {std::string("a\0b", 3),               "ab"},
    {"",                                   ""},
};

// What a refused URL may have been meant as.
TEST(UrlMistake, Table) {
  const std::pair<const char*, UrlMistake> cases[] = {
      {"radio.example/live", UrlMistake::NoScheme},
      {"radio.example:8000/live?sid=1", UrlMistake::NoScheme},
      {"localhost", UrlMistake::NoScheme},
      {"host:8000", UrlMistake::NoScheme},
      {"127.0.0.1:9", UrlMistake::NoScheme},
      {"[::1]:8000/x", UrlMistake::NoScheme},
      {"http:", UrlMistake::CutAtComment},
      {"HTTPS:", UrlMistake::CutAtComment},
      {"http://h/x", UrlMistake::None},
      {"nothing", UrlMistake::None},        // a word, no dot, no port
      {"rec/tunro.log", UrlMistake::None},  // a relative path
      {"./x.mp3", UrlMistake::None},
      {"/srv/radio", UrlMistake::None},
      {"host:port", UrlMistake::None},
      {"a b.c", UrlMistake::None},
      {"radio.example/a b", UrlMistake::None},
      {":8000", UrlMistake::None},
      {"", UrlMistake::None},
  };
  for (const auto& [text, mistake] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(mistake, urlMistake(text));
  }
}

TEST(StripBadChar, Table) {
  for (const auto& c : kStripCases) {
    SCOPED_TRACE(c.src);
    EXPECT_EQ(c.clean, stripBadChar(c.src));
  }
}

// stripControls drops what stripBadChar drops of controls, hidden characters and stray
// bytes, and keeps the path characters that stripBadChar maps.
TEST(StripControls, KeepsPathCharacters) {
  for (const auto& c : kStripCases) {
    SCOPED_TRACE(c.src);
    EXPECT_EQ(c.clean, stripBadChar(stripControls(c.src)));
  }
  EXPECT_EQ("AC/DC - Back\\Slash | Don`t", stripControls("AC/DC - Back\\Slash | Don`t"));
  EXPECT_EQ("tabnlesc[2J song3pm", stripControls("tab\tnl\nesc\x1b[2J\x7f song\xe2\x80\xae" "3pm\xe9"));
}

TEST(Stripcolon, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"Artist: Song", "Artist Song"}, {":::", ""}, {"", ""}, {"no colon", "no colon"}};
  for (const auto& [src, out] : cases) {
    SCOPED_TRACE(src);
    EXPECT_EQ(out, stripcolon(src));
  }
}

}  // namespace
