// Song mode against a real Icecast server: the program records a live mount whose title
// changes through Icecast's admin interface, and the song files are checked the way a
// user would take them: names, ID3v1 tags, the audio byte for byte, and a real decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <thread>

#include "tests/e2e/recorder.h"
#include "tests/support/icecast.h"

namespace e2e {
namespace {

using testsupport::IcecastServer;
using testsupport::IcecastSource;
using testsupport::kIcecastMetaint;

// Three titles set on a live Icecast mount, each held for a few metadata blocks, then
// SIGTERM. Every title gets a file of its own; the finished ones end with their tag,
// and together the three files hold one unbroken stretch of the source's audio.
TEST(IcecastSongs, LiveTitleChangesGiveOneTaggedFilePerSong) {
  if (!IcecastServer::available()) GTEST_SKIP() << testsupport::kIcecastBinary << " is not installed";
  const std::string station = "Ondes Icecast Test";
  IcecastServer icecast(120s);
  IcecastSource source(icecast, "/live", {.name = station});
  ASSERT_TRUE(icecast.setTitle("/live", "Alpha - One"));

  Recorder rec({"url = \"" + icecast.url("/live") + "\""});
  rec.start();
  struct Song {
    const char* streamTitle;
    const char* title;
    const char* artist;
  };
  const Song songs[] = {{"Alpha - One", "One", "Alpha"}, {"Beta - Two", "Two", "Beta"},
                        {"Gamma - Three", "Three", "Gamma"}};
  // Each song is held until its file has two blocks of audio, then the next title is set.
  for (std::size_t i = 0; i < std::size(songs); ++i) {
    SCOPED_TRACE(songs[i].streamTitle);
    if (i > 0) {
      ASSERT_TRUE(icecast.setTitle("/live", songs[i].streamTitle));
    }
    const std::string file = rec.recDir() + songs[i].streamTitle + ".mp3";
    ASSERT_TRUE(rec.waitForLog("New file opened: " + shownPath(file) + "\n", 30s)) << rec.log() << icecast.errorLog();
    ASSERT_TRUE(waitForSize(file, 2 * kIcecastMetaint, 20s)) << rec.log();
  }
  const auto status = rec.stop();
  EXPECT_TRUE(status.exitedWith(0)) << status.describe();
  EXPECT_TRUE(source.running());

  const auto files = rec.files();
  std::vector<std::string> names;
  for (const auto& [name, content] : files) names.push_back(name);
  ASSERT_EQ((std::vector<std::string>{"Alpha - One.mp3", "Beta - Two.mp3", "Gamma - Three.mp3"}), names)
      << rec.log();

  testsupport::ScratchDir scratch("icecast-songs");
  std::optional<std::uint64_t> expectedStart;  // where the previous song's audio ended
  for (std::size_t i = 0; i < std::size(songs); ++i) {
    const Song& song = songs[i];
    SCOPED_TRACE(song.streamTitle);
    const std::string name = std::string(song.streamTitle) + ".mp3";
    const std::string& content = files.at(name);
    const bool finished = i + 1 < std::size(songs);

    // A finished song ends with its tag (album: the icy-name Icecast sends); the last
    // one, closed at shutdown, has none.
    std::string audio = content;
    if (finished) {
      ASSERT_GT(content.size(), 128u);
      EXPECT_TRUE(sameBytes(id3Tag(song.title, song.artist, station), content.substr(content.size() - 128)));
      audio.resize(content.size() - 128);
      // A song changes only at a metadata boundary, so it holds whole blocks.
      EXPECT_EQ(0u, audio.size() % kIcecastMetaint) << audio.size();
    }
    const auto start = locateStationAudio(audio);
    ASSERT_TRUE(start.has_value()) << "not one stretch of the source's audio";
    EXPECT_TRUE(sameBytes(stationAudio(*start, audio.size()), audio));
    if (expectedStart) {
      EXPECT_EQ(*expectedStart, *start) << "audio lost or doubled between two songs";
    }
    expectedStart = *start + audio.size();

    // The audio alone decodes without a single complaint.
    const std::string audioPath = scratch.file(name);
    testsupport::writeFile(audioPath, audio);
    const Decoded plain = decode(audioPath);
    EXPECT_TRUE(plain.status.exitedWith(0)) << plain.status.describe() << "\n" << plain.err;
    EXPECT_TRUE(plain.complaints.empty()) << joined(plain.complaints);

    // The file as kept: mpg123 reads the tag. The tag stands right after the song's
    // last frame, which the song change cut short, and mpg123 says so with "Error
    // reading the stream" (a decoder reading up to the tag cannot complete it); that
    // line alone is expected, and only when the audio does not end on a frame boundary.
    if (finished) {
      const Decoded whole = decode(rec.recDir() + name);
      EXPECT_TRUE(whole.status.exitedWith(0)) << whole.status.describe() << "\n" << whole.err;
      for (const std::string& field : {std::string("Title:   ") + song.title,
                                      std::string("Artist:  ") + song.artist, "Album:   " + station})
        EXPECT_NE(std::string::npos, whole.err.find(field + "\n")) << field << "\n" << whole.err;
      std::vector<std::string> unexpected;
      const bool cutFrame = expectedStart.value() % kStationFrameSize != 0;
      for (const auto& line : whole.complaints)
        if (!(cutFrame && line.find("Error reading the stream") != std::string::npos)) unexpected.push_back(line);
      EXPECT_LE(whole.complaints.size(), 1u) << joined(whole.complaints);
      EXPECT_TRUE(unexpected.empty()) << joined(unexpected);
    }
  }
  EXPECT_NE(std::string::npos, rec.log().find("Using extension: mp3\n"));
}

}  // namespace
}  // namespace e2e
