// Names and tags from the station's text, end to end: file names that every disk takes,
// the fallback name of a song whose own cannot be created, tags that hold the titles as
// the station sent them, and titles in a charset the settings name.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>

#include "support/id3.h"
#include "tests/e2e/recorder.h"
#include "tests/support/icecast.h"
#include "tests/support/station_process.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using testsupport::StationProcess;

std::string urlLine(const std::string& url) { return "url = \"" + url + "\""; }

testsupport::ExitStatus finish(StationProcess& station, Recorder& rec) {
  EXPECT_TRUE(station.waitFor(120s).has_value()) << station.log();
  return rec.stop();
}

// The station's script of one block per title, then the end of the connection.
std::vector<std::string> titleScript(const std::vector<std::string>& titles) {
  std::vector<std::string> args = {"--connections", "1", "--metaint", "4096"};
  for (const auto& title : titles) args.insert(args.end(), {"--title", "1", title});
  args.insert(args.end(), {"--script-end", "close"});
  return args;
}

std::set<std::string> namesOf(const std::map<std::string, std::string>& files) {
  std::set<std::string> names;
  for (const auto& [name, content] : files) names.insert(name);
  return names;
}

// Each character that some disk refuses, reserved device names and trailing dots give
// names that FAT, exFAT and NTFS take; a long title is cut to 255 bytes on a whole
// character, its number and extension kept; names neither hide nor look alike.
TEST(Names, EveryDiskTakesThem) {
  std::string longTitle = "Long ";
  for (int i = 0; i < 150; ++i) longTitle += "\xC3\xA9";  // é
  std::string longName = "0002_Long ";
  for (int i = 0; i < 120; ++i) longName += "\xC3\xA9";  // 246 bytes of room: "Long " and 120 whole é
  struct Case {
    const char* what;
    std::vector<std::string> config, titles;
    std::set<std::string> names;
    bool longNonAscii = false;  // a name of 254 bytes, most of them not ASCII
  };
  const Case cases[] = {
      {"characters and devices", {},
       {"AC/DC - Back: In \"Black\"?", "con", "Lpt1.txt", "Trailing. . .", "Why? <Live> *", "nul ", "Last"},
       {"ACDC - Back- In 'Black'.mp3", "con_.mp3", "Lpt1_.txt.mp3", "Trailing.mp3", "Why Live.mp3", "nul_.mp3",
        "Last.mp3"}},
      {"numbered", {"usenumbers = 1"}, {"CON", longTitle, "Last"},
       {"0001_CON.mp3", longName + ".mp3", "0003_Last.mp3"}, true},
      // No name begins with a dot, which would hide it, and none keeps the invisible
      // characters (ZWSP, LRM, RLM, ALM, BOM) that make two names look alike.
      {"hidden and invisible", {"songname = \"%A/%T\""},
       {"Band - ..Secret", "AC/DC - ../../Back", "Alpha\xE2\x80\x8E - \xE2\x80\x8BOne\xEF\xBB\xBF",
        "Beta\xE2\x80\x8F\xD8\x9C - Two", "Last"},
       {"Band/Secret.mp3", "ACDC/Back.mp3", "Alpha/One.mp3", "Beta/Two.mp3", "Unknown artist/Last.mp3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StationProcess station(titleScript(c.titles));
    std::vector<std::string> config = {urlLine(station.url())};
    config.insert(config.end(), c.config.begin(), c.config.end());
    Recorder rec(config);
    rec.start();
    ASSERT_TRUE(finish(station, rec).exitedWith(0));
    if (c.longNonAscii && windowsProgram()) {
      // Wine stores a long name of characters outside ASCII cut short, without its end,
      // when the folder's path is long too (NTFS takes 255 UTF-16 units): the names the
      // program opened are the ones to check.
      std::cerr << "Windows: the long name is checked in the log, where Wine cuts it on the disk\n";
      for (const std::string& name : c.names)
        EXPECT_NE(std::string::npos, rec.log().find("New file opened: " + shownPath(rec.recDir() + name) + "\n")) << rec.log();
      continue;
    }
    EXPECT_EQ(c.names, namesOf(rec.files())) << rec.log();
  }
}

// The tags hold the title as the station sent it, '/', '|', '`', ':' and '"' included;
// only the file name is made of the cleaned form.
TEST(Names, TagsHoldTheTitleAsSent) {
  const std::uint64_t m = 4096;
  const std::string title = "AC/DC - Back | \"In\" `Black`?";
  StationProcess station(titleScript({title, "Next"}));
  Recorder rec({urlLine(station.url()), "id3v2 = 1"});
  rec.start();
  ASSERT_TRUE(finish(station, rec).exitedWith(0));
  const auto files = rec.files();
  const std::string name = "ACDC - Back l 'In' 'Black'.mp3";
  ASSERT_EQ(1u, files.count(name)) << rec.log();
  const std::string album = "Tunro Test Station";
  const std::vector<unsigned char> v2 = GetId3v2({"Back | \"In\" `Black`?", "AC/DC", album, std::nullopt, title});
  EXPECT_TRUE(sameBytes(std::string(v2.begin(), v2.end()) + audio(m, 2 * m) +
                            id3Tag("Back | \"In\" `Black`?", "AC/DC", album, true),
                        files.at(name)));
}

// A song whose name cannot be created (here the path would pass the system's limit of
// 4096 bytes) is said on stderr and in the log, and recorded into a file named after the
// station and the time; the next song has its own name again.
TEST(Names, ASongWhoseNameFailsGoesIntoTheFallbackName) {
  const std::uint64_t m = 4096;
  Recorder rec({});
  // A save directory so deep that its path and a 255-byte name pass PATH_MAX, and its
  // path and a short name do not.
  std::string deep = rec.recDir();
  while (deep.size() + 201 < 3950) deep += std::string(200, 'd') + "/";
  deep += std::string(3950 - deep.size() - 1, 'e') + "/";
  fs::create_directories(deep);
  const std::string longTitle = "Long " + std::string(300, 'x');
  StationProcess station(titleScript({longTitle, "Short"}));
  testsupport::writeFile(rec.dir() + "/tunro.conf", "savedirectory = \"" + deep + "\"\nlogfile = \"" + rec.dir() +
                                                        "/tunro.log\"\n" + urlLine(station.url()) + "\n");
  rec.start();
  ASSERT_TRUE(finish(station, rec).exitedWith(0));
  std::set<std::string> names;
  std::string fallback;
  for (const auto& entry : fs::directory_iterator(deep)) {
    const std::string name = entry.path().filename().string();
    if (name == ".tunro.lock") continue;
    names.insert(name);
    if (name != "Short.mp3") fallback = name;
  }
  ASSERT_EQ(2u, names.size()) << rec.log();
  EXPECT_EQ(1u, names.count("Short.mp3"));
  EXPECT_TRUE(std::regex_match(fallback, std::regex("^Tunro Test Station \\d{4}-\\d\\d-\\d\\d \\d\\d-\\d\\d-\\d\\d\\.mp3$")))
      << fallback;
  EXPECT_TRUE(sameBytes(audio(m, 2 * m) + id3Tag("", "Long " + std::string(25, 'x'), "Tunro Test Station"),
                        testsupport::readFile(deep + fallback)));
  const std::string failed = "Unable to create " + shownPath(deep + "Long " + std::string(246, 'x') + ".mp3") + ": ";
  const std::string instead = "Recording into " + shownPath(deep + fallback) + " instead.\n";
  const std::string err = rec.process().stderrText();
  EXPECT_TRUE(hasReason(err, failed, "File name too long")) << err;
  EXPECT_NE(std::string::npos, err.find(instead)) << err;
  EXPECT_TRUE(hasReason(rec.log(), failed, "File name too long"));
  EXPECT_NE(std::string::npos, rec.log().find(instead));
}

// An Icecast mount set for Windows-1251 (as stations of Eastern Europe are) sends its
// titles in it; with charset = "CP1251" the files bear the names the source gave, and
// the tags hold them in UTF-8 where ISO-8859-1 cannot.
TEST(Names, IcecastTitlesInWindows1251) {
  if (!testsupport::IcecastServer::available()) GTEST_SKIP() << testsupport::kIcecastBinary << " is not installed";
  const std::string station = "Радио Тест";
  testsupport::IcecastServer icecast(120s, {"/live", "CP1251"});
  testsupport::IcecastSource source(icecast, "/live", {.name = station});
  const char* titles[] = {"Ария - Беспечный ангел", "Кино - Группа крови", "Last - One"};
  ASSERT_TRUE(icecast.setTitle("/live", titles[0], "UTF-8"));

  Recorder rec({urlLine(icecast.url("/live")), "charset = \"CP1251\""});
  rec.start();
  for (std::size_t i = 0; i < std::size(titles); ++i) {
    SCOPED_TRACE(titles[i]);
    if (i > 0) {
      ASSERT_TRUE(icecast.setTitle("/live", titles[i], "UTF-8"));
    }
    const std::string file = rec.recDir() + titles[i] + ".mp3";
    ASSERT_TRUE(rec.waitForLog("New file opened: " + shownPath(file) + "\n", 30s)) << rec.log() << icecast.errorLog();
    ASSERT_TRUE(waitForSize(file, 2 * testsupport::kIcecastMetaint, 20s)) << rec.log();
  }
  EXPECT_TRUE(rec.stop().exitedWith(0));
  const auto files = rec.files();
  ASSERT_EQ(3u, files.size()) << rec.log();
  const std::string& first = files.at(std::string(titles[0]) + ".mp3");
  ASSERT_GT(first.size(), 128u);
  // ID3v1 holds Latin-1 only: one '?' per Cyrillic character.
  EXPECT_TRUE(sameBytes(id3Tag("????????? ?????", "????", "????? ????"), first.substr(first.size() - 128)));
}

// A charset that the system's converter does not know ends the start-up (iconv's names
// on Linux, the names of the code pages on Windows), before any connection; so does one
// that does not keep ASCII as ASCII (the wide Unicode forms), which Windows knows no
// code page of.
TEST(Names, ACharsetThatCannotReadTitlesIsRefusedAtStartUp) {
  const std::string unknown = "': the system's converter does not know it.\n";
  const std::string notAscii = "' is refused: titles need a charset that keeps ASCII as ASCII.\n";
  for (const char* charset : {"KOI9-R", "UTF-32", "UTF-16", "UCS-2", "UTF-16BE"}) {
    SCOPED_TRACE(charset);
    Recorder rec({"url = \"http://127.0.0.1:9/\"", std::string("charset = \"") + charset + "\""});
    rec.start();
    const auto status = rec.waitForExit(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exitedWith(1)) << status->describe();
    const bool known = std::string(charset) != "KOI9-R" && !windowsProgram();
    EXPECT_EQ((known ? "Charset `" : "Unknown charset `") + std::string(charset) + (known ? notAscii : unknown),
              rec.process().stderrText());
  }
}

}  // namespace
}  // namespace e2e
