// Song mode, end to end: the real program records the local station into song files.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "tests/e2e/recorder.h"
#include "tests/support/station_process.h"

namespace e2e {
namespace {

using testsupport::StationProcess;

std::string urlLine(const StationProcess& station, const std::string& mount = "/stream") {
  return "url = \"" + station.url(mount) + "\"";
}

// Waits for the station to have served everything, then stops the program.
testsupport::ExitStatus finish(StationProcess& station, Recorder& rec) {
  EXPECT_TRUE(station.waitFor(120s).has_value()) << station.log();
  return rec.stop();
}

struct AudioCase {
  const char* what;
  int metaint;
  std::vector<std::string> pace;  // station options for the pace of the audio
};
const AudioCase kAudioCases[] = {
    {"metaint 8192", 8192, {}},
    {"metaint 16000", 16000, {}},
    {"metaint 300, below one read", 300, {}},
    {"short reads", 8192, {"--rate", "400000"}},
};

// Three songs of three blocks each: the first two files hold exactly the audio between
// their boundaries and end with their tag; no metadata byte reaches a file.
TEST(SongFiles, HoldExactlyTheAudioBetweenTitleChanges) {
  for (const auto& c : kAudioCases) {
    SCOPED_TRACE(c.what);
    const std::uint64_t m = static_cast<std::uint64_t>(c.metaint);
    std::vector<std::string> args = threeSongScript(c.metaint);
    args.insert(args.end(), c.pace.begin(), c.pace.end());
    StationProcess station(args);
    Recorder rec({urlLine(station)});
    rec.start();
    ASSERT_TRUE(finish(station, rec).exitedWith(0));

    expectThreeSongs(rec, m);
    // The last song is closed without a tag at shutdown, some two blocks of it.
    const auto files = rec.files();
    const std::string& last = files.at("Gamma - Three.mp3");
    EXPECT_GE(last.size(), 2 * m);
  }
}

// With writedelay the program lets audio gather before it wakes: at the stream's own
// rate, and on a stream far slower than its announced bitrate, where gathering the
// amount would take longer than the 10 s silence limit, every byte still arrives in its
// file and no wait is taken for a lost connection.
TEST(SongFiles, WriteDelayKeepsEveryByte) {
  struct Case {
    const char* what;
    int metaint;
    const char* rate;  // bits per second
  };
  const Case cases[] = {
      {"the stream's own rate", 8000, "128000"},
      {"slower than its bitrate", 5000, "3200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint64_t m = static_cast<std::uint64_t>(c.metaint);
    StationProcess station({"--connections", "1", "--rate", c.rate, "--br", "128", "--metaint",
                            std::to_string(c.metaint), "--title", "1", "Alpha - One", "--title", "1",
                            "Beta - Two", "--bytes", std::to_string(2 * m + 100)});
    Recorder rec({urlLine(station), "writedelay = 500"});
    rec.start();
    ASSERT_TRUE(finish(station, rec).exitedWith(0));
    const auto files = rec.files();
    ASSERT_EQ(2u, files.size()) << rec.log();
    EXPECT_TRUE(sameBytes(audio(m, 2 * m) + id3Tag("One", "Alpha", "Tunro Test Station"),
                          files.at("Alpha - One.mp3")));
    EXPECT_TRUE(sameBytes(audio(2 * m, 2 * m + 100), files.at("Beta - Two.mp3")));
    EXPECT_EQ(std::string::npos, rec.log().find("Connection Error.")) << rec.log();
  }
}

// Slower still: one byte every 9 s, with the longest writedelay. No 10 s pass without a
// byte, so the connection is kept, however many of the bounded waits end before the
// wake-up amount has gathered.
TEST(SongFiles, WriteDelayKeepsAStreamOfAByteEveryNineSeconds) {
  StationProcess station({"--connections", "1", "--byte-every", "9000"});
  Recorder rec({urlLine(station), "writedelay = 2000"});
  rec.start();
  std::this_thread::sleep_for(32s);
  rec.stop();
  EXPECT_EQ(std::string::npos, rec.log().find("Connection Error.")) << rec.log();
  EXPECT_EQ(std::string::npos, rec.log().find("Reconnecting")) << rec.log();
}

// The server drops the connection in mid-song: the program reconnects and goes on
// writing the same file, and the stream's accounting restarts on the new connection.
TEST(SongFiles, ReconnectionInMidSongWritesOnIntoTheSameFile) {
  const std::uint64_t m = 8192, cut = 5 * m + 100;
  StationProcess station({"--connections", "2", "--metaint", "8192", "--title", "100", "Alpha - One",
                          "--bytes", std::to_string(cut), "--next", "--metaint", "8192", "--title",
                          "2", "Alpha - One", "--title", "2", "Beta - Two", "--script-end", "close"});
  Recorder rec({urlLine(station)});
  rec.start();
  ASSERT_TRUE(finish(station, rec).exitedWith(0));
  const auto files = rec.files();
  ASSERT_EQ(2u, files.size()) << rec.log();
  EXPECT_TRUE(sameBytes(audio(m, cut + 3 * m) + id3Tag("One", "Alpha", "Tunro Test Station"),
            files.at("Alpha - One.mp3")));
  EXPECT_NE(std::string::npos, rec.log().find("Connection error in recv main() size: 0 nextsize: "));
}

// The connection is lost in mid-song, and the new one begins with one interval of audio
// before its first block. When that block names another song, the station moved on
// during the outage: the audio before it begins that song (not the end of the one
// before), which lacks its start and goes into incomplete/ untagged. When the block
// names the same song, or holds no title, that audio goes on into the song playing.
TEST(SongFiles, TheFirstTitleAfterAReconnectionSaysWhoseAudioCameBeforeIt) {
  const std::uint64_t m = 8192, cut = 4 * m + 100;
  const std::string station = "Tunro Test Station";
  struct Case {
    const char* what;
    std::vector<std::string> first;  // the new connection's first entries, two blocks in all
    bool incomplete;
    bool moved;                      // Gamma began in the outage
  };
  const Case cases[] = {
      {"another title", {"--title", "2", "Gamma - Three"}, true, true},
      {"another title, incomplete off", {"--title", "2", "Gamma - Three"}, false, true},
      // (The same title: ReconnectionInMidSongWritesOnIntoTheSameFile.)
      {"no StreamTitle", {"--meta", "1 raw StreamUrl='http://x/';", "--title", "1", "Gamma - Three"}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"--connections", "2", "--metaint", "8192", "--title", "2", "Alpha - One",
                                     "--title", "100", "Beta - Two", "--bytes", std::to_string(cut),
                                     "--next", "--metaint", "8192"};
    args.insert(args.end(), c.first.begin(), c.first.end());
    args.insert(args.end(), {"--title", "2", "Delta - Four", "--title", "1", "Epsilon - Five", "--script-end", "close"});
    StationProcess stationProcess(args);
    Recorder rec({urlLine(stationProcess), c.incomplete ? "incomplete = 1" : "incomplete = 0"});
    rec.start();
    ASSERT_TRUE(finish(stationProcess, rec).exitedWith(0));
    const auto files = rec.files();
    ASSERT_EQ(5u, files.size()) << rec.log();
    const std::string apart = c.incomplete ? "incomplete/" : "";
    const auto tag = [&](const char* title, const char* artist) {
      return c.incomplete ? std::string() : id3Tag(title, artist, station);
    };
    // Where Gamma begins: at the new connection's first byte, or at its second block
    // (the first one after the audio before it); Delta at its third.
    const std::uint64_t gamma = c.moved ? cut : cut + 2 * m;
    EXPECT_TRUE(sameBytes(audio(m, 3 * m) + tag("One", "Alpha"), files.at(apart + "Alpha - One.mp3")));
    EXPECT_TRUE(sameBytes(audio(3 * m, gamma) + tag("Two", "Beta"), files.at(apart + "Beta - Two.mp3")));
    const std::string gammaFile = (c.moved ? apart : "") + "Gamma - Three.mp3";
    ASSERT_EQ(1u, files.count(gammaFile)) << rec.log();
    EXPECT_TRUE(sameBytes(audio(gamma, cut + 3 * m) + (c.moved ? tag("Three", "Gamma") : id3Tag("Three", "Gamma", station)),
                          files.at(gammaFile)));
    EXPECT_TRUE(sameBytes(audio(cut + 3 * m, cut + 5 * m) + id3Tag("Four", "Delta", station),
                          files.at("Delta - Four.mp3")));
  }
}

// A first title that the placeholder title begins with ("please" for "please.delete")
// still starts the first song.
TEST(SongFiles, FirstTitleAlwaysStartsASong) {
  const std::uint64_t m = 4096;
  StationProcess station({"--connections", "1", "--metaint", "4096", "--title", "2", "please",
                          "--title", "2", "Beta - Two", "--script-end", "close"});
  Recorder rec({urlLine(station)});
  rec.start();
  ASSERT_TRUE(finish(station, rec).exitedWith(0));
  const auto files = rec.files();
  ASSERT_EQ(2u, files.size()) << rec.log();
  EXPECT_TRUE(sameBytes(audio(m, 3 * m) + id3Tag("", "please", "Tunro Test Station"), files.at("please.mp3")));
}

// Skipped first song, numbered files that go on after those of an earlier run, an
// announcement and a repeat that split nothing, and a name in the way (a folder) that is
// left untouched while its song is counted.
TEST(SongFiles, SkipNumbersAnnouncementsAndExistingFiles) {
  const std::uint64_t m = 4096;
  StationProcess station({"--connections", "1", "--metaint", "4096", "--title", "2", "Skip - Me",
                          "--title", "2", "Alpha - One", "--title", "1", "A suivre : Beta - Two",
                          "--title", "2", "Alpha - One", "--title", "2", "Beta - Two", "--title", "2",
                          "Gamma - Three", "--script-end", "close"});
  Recorder rec({urlLine(station), "skipsongs = 1", "usenumbers = 1"});
  std::filesystem::create_directory(rec.recDir());
  testsupport::writeFile(rec.recDir() + "0003_Gamma - Three.mp3", "keep me");
  std::filesystem::create_directory(rec.recDir() + "0005_Beta - Two.mp3");
  rec.start();
  ASSERT_TRUE(finish(station, rec).exitedWith(0));

  const auto files = rec.files();
  EXPECT_EQ(3u, files.size());
  EXPECT_TRUE(sameBytes(audio(3 * m, 8 * m) + id3Tag("One", "Alpha", "Tunro Test Station"),
            files.at("0004_Alpha - One.mp3")));
  EXPECT_EQ("keep me", files.at("0003_Gamma - Three.mp3"));
  EXPECT_TRUE(sameBytes(audio(10 * m, 12 * m), files.at("0006_Gamma - Three.mp3")));
  EXPECT_TRUE(std::filesystem::is_empty(rec.recDir() + "0005_Beta - Two.mp3"));
  const std::string log = rec.log();
  EXPECT_NE(std::string::npos, log.find("Skipping song `Skip - Me' (left 0 songs to skip)\n"));
  EXPECT_NE(std::string::npos, log.find("Song numbers go on after 0003, the highest found in " + shownPath(rec.recDir()) + ".\n"));
  EXPECT_NE(std::string::npos, log.find("Refusing " + shownPath(rec.recDir() + "0005_Beta - Two.mp3") + ": it is not a regular file.\n"));
}

// Numbers go on after those of an earlier run into the same folder, whose songs are in
// incomplete/ and in the folders of a pattern too: the station's hourly rotation plays
// the same titles in the same order, and not one song of the second run is lost to a
// name the first one took.
TEST(SongFiles, NumbersGoOnAfterARestart) {
  const std::uint64_t m = 4096;
  const std::vector<std::string> titles = {"Alpha - One", "Beta - Two", "Gamma - Three", "Delta - Four"};
  struct Case {
    const char* what;
    std::vector<std::string> config;
    std::vector<std::string> second;  // the names of the second run's songs
  };
  const Case cases[] = {
      {"numbers, incomplete songs apart", {"usenumbers = 1", "incomplete = 1"},
       {"incomplete/0005_Alpha - One.mp3", "0006_Beta - Two.mp3", "0007_Gamma - Three.mp3",
        "incomplete/0008_Delta - Four.mp3"}},
      {"a folder per station", {"songname = \"%S/%N - %t\""},
       {"Tunro Test Station/0005 - Alpha - One.mp3", "Tunro Test Station/0006 - Beta - Two.mp3",
        "Tunro Test Station/0007 - Gamma - Three.mp3", "Tunro Test Station/0008 - Delta - Four.mp3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> script = {"--connections", "2", "--metaint", "4096"};
    for (int run = 0; run < 2; ++run) {
      if (run == 1) script.insert(script.end(), {"--next", "--metaint", "4096", "--offset", "0"});
      for (const auto& title : titles) script.insert(script.end(), {"--title", "1", title});
      script.insert(script.end(), {"--script-end", "close"});
    }
    StationProcess station(script);
    std::vector<std::string> config = {urlLine(station)};
    config.insert(config.end(), c.config.begin(), c.config.end());
    Recorder rec(config);
    for (int run = 0; run < 2; ++run) {
      std::filesystem::remove(rec.dir() + "/tunro.log");  // the second run's own
      rec.start();
      ASSERT_TRUE(rec.waitForLog("Reconnecting", 30s)) << rec.log();
      const testsupport::ExitStatus status = rec.stop();
      ASSERT_TRUE(status.exitedWith(0)) << status.describe() << rec.process().stderrText();
    }
    EXPECT_TRUE(station.waitFor(30s).has_value()) << station.log();
    const auto files = rec.files();
    EXPECT_EQ(8u, files.size()) << rec.log();
    for (std::size_t i = 0; i < c.second.size(); ++i) {
      SCOPED_TRACE(c.second[i]);
      ASSERT_EQ(1u, files.count(c.second[i])) << rec.log();
      const std::string& song = files.at(c.second[i]);
      const bool tagged = c.second[i].rfind("incomplete/", 0) != 0 && i + 1 < c.second.size();
      EXPECT_TRUE(sameBytes(audio((i + 1) * m, (i + 2) * m), tagged ? song.substr(0, song.size() - 128) : song));
    }
    EXPECT_EQ(std::string::npos, rec.log().find("File already exists")) << rec.log();
  }
}

// Titles are cleaned for file names; UTF-8 titles keep their letters, and a title that
// is not UTF-8 is read as Latin-1.
TEST(SongFiles, NamesAreCleanedAndKeepUtf8) {
  StationProcess station({"--connections", "1", "--metaint", "2048", "--title", "2",
                          "AC/DC - Back | Forth`s", "--title", "2", "Кино - Группа крови", "--title",
                          "2", "日本 - 歌", "--title", "2", "Caf\\xE9 - Noir", "--title", "2",
                          "Last - One", "--script-end", "close"});
  Recorder rec({urlLine(station)});
  rec.start();
  ASSERT_TRUE(finish(station, rec).exitedWith(0));
  const auto files = rec.files();
  for (const char* name : {"ACDC - Back l Forth's.mp3", "Кино - Группа крови.mp3", "日本 - 歌.mp3",
                           "Café - Noir.mp3", "Last - One.mp3"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(1u, files.count(name)) << rec.log();
  }
  // The ID3v1 tag of a Cyrillic song: one '?' per character that Latin-1 lacks.
  const std::string& kino = files.at("Кино - Группа крови.mp3");
  EXPECT_TRUE(sameBytes(id3Tag("?????? ?????", "????", "Tunro Test Station"), kino.substr(kino.size() - 128)));
}

// An AAC stream gets ".aac" files without a tag; an Ogg stream carries no titles, so
// song mode records nothing.
TEST(SongFiles, ContentTypesDecideExtensionTagAndTitles) {
  const std::uint64_t m = 4096;
  struct Case { const char* type; const char* extension; bool tag; };
  const Case cases[] = {
      {"audio/aacp", "aac", false},
      // Icecast's type for ADTS AAC: its blocks must not reach the audio.
      {"audio/aac", "aac", false},
      {"audio/mp3", "mp3", true},
      // Song mode on an Ogg stream: files named after the titles of its blocks.
      {"application/ogg", "ogg", false},
      {"Audio/Flac", "flac", false},
      {"text/plain", "mp3", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    StationProcess station({"--connections", "1", "--metaint", "4096", "--content-type", c.type,
                            "--title", "2", "Alpha - One", "--title", "2", "Beta - Two",
                            "--script-end", "close"});
    Recorder rec({urlLine(station)});
    rec.start();
    ASSERT_TRUE(finish(station, rec).exitedWith(0));
    const auto files = rec.files();
    ASSERT_EQ(2u, files.size()) << rec.log();
    const std::string tag = c.tag ? id3Tag("One", "Alpha", "Tunro Test Station") : "";
    EXPECT_TRUE(sameBytes(audio(m, 3 * m) + tag, files.at(std::string("Alpha - One.") + c.extension)));
    const std::string& last = files.at(std::string("Beta - Two.") + c.extension);
    EXPECT_TRUE(sameBytes(audio(3 * m, 3 * m + last.size()), last));
    EXPECT_NE(std::string::npos, rec.log().find(std::string("Using extension: ") + c.extension + "\n"));
    EXPECT_EQ(std::string(c.type) == "text/plain",
              rec.log().find("Unknown content type `text/plain': recording as mp3.\n") != std::string::npos);
  }
}

// timetostop ends the run by itself with status 0; the file of the song then playing is
// closed without a tag.
TEST(SongFiles, TimeToStopEndsTheRun) {
  StationProcess station({"--metaint", "8000", "--rate", "128000", "--title", "1000", "Alpha - One"});
  Recorder rec({urlLine(station), "timetostop = \"8s\""});
  rec.start();
  const auto status = rec.waitForExit(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exitedWith(0));
  EXPECT_NE(std::string::npos, rec.log().find("TimeToStop reached. Stopping Tunro.\n"));
  const auto files = rec.files();
  const std::string& file = files.at("Alpha - One.mp3");
  EXPECT_TRUE(sameBytes(audio(8000, 8000 + file.size()), file));
}

// A write that falls short (here: the file-size limit, as on a full disk) ends the run
// with the failure status, and what was written before is all there, in order.
TEST(SongFiles, ShortWriteEndsWithFailureAndKeepsWhatWasWritten) {
  StationProcess station({"--metaint", "8192", "--title", "1000", "Alpha - One"});
  Recorder rec({urlLine(station)});
  const std::string conf = rec.dir() + "/tunro.conf";
  testsupport::ProcessOptions options;
  options.workDir = rec.dir();
  std::vector<std::string> shell = {"-c", "ulimit -f 64; trap '' XFSZ; exec \"$@\"", "bash"};
  for (const std::string& word : programCommand({"-c", conf})) shell.push_back(word);
  auto run = testsupport::runProcess("/bin/bash", shell, options, 60s);
  EXPECT_TRUE(run.status.exitedWith(3)) << run.status.describe();
  EXPECT_NE(std::string::npos, rec.log().find("Error writing output. Disk full ?\n"));
  const auto files = rec.files();
  const std::string& file = files.at("Alpha - One.mp3");
  EXPECT_EQ(64u * 1024u, file.size());
  EXPECT_TRUE(sameBytes(audio(8192, 8192 + file.size()), file));
}


// A metadata length byte of 128 or more announces 16 x L bytes like any other, and the
// connection lost inside a block is recovered into the same file.
TEST(SongFiles, LongBlocksAndALossInsideABlock) {
  const std::uint64_t m = 4096;
  StationProcess station({"--connections", "2", "--metaint", "4096", "--meta", "2 len 200 title Alpha - One",
                          "--title", "3", "Alpha - One", "--close-in-block", "4", "10", "--next",
                          "--metaint", "4096", "--title", "1", "Alpha - One", "--meta",
                          "2 len 255 title Beta - Two", "--script-end", "close"});
  Recorder rec({urlLine(station)});
  rec.start();
  ASSERT_TRUE(finish(station, rec).exitedWith(0));
  const auto files = rec.files();
  ASSERT_EQ(2u, files.size()) << rec.log();
  // Connection 1 sends 4 intervals of audio before it breaks off inside block 4;
  // connection 2 goes on from there and changes the song at its second boundary.
  EXPECT_TRUE(sameBytes(audio(m, 4 * m + 2 * m) + id3Tag("One", "Alpha", "Tunro Test Station"),
                        files.at("Alpha - One.mp3")));
  EXPECT_NE(std::string::npos, rec.log().find("Megaproblem here.\n"));
}

// SIGINT ends the run at once with status 0; the song being recorded is closed
// without a tag and holds the audio up to the stop.
TEST(SongFiles, InterruptEndsTheRunInOrder) {
  StationProcess station({"--metaint", "8000", "--rate", "128000", "--title", "1000", "Alpha - One"});
  Recorder rec({urlLine(station)});
  rec.start();
  ASSERT_TRUE(rec.waitForLog("New file opened"));
  std::this_thread::sleep_for(1500ms);
  ::kill(rec.process().pid(), SIGINT);
  const auto status = rec.waitForExit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exitedWith(0)) << status->describe();
  const auto files = rec.files();
  const std::string& file = files.at("Alpha - One.mp3");
  EXPECT_GE(file.size(), 8000u);
  EXPECT_TRUE(sameBytes(audio(8000, 8000 + file.size()), file));
  EXPECT_NE(std::string::npos, rec.log().find("Server connection closed.\n"));
}

// The save folder removed in mid-song is made again when the next song opens, and the
// recording goes on there (the removed song's audio went with its folder). The folder's
// lock is taken again with it, so a second recorder is still refused.
TEST(SongFiles, SaveFolderRemovedWhileRecordingIsMadeAgain) {
  const std::uint64_t m = 4096;
  StationProcess station({"--connections", "1", "--rate", "128000", "--metaint", "4096", "--title",
                          "8", "Alpha - One", "--title", "3", "Beta - Two", "--title", "8",
                          "Gamma - Three", "--script-end", "close"});
  Recorder rec({urlLine(station)});
  rec.start();
  ASSERT_TRUE(rec.waitForLog("New file opened: " + shownPath(rec.recDir() + "Alpha - One.mp3"))) << rec.log();
  std::filesystem::remove_all(rec.recDir());
  ASSERT_TRUE(rec.waitForLog("New file opened: " + shownPath(rec.recDir() + "Beta - Two.mp3"))) << rec.log();
  const std::string pid = testsupport::readFile(rec.recDir() + ".tunro.lock");
  if (windowsProgram())  // its Windows process id, which is not the one of Wine's process
    EXPECT_TRUE(std::regex_match(pid, std::regex("[1-9][0-9]*\n"))) << pid;
  else
    EXPECT_EQ(std::to_string(rec.process().pid()) + "\n", pid);
  Recorder second({});
  testsupport::writeFile(second.dir() + "/tunro.conf",
                         "savedirectory = \"" + rec.recDir() + "\"\n" + urlLine(station) + "\n");
  second.start();
  const auto refused = second.waitForExit(10s);
  ASSERT_TRUE(refused.has_value());
  EXPECT_TRUE(refused->exitedWith(1)) << refused->describe();
  ASSERT_TRUE(finish(station, rec).exitedWith(0));
  const auto files = rec.files();
  EXPECT_EQ(0u, files.count("Alpha - One.mp3"));
  ASSERT_EQ(1u, files.count("Beta - Two.mp3")) << rec.log();
  EXPECT_TRUE(sameBytes(audio(9 * m, 12 * m) + id3Tag("Two", "Beta", "Tunro Test Station"),
                        files.at("Beta - Two.mp3")));
  EXPECT_EQ(1u, files.count("Gamma - Three.mp3"));
  const std::string log = rec.log(), created = "Created " + shownPath(rec.recDir()) + "\n";
  EXPECT_NE(log.rfind(created), log.find(created)) << "made at start-up and again" << log;
}

// A write that finds no room (here a file-size limit, which fails the write as a full
// disk does) ends the recording with status 3, said on stderr as well as in the log;
// the file keeps what could be written.
TEST(SongFiles, AFullDiskEndsWithStatusThreeAndSaysSo) {
  StationProcess station({"--metaint", "4096", "--title", "1000", "Alpha - One"});
  Recorder rec({urlLine(station)});
  testsupport::ProcessOptions options;
  options.workDir = rec.dir();
  // An ignored SIGXFSZ stays ignored across exec: the write then fails with EFBIG.
  std::vector<std::string> shell = {"-c", "trap '' XFSZ; exec prlimit --fsize=12000 -- \"$@\"", "sh"};
  for (const std::string& word : programCommand({"-c", rec.dir() + "/tunro.conf"})) shell.push_back(word);
  testsupport::Process tunro("sh", shell, options);
  const auto status = tunro.waitFor(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exitedWith(3)) << status->describe();
  EXPECT_EQ("Error writing output. Disk full ?\n", tunro.stderrText());
  EXPECT_NE(std::string::npos, rec.log().find("Error writing output. Disk full ?\n"));
  const auto files = rec.files();
  ASSERT_EQ(1u, files.count("Alpha - One.mp3"));
  EXPECT_TRUE(sameBytes(audio(4096, 4096 + 12000), files.at("Alpha - One.mp3")));
}

// With cutonframes, the audio after a cut point is held until a frame header is found
// (at most 8 KiB), and a stop in that wait writes it only as the program ends: a write
// that finds no room then is a failed recording too (status 3, said on stderr), not a
// normal end. The stream says audio/aac, whose ADTS headers the station's MPEG audio
// never holds, so every cut waits for its whole bound. The file-size limit holds for
// every file the program writes: the log goes to /dev/null, the console stays quiet.
TEST(SongFiles, AFullDiskAtTheStopIsAFailure) {
  // 1000 bytes a second: Beta - Two's cut point at 8 s, its wait over at 16 s.
  StationProcess station({"--rate", "8000", "--content-type", "audio/aac", "--metaint", "4096", "--title", "1",
                          "Alpha - One", "--title", "1000", "Beta - Two"});
  Recorder rec({});
  testsupport::writeFile(rec.dir() + "/tunro.conf", "savedirectory = \"" + rec.recDir() +
                                                         "\"\nlogfile = \"/dev/null\"\nquietmode = 1\ncutonframes = 1\n" +
                                                         urlLine(station) + "\n");
  testsupport::ProcessOptions options;
  options.workDir = rec.dir();
  std::vector<std::string> shell = {"-c", "trap '' XFSZ; exec prlimit --fsize=5000 -- \"$@\"", "sh"};
  for (const std::string& word : programCommand({"-c", rec.dir() + "/tunro.conf"})) shell.push_back(word);
  testsupport::Process tunro("sh", shell, options);
  ASSERT_TRUE(waitForSize(rec.recDir() + "Beta - Two.aac", 0, 30s)) << tunro.stderrText();
  std::this_thread::sleep_for(6500ms);  // some 6500 bytes held: more than the limit
  askToStop(tunro);
  const auto status = tunro.waitFor(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exitedWith(3)) << status->describe();
  EXPECT_EQ("Error writing output. Disk full ?\n", tunro.stderrText());
  const auto files = rec.files();
  ASSERT_EQ(2u, files.size());
  EXPECT_TRUE(sameBytes(audio(4096, 8192), files.at("Alpha - One.aac")));
  EXPECT_TRUE(sameBytes(audio(8192, 8192 + 5000), files.at("Beta - Two.aac")));
}

// background = 1 detaches: the command returns 0 at once while the recording goes on.
// Windows has no fork: there the program says so and records in the foreground.
TEST(SongFiles, BackgroundDetaches) {
  StationProcess station({"--metaint", "8000", "--rate", "128000", "--title", "1000", "Alpha - One"});
  Recorder rec({urlLine(station), "background = 1", "timetostop = \"7s\""});
  rec.start();
  if (windowsProgram()) {
    const auto status = rec.waitForExit(60s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exitedWith(0));
    EXPECT_NE(std::string::npos, rec.process().stdoutText().find("Fork not available under WIN32.\n"));
    EXPECT_EQ(std::string::npos, rec.process().stdoutText().find("[0j ")) << "background is quiet";
    EXPECT_NE(std::string::npos, rec.log().find("TimeToStop reached. Stopping Tunro.\n")) << rec.log();
    EXPECT_EQ(1u, rec.files().count("Alpha - One.mp3"));
    return;
  }
  const auto status = rec.waitForExit(5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exitedWith(0));
  EXPECT_TRUE(rec.waitForLogFile("TimeToStop reached. Stopping Tunro.\n", 60s)) << rec.log();
  EXPECT_EQ(1u, rec.files().count("Alpha - One.mp3"));
}

}  // namespace
}  // namespace e2e
