// The output file over the platform's descriptor owner: what each way of opening does to
// a file that exists and to one that does not, the gathered write, and that a
// descriptor has one owner.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "recording/outfile.h"
#include "platform/platform.h"
#include "tests/support/subprocess.h"

namespace {

TEST(OutputFile, EachModeOnAnExistingAndAMissingFile) {
  struct Case {
    const char* name;
    std::function<OutputFile(const std::string&, platform::Refusal*)> open;
    std::optional<std::string> afterExisting;  // none: the open fails
  };
  const Case cases[] = {
      {"exclusive", OutputFile::createExclusive, std::nullopt},
      {"truncate", OutputFile::createTruncate, "new"},
      {"append", OutputFile::openAppend, "oldnew"},
  };
  testsupport::ScratchDir dir("outfile");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string existing = dir.path() + "/existing-" + c.name;
    testsupport::writeFile(existing, "old");
    {
      OutputFile out = c.open(existing, nullptr);
      ASSERT_EQ(c.afterExisting.has_value(), out.isOpen());
      if (out.isOpen()) {
        EXPECT_TRUE(out.write("new", 3));
      }
    }
    EXPECT_EQ(c.afterExisting.value_or("old"), testsupport::readFile(existing));

    const std::string missing = dir.path() + "/missing-" + c.name;
    OutputFile out = c.open(missing, nullptr);
    ASSERT_TRUE(out.isOpen());
    EXPECT_TRUE(out.write("abc", 3));
    out.close();
    EXPECT_FALSE(out.isOpen());
    EXPECT_FALSE(out.write("x", 1));
    EXPECT_EQ("abc", testsupport::readFile(missing));
  }
}

// The pieces of a gathered write reach the file in order, empty pieces and more pieces
// than one system call takes included; a write cut short by the file-size limit (as by a
// full disk) keeps what fitted and fails.
TEST(OutputFile, GatheredWriteKeepsThePiecesInOrder) {
  testsupport::ScratchDir dir("outfile");
  std::string all;
  for (int i = 0; i < 300; ++i) all += std::string(static_cast<std::size_t>(i % 7), static_cast<char>('a' + i % 26));
  std::vector<std::string_view> many;
  for (std::size_t at = 0, i = 0; at < all.size(); at += i % 7, ++i) many.push_back(std::string_view(all).substr(at, i % 7));
  struct Case {
    const char* what;
    std::vector<std::string_view> pieces;
    std::string expected;
  };
  const Case cases[] = {
      {"none", {}, ""},
      {"empty pieces", {"", "ab", "", "", "c", ""}, "abc"},
      {"more than one call takes", many, all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.file(c.what);
    OutputFile out = OutputFile::createTruncate(path);
    EXPECT_TRUE(out.write(c.pieces));
    out.close();
    EXPECT_FALSE(out.write(std::vector<std::string_view>{"x"}));
    EXPECT_EQ(c.expected, testsupport::readFile(path));
  }

  const std::string limited = dir.file("limited");
  const auto shortWrite = [&] {
    ::signal(SIGXFSZ, SIG_IGN);  // the write then fails with EFBIG
    const rlimit limit{1000, 1000};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const std::string a(600, 'a'), b(600, 'b'), c(600, 'c');
    OutputFile out = OutputFile::createTruncate(limited);
    const bool wrote = out.write(std::vector<std::string_view>{a, b, c});
    std::_Exit(!wrote && testsupport::readFile(limited) == a + std::string(400, 'b') ? 0 : 1);
  };
  EXPECT_EXIT(shortWrite(), testing::ExitedWithCode(0), "");
}

TEST(FileDescriptor, OneOwnerClosesOnce) {
  testsupport::ScratchDir dir("fd");
  platform::FileDescriptor first = platform::openFile(dir.path() + "/f", platform::OpenMode::Append);
  ASSERT_TRUE(first.valid());
  const int fd = first.get();
  platform::FileDescriptor second = std::move(first);
  EXPECT_FALSE(first.valid());
  EXPECT_EQ(fd, second.get());
  first = std::move(second);  // the moved-to owner takes it back; nothing is closed
  EXPECT_NE(-1, ::fcntl(fd, F_GETFD));
  EXPECT_NE(0, ::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  first.close();
  EXPECT_FALSE(first.valid());
  EXPECT_EQ(-1, ::fcntl(fd, F_GETFD));
  first.close();  // harmless twice
}

}  // namespace
