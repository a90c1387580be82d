// Song file names, end to end: patterns of folders and names made of the station, the
// title and the time (songname), and what a song whose name exists gets (existing):
// nothing, the next version, or the longer of the two recordings.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/outside.h"
#include "tests/e2e/recorder.h"
#include "tests/support/icecast.h"
#include "tests/support/station_process.h"
#include "tests/support/time_helpers.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using testsupport::StationProcess;

const std::string kStation = "Tunro Test Station";
constexpr std::uint64_t m = 4096;  // the metadata interval of the scripts

std::string urlLine(const std::string& url) { return "url = \"" + url + "\""; }

testsupport::ExitStatus finish(StationProcess& station, Recorder& rec) {
  EXPECT_TRUE(station.waitFor(120s).has_value()) << station.log();
  return rec.stop();
}

// The station's script of one block per title, then the end of the connection. Song i
// (from 1) holds the audio [i m, (i + 1) m).
std::vector<std::string> titleScript(const std::vector<std::string>& titles) {
  std::vector<std::string> args = {"--connections", "1", "--metaint", std::to_string(m)};
  for (const auto& title : titles) args.insert(args.end(), {"--title", "1", title});
  args.insert(args.end(), {"--script-end", "close"});
  return args;
}

// The files below rec/ and their content, links left out (they are checked apart).
std::map<std::string, std::string> recorded(const Recorder& rec) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(rec.recDir()))
    if (!entry.is_symlink() && entry.is_regular_file() && entry.path().filename() != ".tunro.lock")
      out[fs::relative(entry.path(), rec.recDir()).string()] = testsupport::readFile(entry.path());
  return out;
}

std::set<std::string> namesOf(const std::map<std::string, std::string>& files) {
  std::set<std::string> names;
  for (const auto& [name, content] : files) names.insert(name);
  return names;
}

// Four songs named by patterns: folders per artist or station, numbers, the date and
// time the song began (local time), a title without an artist, and a title that would
// climb out of the save folder. Every file holds its song's audio byte for byte and its
// tag; the song joined at start-up and the last one, whose connection ends, go into
// incomplete/ with their folders when it is set. A folder or file name never begins
// with a dot (it would be hidden). A link in place of a folder is never
// followed: that song is not recorded.
TEST(SongNames, PatternsMakeFoldersAndNames) {
  const std::vector<std::string> titles = {"Alpha - One", "AC/DC - ../../Back", "Jingle", "Last - One"};
  const std::string tags[] = {id3Tag("One", "Alpha", kStation), id3Tag("../../Back", "AC/DC", kStation),
                              id3Tag("", "Jingle", kStation)};
  struct Case {
    const char* what;
    std::vector<std::string> config;
    std::vector<std::string> names;  // song by song; empty: not recorded
    bool clock = false;              // the clock starts at 2024-03-05 09:07:00 in Paris
    const char* link = nullptr;      // a link to the outside folder in rec/
  };
  const Case cases[] = {
      {"a folder per artist", {"songname = \"%A/%T\""},
       {"Alpha/One.mp3", "ACDC/Back.mp3", "Unknown artist/Jingle.mp3", "Last/One.mp3"}},
      {"the station and numbers", {"songname = \"%S/%N - %t\""},
       {kStation + "/0001 - Alpha - One.mp3", kStation + "/0002 - ACDC - ....Back.mp3",
        kStation + "/0003 - Jingle.mp3", kStation + "/0004 - Last - One.mp3"}},
      {"the date and time", {"songname = \"%D/%H-%M %t\""},
       {"2024-03-05/09-07 Alpha - One.mp3", "2024-03-05/09-07 ACDC - ....Back.mp3", "2024-03-05/09-07 Jingle.mp3",
        "2024-03-05/09-07 Last - One.mp3"},
       true},
      {"incomplete songs", {"songname = \"%A/%T\"", "incomplete = 1"},
       {"incomplete/Alpha/One.mp3", "ACDC/Back.mp3", "Unknown artist/Jingle.mp3", "incomplete/Last/One.mp3"}},
      {"a link in place of a folder", {"songname = \"%A/%T\""},
       {"", "ACDC/Back.mp3", "Unknown artist/Jingle.mp3", "Last/One.mp3"}, false, "Alpha"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.clock && !testsupport::haveFakeTime()) continue;
    StationProcess station(titleScript(titles));
    std::vector<std::string> config = {urlLine(station.url())};
    config.insert(config.end(), c.config.begin(), c.config.end());
    Recorder rec(config);
    Outside outside;
    fs::create_directory(rec.recDir());
    if (c.link) fs::create_directory_symlink(outside.path(), rec.recDir() + c.link);
    rec.start({}, c.clock ? testsupport::clockAt("2024-03-05 09:07:00", "Europe/Paris") : testsupport::ProcessOptions{});
    ASSERT_TRUE(finish(station, rec).exitedWith(0));
    outside.expectUntouched();

    const auto files = recorded(rec);
    std::set<std::string> expected;
    for (const auto& name : c.names)
      if (!name.empty()) expected.insert(name);
    ASSERT_EQ(expected, namesOf(files)) << rec.log();
    for (std::size_t i = 0; i < c.names.size(); ++i) {
      if (c.names[i].empty()) continue;
      SCOPED_TRACE(c.names[i]);
      const std::string& content = files.at(c.names[i]);
      const std::uint64_t begin = (i + 1) * m;
      const bool whole = i + 1 < c.names.size() && c.names[i].rfind("incomplete/", 0) != 0;
      if (whole)
        EXPECT_TRUE(sameBytes(audio(begin, begin + m) + tags[i], content));
      else
        EXPECT_TRUE(sameBytes(audio(begin, begin + content.size()), content));
    }
    if (c.link) {
      const std::string refused = "Refusing " + shownPath(rec.recDir() + c.link + "/") + ": it is a symbolic link.\n";
      EXPECT_NE(std::string::npos, rec.log().find(refused)) << rec.log();
    }
  }
}

// On Windows every path that Tunro makes and shows is written with '\\': a save folder
// written as Windows users write it, without its last separator, and the folders of a
// pattern (no "C:\\Radio/Alpha/One.mp3"); one written with '/' is shown with '\\' too.
TEST(SongNames, WindowsPathsAreWrittenWithBackslashes) {
  if (!windowsProgram()) GTEST_SKIP() << "the Windows program's (e2e-windows): '/' is the only separator elsewhere";
  for (const bool slashes : {false, true}) {
    SCOPED_TRACE(slashes ? "savedirectory with '/'" : "savedirectory with '\\'");
    StationProcess station(titleScript({"Alpha - One", "Beta - Two", "Gamma - Three"}));
    Recorder rec({});
    // The scratch folder on Wine's drive Z:, which is the root of the Linux files.
    std::string folder = "Z:" + rec.dir() + "/rec";
    if (!slashes) std::replace(folder.begin(), folder.end(), '/', '\\');
    testsupport::writeFile(rec.dir() + "/tunro.conf", "savedirectory = \"" + folder + "\"\nlogfile = \"" + rec.dir() +
                                                          "/tunro.log\"\nsongname = \"%A/%T\"\nincomplete = 1\n" +
                                                          urlLine(station.url()) + "\n");
    rec.start();
    ASSERT_TRUE(finish(station, rec).exitedWith(0));
    const std::string shown = "Z:" + shownPath(rec.recDir());
    const std::string log = rec.log();
    EXPECT_NE(std::string::npos, log.find("New file opened: " + shown + "incomplete\\Alpha\\One.mp3\n")) << log;
    EXPECT_NE(std::string::npos, log.find("Created " + shown + "Beta\\\n")) << log;
    EXPECT_NE(std::string::npos, log.find("New file opened: " + shown + "Beta\\Two.mp3\n")) << log;
    EXPECT_NE(std::string::npos, log.find("Locked " + shown + ".tunro.lock\n")) << log;
    EXPECT_EQ(std::string::npos, log.find(rec.recDir())) << log;
    const auto files = rec.files();
    EXPECT_EQ(1u, files.count("incomplete/Alpha/One.mp3")) << log;
    EXPECT_EQ(1u, files.count("Beta/Two.mp3")) << log;
    EXPECT_NE(std::string::npos, log.find("Moved " + shown + "Gamma\\Three.mp3 to " + shown + "incomplete\\Gamma\\Three.mp3\n"))
        << log;
  }
}

// A song whose name exists: skip leaves it unrecorded, version records into the first
// free "NAME (N).mp3", larger records beside it and keeps the longer of the two, tag
// included. A temporary file left by a run that was cut off stays as it is, and a link
// in place of a name is never followed: with version and larger, it and any other name
// in the way that is not a regular file (a folder, a FIFO) give way to the next version,
// so that the song is recorded.
TEST(SongNames, ExistingNamesAreSkippedVersionedOrKeptWhenLonger) {
  const std::vector<std::string> titles = {"Alpha - One", "Beta - Two", "Gamma - Three"};
  const std::string alpha = audio(m, 2 * m) + id3Tag("One", "Alpha", kStation);
  const std::string beta = audio(2 * m, 3 * m) + id3Tag("Two", "Beta", kStation);
  const std::string longBeta(5 * m, 'x');
  const std::map<std::string, std::string> before = {
      {"Alpha - One.mp3", "old"},
      {"Alpha - One (2).mp3", "old 2"},
      {"Alpha - One.mp3.part", "left by a run cut off"},
      {"Beta - Two.mp3", longBeta},
  };
  struct Case {
    const char* what;
    const char* rule;
    std::map<std::string, std::string> after;  // the files that differ from `before`
    std::vector<std::string> logged;
    const char* link = nullptr;  // a link to the outside file in rec/
    const char* folder = nullptr;  // a folder in rec/
    const char* fifo = nullptr;    // a FIFO in rec/
    const char* gammaFile = "Gamma - Three.mp3";  // where the last song goes
  };
  const std::string r = "REC/";  // the save folder, in the logged lines
  const Case cases[] = {
      {"skip", "skip", {}, {"File already exists REC/Alpha - One.mp3.\n", "File already exists REC/Beta - Two.mp3.\n"}},
      {"version", "version", {{"Alpha - One (3).mp3", alpha}, {"Beta - Two (2).mp3", beta}},
       {"File already exists REC/Alpha - One.mp3: recording into REC/Alpha - One (3).mp3.\n",
        "New file opened: REC/Alpha - One (3).mp3\n", "New file opened: REC/Beta - Two (2).mp3\n"}},
      {"larger", "larger", {{"Alpha - One.mp3", alpha}},
       {"File already exists REC/Alpha - One.mp3: recording into REC/Alpha - One (2).mp3.part, the longer of the two "
        "is kept.\n",
        "Kept the new recording in REC/Alpha - One.mp3 (4224 bytes; the old file had 3).\n",
        "Kept REC/Beta - Two.mp3 (20480 bytes): the new recording was not longer (4224 bytes).\n"}},
      {"version, a link in the way", "version", {{"Alpha - One (4).mp3", alpha}, {"Beta - Two (2).mp3", beta}},
       {"Refusing REC/Alpha - One (3).mp3: it is a symbolic link.\n",
        "File already exists REC/Alpha - One.mp3: recording into REC/Alpha - One (4).mp3.\n"},
       "Alpha - One (3).mp3"},
      {"larger, a link in the way", "larger", {{"Alpha - One.mp3", alpha}},
       {"Refusing REC/Alpha - One (2).mp3.part: it is a symbolic link.\n",
        "File already exists REC/Alpha - One.mp3: recording into REC/Alpha - One (3).mp3.part, the longer of the two "
        "is kept.\n"},
       "Alpha - One (2).mp3.part"},
      {"version, a folder in the way", "version", {{"Alpha - One (3).mp3", alpha}, {"Beta - Two (2).mp3", beta}},
       {"Refusing REC/Gamma - Three.mp3: it is not a regular file.\n",
        "File already exists REC/Gamma - Three.mp3: recording into REC/Gamma - Three (2).mp3.\n"},
       nullptr, "Gamma - Three.mp3", nullptr, "Gamma - Three (2).mp3"},
      {"larger, a FIFO in the way", "larger", {{"Alpha - One.mp3", alpha}},
       {"Refusing REC/Gamma - Three.mp3: it is not a regular file.\n",
        "New file opened: REC/Gamma - Three (2).mp3\n"},
       nullptr, nullptr, "Gamma - Three.mp3", "Gamma - Three (2).mp3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if ((c.link || c.fifo) && windowsProgram()) {
      std::cerr << "Windows: under Wine a link to a file looks like that file, and there are no FIFOs; not tried ("
                << c.what << ")\n";
      continue;
    }
    StationProcess station(titleScript(titles));
    Recorder rec({urlLine(station.url()), std::string("existing = \"") + c.rule + "\""});
    Outside outside;
    fs::create_directory(rec.recDir());
    for (const auto& [name, content] : before) testsupport::writeFile(rec.recDir() + name, content);
    if (c.link) fs::create_symlink(outside.victim(), rec.recDir() + c.link);
    if (c.folder) fs::create_directory(rec.recDir() + c.folder);
    if (c.fifo) {
      ASSERT_EQ(0, ::mkfifo((rec.recDir() + c.fifo).c_str(), 0600));
    }
    rec.start();
    ASSERT_TRUE(finish(station, rec).exitedWith(0));
    outside.expectUntouched();
    if (c.folder) {
      EXPECT_TRUE(fs::is_empty(rec.recDir() + c.folder));
    }
    if (c.fifo) {
      EXPECT_TRUE(fs::is_fifo(rec.recDir() + c.fifo));
    }

    std::map<std::string, std::string> expected = before;
    for (const auto& [name, content] : c.after) expected[name] = content;
    auto files = recorded(rec);
    const std::string gamma = files[c.gammaFile];
    files.erase(c.gammaFile);
    ASSERT_EQ(namesOf(expected), namesOf(files)) << rec.log();
    for (const auto& [name, content] : expected) {
      SCOPED_TRACE(name);
      EXPECT_TRUE(sameBytes(content, files.at(name)));
    }
    EXPECT_TRUE(sameBytes(audio(3 * m, 3 * m + gamma.size()), gamma));
    const std::string log = rec.log();
    for (std::string line : c.logged) {
      for (std::size_t at = line.find(r); at != std::string::npos; at = line.find(r, at))
        line.replace(at, r.size(), rec.recDir());
      line = shownPath(line);  // no other '/' in these lines
      EXPECT_NE(std::string::npos, log.find(line)) << line << log;
    }
  }
}

// existing = larger where a song ends otherwise: a stop keeps the longer of the two; a
// song that loses its connection with incomplete = 1 is moved into incomplete/ and the
// file of its name is left alone; a cut on a frame header keeps the song's last audio
// and its tag in the file that replaces the old one.
TEST(SongNames, LargerHoldsAtAStopALossAndACutOnAFrame) {
  const auto frameAfter = [](std::uint64_t at) { return (at + kStationFrameSize - 1) / kStationFrameSize * kStationFrameSize; };
  const std::string oneLongSong[] = {"--rate", "128000", "--metaint", "4096", "--title", "1000", "Alpha - One"};
  const std::uint64_t cut = 3 * m + 100;  // the first connection ends inside Beta - Two
  // A file's expected content: `bytes` exactly, or the station's audio from `from` on.
  struct Content {
    std::string bytes;
    std::optional<std::uint64_t> from;
  };
  struct Case {
    const char* what;
    std::vector<std::string> config;
    std::map<std::string, std::string> before;
    std::vector<std::string> station;
    bool stop;  // stopped while Alpha - One is recorded, else the station's script ends
    std::map<std::string, Content> after;
  };
  const Case cases[] = {
      {"a stop, the new recording longer", {}, {{"Alpha - One.mp3", "old"}},
       {std::begin(oneLongSong), std::end(oneLongSong)}, true, {{"Alpha - One.mp3", {"", m}}}},
      {"a stop, the old file longer", {}, {{"Alpha - One.mp3", std::string(1 << 20, 'x')}},
       {std::begin(oneLongSong), std::end(oneLongSong)}, true,
       {{"Alpha - One.mp3", {std::string(1 << 20, 'x'), std::nullopt}}}},
      {"a lost connection, incomplete songs apart", {"incomplete = 1"}, {{"Beta - Two.mp3", "old"}},
       {"--connections", "2", "--metaint", "4096", "--title", "1", "Alpha - One", "--title", "100", "Beta - Two",
        "--bytes", std::to_string(cut), "--next", "--metaint", "4096", "--title", "1", "Beta - Two", "--title", "1",
        "Gamma - Three", "--script-end", "close"},
       false,
       {{"Beta - Two.mp3", {"old", std::nullopt}},
        {"incomplete/Alpha - One.mp3", {audio(m, 2 * m), std::nullopt}},
        {"incomplete/Beta - Two.mp3", {audio(2 * m, cut + 2 * m), std::nullopt}},
        {"incomplete/Gamma - Three.mp3", {"", cut + 2 * m}}}},
      {"a cut on a frame", {"cutonframes = 1"}, {{"Alpha - One.mp3", "old"}},
       titleScript({"Alpha - One", "Beta - Two"}), false,
       {{"Alpha - One.mp3", {audio(frameAfter(m), frameAfter(2 * m)) + id3Tag("One", "Alpha", kStation), std::nullopt}},
        {"Beta - Two.mp3", {"", frameAfter(2 * m)}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StationProcess station(c.station);
    std::vector<std::string> config = {urlLine(station.url()), "existing = \"larger\""};
    config.insert(config.end(), c.config.begin(), c.config.end());
    Recorder rec(config);
    fs::create_directory(rec.recDir());
    for (const auto& [name, content] : c.before) testsupport::writeFile(rec.recDir() + name, content);
    rec.start();
    if (c.stop) {
      const std::string part = rec.recDir() + "Alpha - One.mp3.part";
      ASSERT_TRUE(rec.waitForLog("New file opened: " + shownPath(part) + "\n", 30s)) << rec.log();
      ASSERT_TRUE(waitForSize(part, 2 * m, 20s)) << rec.log();
      ASSERT_TRUE(rec.stop().exitedWith(0));
    } else {
      ASSERT_TRUE(finish(station, rec).exitedWith(0));
    }
    const auto files = recorded(rec);
    std::set<std::string> names;
    for (const auto& [name, content] : c.after) names.insert(name);
    ASSERT_EQ(names, namesOf(files)) << rec.log();
    for (const auto& [name, expected] : c.after) {
      SCOPED_TRACE(name);
      const std::string& content = files.at(name);
      if (expected.from) {
        EXPECT_FALSE(content.empty());
        EXPECT_TRUE(sameBytes(audio(*expected.from, *expected.from + content.size()), content));
      } else {
        EXPECT_TRUE(sameBytes(expected.bytes, content));
      }
    }
  }
}

// A live Icecast mount whose name holds a ':' and a '/', recorded into a folder per
// station and artist; the song that comes again gets its second version. Together the
// files are one unbroken stretch of the source's audio, the finished ones tagged.
TEST(SongNames, IcecastFoldersPerStationAndArtistWithVersions) {
  if (!testsupport::IcecastServer::available()) GTEST_SKIP() << testsupport::kIcecastBinary << " is not installed";
  const std::string station = "Ondes: Rock/Pop";
  testsupport::IcecastServer icecast(120s);
  testsupport::IcecastSource source(icecast, "/live", {.name = station});
  struct Song {
    const char* streamTitle;
    const char* title;
    const char* artist;
    const char* file;
  };
  const Song songs[] = {{"Alpha - One", "One", "Alpha", "Ondes- RockPop/Alpha/One.mp3"},
                        {"Beta - Two", "Two", "Beta", "Ondes- RockPop/Beta/Two.mp3"},
                        {"Alpha - One", "One", "Alpha", "Ondes- RockPop/Alpha/One (2).mp3"}};
  ASSERT_TRUE(icecast.setTitle("/live", songs[0].streamTitle));
  Recorder rec({urlLine(icecast.url("/live")), "songname = \"%S/%A/%T\"", "existing = \"version\""});
  rec.start();
  for (std::size_t i = 0; i < std::size(songs); ++i) {
    SCOPED_TRACE(songs[i].file);
    if (i > 0) {
      ASSERT_TRUE(icecast.setTitle("/live", songs[i].streamTitle));
    }
    const std::string file = rec.recDir() + songs[i].file;
    ASSERT_TRUE(rec.waitForLog("New file opened: " + shownPath(file) + "\n", 30s)) << rec.log() << icecast.errorLog();
    ASSERT_TRUE(waitForSize(file, 2 * testsupport::kIcecastMetaint, 20s)) << rec.log();
  }
  ASSERT_TRUE(rec.stop().exitedWith(0));

  const auto files = recorded(rec);
  ASSERT_EQ(3u, files.size()) << rec.log();
  std::optional<std::uint64_t> expectedStart;
  for (std::size_t i = 0; i < std::size(songs); ++i) {
    SCOPED_TRACE(songs[i].file);
    std::string content = files.at(songs[i].file);
    if (i + 1 < std::size(songs)) {
      ASSERT_GT(content.size(), 128u);
      EXPECT_TRUE(sameBytes(id3Tag(songs[i].title, songs[i].artist, station), content.substr(content.size() - 128)));
      content.resize(content.size() - 128);
    }
    const auto start = locateStationAudio(content);
    ASSERT_TRUE(start.has_value()) << "not one stretch of the source's audio";
    EXPECT_TRUE(sameBytes(stationAudio(*start, content.size()), content));
    if (expectedStart) {
      EXPECT_EQ(*expectedStart, *start) << "audio lost or doubled between two songs";
    }
    expectedStart = *start + content.size();
  }
}

}  // namespace
}  // namespace e2e
