// Where the log lies against the save folder: a log inside it needs the folder first.
#include "recording/savefolder.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// Runs pairs of save folder and log path through logFolderInSaveDirectory and compares the folder
// part left below the save folder, or nullopt when the log lies elsewhere.
TEST(LogFolderInSaveDirectory, Table) {
  struct Case {
    const char* save;
    const char* log;
    bool backslash;
    std::optional<std::string> below;
  };
  // An empty string and nullopt are different answers: "" means the log sits directly in the save
  // folder. "recordings/a/b/tunro.log" leaves "a/b/", closing slash included, while
  // "recordingsX/tunro.log" shares only leading letters and gives nullopt.
  const Case cases[] = {
      {"recordings/", "recordings/tunro.log", false, ""},
      {"./recordings/", "recordings//tunro.log", false, ""},
      {"recordings/", "./recordings/logs/./tunro.log", false, "logs/"},
      {"recordings/", "recordings/a/b/tunro.log", false, "a/b/"},
      {"recordings/", "recordings/../tunro.log", false, std::nullopt},
      {"recordings/", "tunro.log", false, std::nullopt},
      {"recordings/", "recordingsX/tunro.log", false, std::nullopt},
      {"./", "./tunro.log", false, ""},
      {"./", "/var/log/tunro.log", false, std::nullopt},
      {"/srv/radio/", "/srv/radio/tunro.log", false, ""},
      {"/srv/radio/", "srv/radio/tunro.log", false, std::nullopt},
      {"/srv/radio/", "-", false, std::nullopt},
      {"C:\\Radio/", "C:\\Radio\\tunro.log", true, ""},
      {"C:\\Radio/", "C:/Radio/logs\\tunro.log", true, "logs/"},
      {"C:\\Radio/", "C:\\Radio\\tunro.log", false, std::nullopt},  // '\' is a character there
      {"C:\\Radio/", "D:\\Radio\\tunro.log", true, std::nullopt},
  };
  for (const auto& c : cases) {
    // The trace leaves out the backslash flag, so the two C:\Radio\tunro.log rows print alike and
    // differ by their expected value.
    SCOPED_TRACE(std::string(c.save) + " " + c.log);
    EXPECT_EQ(c.below, logFolderInSaveDirectory(c.save, c.log, c.backslash));
  }
}

}  // namespace
