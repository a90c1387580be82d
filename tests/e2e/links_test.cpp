// A save folder shared with other users, end to end: whoever can write into it can put
// symbolic links there in place of the files and folders the program is about to use.
// None of them is followed: what they point to outside the folder is never written,
// emptied or created, and each refusal is said in the log and on stderr.
//
// Under Wine (the Windows program's tests) less can be seen: Wine 8 shows a link of its
// Unix side to a folder as a reparse point, which the program refuses as on Windows, but
// a link to a file as that file and a dangling link as no entry at all, so that no
// Windows program can tell them there. What still holds there is checked: nothing is
// made through a dangling link, and no song file is created through a link.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/outside.h"
#include "tests/e2e/recorder.h"
#include "tests/support/station_process.h"
#include "tests/support/time_helpers.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using testsupport::StationProcess;

std::string urlLine(const StationProcess& station) { return "url = \"" + station.url() + "\""; }

std::string refusedLink(const std::string& path) { return "Refusing " + path + ": it is a symbolic link.\n"; }

// Interval mode: the file of a slot is a link to a file outside, the next slot's a
// dangling link. Nothing outside is appended to or created: each slot goes into a file
// of the fallback name instead ("STATION YYYY-MM-DD HH-MM-SS.mp3"), and no audio is lost.
TEST(SharedSaveFolder, IntervalFilesAreNotOpenedThroughLinks) {
  if (!testsupport::haveFakeTime()) GTEST_SKIP() << "libfaketime is not installed";
  StationProcess station({"--rate", "128000", "--metaint", "8000", "--bytes", std::to_string(22 * 8000),
                          "--connections", "1"});
  Recorder rec({urlLine(station), "mavomode = 1", "cuttype = \"h\"", "cutdelay = 1", "mavometa = 1"});
  Outside outside;
  fs::create_directory(rec.recDir());
  if (windowsProgram()) {
    // Only the dangling link, which Wine shows as no entry: the slot's file is not made
    // through it (the open fails, as for a file that cannot be made), and the first slot
    // is recorded as usual.
    fs::create_symlink(outside.absent(), rec.recDir() + "15.mp3");
    rec.start({}, testsupport::clockAt("2026-12-22 14:59:50", "UTC"));
    ASSERT_TRUE(station.waitFor(120s).has_value()) << station.log();
    ASSERT_TRUE(rec.stop().exitedWith(0));
    outside.expectUntouched();
    EXPECT_TRUE(fs::is_symlink(rec.recDir() + "15.mp3"));
    EXPECT_TRUE(fs::is_regular_file(rec.recDir() + "14.mp3"));
    EXPECT_NE(std::string::npos, rec.log().find("Unable to open " + shownPath(rec.recDir() + "15.mp3") + ": ")) << rec.log();
    return;
  }
  fs::create_symlink(outside.victim(), rec.recDir() + "14.mp3");
  fs::create_symlink(outside.absent(), rec.recDir() + "15.mp3");
  rec.start({}, testsupport::clockAt("2026-12-22 14:59:50", "UTC"));
  ASSERT_TRUE(station.waitFor(120s).has_value()) << station.log();
  ASSERT_TRUE(rec.stop().exitedWith(0));

  outside.expectUntouched();
  EXPECT_TRUE(fs::is_symlink(rec.recDir() + "14.mp3"));
  EXPECT_TRUE(fs::is_symlink(rec.recDir() + "15.mp3"));
  const std::string err = rec.process().stderrText();
  const std::string dir = regexLiteral(shownPath(rec.recDir()));
  const std::regex said("Refusing " + dir + "14\\.mp3: it is a symbolic link\\.\n"
                        "Recording into " + dir + "(Tunro Test Station 2026-12-22 14-59-5\\d\\.mp3) instead\\.\n"
                        "Refusing " + dir + "15\\.mp3: it is a symbolic link\\.\n"
                        "Recording into " + dir + "(Tunro Test Station 2026-12-22 15-00-\\d\\d\\.mp3) instead\\.\n");
  std::smatch names;
  ASSERT_TRUE(std::regex_search(err, names, said)) << err;
  const std::string log = rec.log();
  for (const char* slot : {"14.mp3", "15.mp3"}) {
    EXPECT_NE(std::string::npos, log.find(refusedLink(shownPath(rec.recDir() + slot)))) << log;
    EXPECT_EQ(std::string::npos, log.find("Erasing " + shownPath(rec.recDir() + slot))) << log;
  }
  // The first slot's file is tagged at the cut, the second closed at the stop.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(rec.recDir()))
    if (!entry.is_symlink() && entry.is_regular_file() && entry.path().filename() != ".tunro.lock")
      files[entry.path().filename().string()] = testsupport::readFile(entry.path());
  ASSERT_EQ(2u, files.size()) << log;
  const std::string first = files.at(names[1]), second = files.at(names[2]);
  ASSERT_GT(first.size(), 128u);
  EXPECT_EQ("TAG", first.substr(first.size() - 128, 3));
  EXPECT_TRUE(sameBytes(audio(8000, 22 * 8000), first.substr(0, first.size() - 128) + second));
}

// Song mode: the first song's file name is a link, so that song is not recorded (as for
// a file that exists); the next songs are.
TEST(SharedSaveFolder, ASongWhoseNameIsALinkIsNotRecorded) {
  StationProcess station(kThreeSongs);
  Recorder rec({urlLine(station)});
  Outside outside;
  fs::create_directory(rec.recDir());
  fs::create_symlink(outside.victim(), rec.recDir() + "Alpha - One.mp3");
  rec.start();
  ASSERT_TRUE(station.waitFor(120s).has_value()) << station.log();
  ASSERT_TRUE(rec.stop().exitedWith(0));

  outside.expectUntouched();
  const auto files = rec.files();
  EXPECT_EQ(1u, files.count("Beta - Two.mp3")) << rec.log();
  EXPECT_EQ(1u, files.count("Gamma - Three.mp3")) << rec.log();
  if (windowsProgram()) {
    // Wine shows the link as the file it names: the song's file exists, so it is not made.
    EXPECT_NE(std::string::npos, rec.log().find("File already exists " + shownPath(rec.recDir() + "Alpha - One.mp3") + ".\n"))
        << rec.log();
    return;
  }
  const std::string refused = refusedLink(shownPath(rec.recDir() + "Alpha - One.mp3"));
  EXPECT_NE(std::string::npos, rec.log().find(refused)) << rec.log();
  EXPECT_NE(std::string::npos, rec.process().stderrText().find(refused)) << rec.process().stderrText();
}

// The folders the program makes inside the save folder (incomplete/, the weekday
// folders) and its lock file: a link in their place ends the start-up, said on stderr.
TEST(SharedSaveFolder, LinksInPlaceOfItsFoldersAndLockFileEndTheStartUp) {
  StationProcess station;
  struct Case {
    const char* what;
    std::vector<std::string> config;
    const char* name;      // the link in the save folder
    bool toFolder;         // pointing to the outside folder, else to the outside file
    const char* shown;     // the name as the refusal says it
    int status;
  };
  const Case cases[] = {
      {"incomplete/", {"incomplete = 1"}, "incomplete", true, "incomplete/", 255},
      {"weekday folder", {"mavomode = 1", "cuttype = \"h\"", "cutdelay = 1", "weekbackup = 1"}, "Monday", true, "Monday/", 255},
      {"lock file", {}, ".tunro.lock", false, ".tunro.lock", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (windowsProgram() && !c.toFolder) {
      std::cerr << "Windows: under Wine a link to a file looks like that file; not tried (" << c.what << ")\n";
      continue;
    }
    std::vector<std::string> config = {urlLine(station)};
    config.insert(config.end(), c.config.begin(), c.config.end());
    Recorder rec(config);
    Outside outside;
    fs::create_directory(rec.recDir());
    fs::create_symlink(c.toFolder ? outside.path() : outside.victim(), rec.recDir() + c.name);
    testsupport::ProcessOptions options;
    options.env = {"LC_ALL=C"};  // English weekday names
    rec.start({}, options);
    const auto status = rec.waitForExit(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exitedWith(c.status)) << status->describe();
    outside.expectUntouched();
    const std::string refused = refusedLink(shownPath(rec.recDir() + c.shown));
    EXPECT_NE(std::string::npos, rec.process().stderrText().find(refused)) << rec.process().stderrText();
    EXPECT_NE(std::string::npos, rec.log().find(refused)) << rec.log();
    EXPECT_EQ("", station.requests());
  }
}

}  // namespace
}  // namespace e2e
