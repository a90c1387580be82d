#include "recording/notices.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/support/log_capture.h"

namespace {

std::string contentOf(std::FILE* f) {
  std::rewind(f);
  std::string text;
  char buf[256];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  return text;
}

// A notice ends a status line that is showing, once, so that it stands on its own line;
// disabled notices print nothing at all.
TEST(ConsoleNotices, StandOnALineOfTheirOwn) {
  for (const bool enabled : {true, false}) {
    SCOPED_TRACE(enabled);
    std::FILE* status = testsupport::temporaryFile();
    std::FILE* err = testsupport::temporaryFile();
    ASSERT_TRUE(status && err);
    ConsoleNotices notices(enabled, status, err);
    notices.say("first");
    notices.statusShown();
    notices.say("Remote host connection failed. [http://h:9/, try 1]");
    notices.say("Reconnecting to http://h:9/ [try 1] in 5 sec.");
    EXPECT_EQ(enabled ? "\n" : "", contentOf(status));
    // The shutdown ends the status line, but adds no second line end after a notice.
    notices.finish();
    EXPECT_EQ("\n", contentOf(status));
    notices.statusShown();
    notices.finish();
    EXPECT_EQ("\n\n", contentOf(status));
    EXPECT_EQ(enabled ? "first\nRemote host connection failed. [http://h:9/, try 1]\n"
                        "Reconnecting to http://h:9/ [try 1] in 5 sec.\n"
                      : "",
              contentOf(err));
    std::fclose(status);
    std::fclose(err);
  }
}

// A notice may quote a server: its control bytes (ESC, C1 in one byte or in UTF-8) and
// bidirectional overrides never reach the terminal.
TEST(ConsoleNotices, ServerTextIsCleaned) {
  std::FILE* status = testsupport::temporaryFile();
  std::FILE* err = testsupport::temporaryFile();
  ASSERT_TRUE(status && err);
  ConsoleNotices notices(true, status, err);
  notices.say("Lost (http://h:9/a\x1B[2Jb\x9B" "c\xC2\x9B" "d\xE2\x80\xAE" "e\xC3\xA9)");
  EXPECT_EQ("Lost (http://h:9/a[2Jbcde\xC3\xA9)\n", contentOf(err));
  std::fclose(status);
  std::fclose(err);
}

}  // namespace
