// The output file over the platform's descriptor owner: what each way of opening does to
// a file that exists and to one that does not, and that a descriptor has one owner.
#include <fcntl.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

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
