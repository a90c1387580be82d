// Files users can read, end to end: titles in any charset give the names and tags a
// listener expects, ID3v2 tags that a real reader reads back, cuts between two audio
// frames, and songs that are not whole set apart in incomplete/.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/id3.h"
#include "tests/e2e/recorder.h"
#include "tests/support/icecast.h"
#include "tests/support/station_process.h"

namespace e2e {
namespace {

using testsupport::StationProcess;

const std::string kStation = "Tunro Test Station";
constexpr const char* kPython = "/usr/bin/python3";  // Debian's, which has python3-mutagen

std::string urlLine(const std::string& url) { return "url = \"" + url + "\""; }

testsupport::ExitStatus finish(StationProcess& station, Recorder& rec) {
  EXPECT_TRUE(station.waitFor(120s).has_value()) << station.log();
  return rec.stop();
}

// What the python3 `script`, which reads the tags of the file argv[1] with mutagen,
// prints of `path` (in UTF-8).
std::string withMutagen(const char* script, const std::string& path) {
  testsupport::ProcessOptions options;
  options.env = {"PYTHONIOENCODING=utf-8"};
  const auto run = testsupport::runProcess(kPython, {"-c", script, path}, options, 30s);
  EXPECT_TRUE(run.status.exitedWith(0)) << run.err;
  return run.out;
}

// The ID3v2 tag of `path` as python3-mutagen reads it: "version 2.4.0", then one
// "KEY=text" line per frame in the file's order (ID3v1 left out).
std::string readId3v2(const std::string& path) {
  return withMutagen(
      "import sys\n"
      "from mutagen.id3 import ID3\n"
      "t = ID3(sys.argv[1], load_v1=False, translate=False)\n"
      "print('version ' + '.'.join(map(str, t.version)))\n"
      "for f in t.values():\n"
      "    print(f.HashKey + '=' + str(f))\n",
      path);
}

// The 30-byte ID3v1 fields title, artist, album of a file's last 128 bytes, without
// their zero padding.
struct V1 {
  std::string title, artist, album;
  bool operator==(const V1&) const = default;
};
std::optional<V1> readId3v1(const std::string& content) {
  if (content.size() < 128 || content.compare(content.size() - 128, 3, "TAG") != 0) return std::nullopt;
  const auto field = [&](std::size_t at) {
    std::string f = content.substr(content.size() - 128 + at, 30);
    return f.substr(0, f.find('\0'));
  };
  return V1{field(3), field(33), field(63)};
}
std::ostream& operator<<(std::ostream& os, const V1& v) {
  return os << "{" << v.title << " | " << v.artist << " | " << v.album << "}";
}

// The ID3v1 tag of `path` (a file without an ID3v2 tag) as python3-mutagen reads it,
// which takes its fields for ISO-8859-1 as every reader does: "title | artist | album",
// in UTF-8.
std::string readId3v1WithMutagen(const std::string& path) {
  return withMutagen(
      "import sys\n"
      "from mutagen.id3 import ID3\n"
      "t = ID3(sys.argv[1])\n"
      "print(' | '.join(str(t[k]) if k in t else '' for k in ('TIT2', 'TPE1', 'TALB')))\n",
      path);
}

// `v` as mutagen shows it: each field read as ISO-8859-1.
std::string shownByReaders(const V1& v) {
  const auto utf8 = [](const std::string& latin1) {
    std::string out;
    for (const char c : latin1) {
      const auto u = static_cast<unsigned char>(c);
      if (u < 0x80) {
        out.push_back(c);
      } else {
        out.push_back(static_cast<char>(0xC0 | (u >> 6)));
        out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
      }
    }
    return out;
  };
  return utf8(v.title) + " | " + utf8(v.artist) + " | " + utf8(v.album) + "\n";
}

// Titles as stations send them: the program names the files and tags the songs with
// what a listener reads, and shows it the same way on the front-end line. ID3v1 holds
// ISO-8859-1 only: a character it lacks is a '?' there (the whole title is in the names,
// and in ID3v2 with id3v2 on), so that a reader never shows UTF-8 bytes as Latin-1.
TEST(ReadableTitles, NamesTagsAndStatusFromEveryKindOfTitle) {
  struct Case {
    const char* sent;      // the station's title text (script escapes)
    const char* file;      // the file name, without ".mp3"
    V1 tag;                // its ID3v1 fields
  };
  const Case cases[] = {
      {"Bj\\xF6rk - J\\xF3ga", "Björk - Jóga", {"J\xF3ga", "Bj\xF6rk", kStation}},   // Latin-1 in, Latin-1 tag
      {"\\x93Hits\\x94 \\x96 Best", "Hits” – Best", {"", "Hits? ? Best", kStation}},  // Windows-1252
      {"&#1050;&#1080;&#1085;&#1086; - &#x413;&#x440;&#x443;&#x43F;&#x43F;&#x430;", "Кино - Группа",
       {"??????", "????", kStation}},
      {"Tom &amp; Jerry - Rock;Roll", "Tom & Jerry - Rock;Roll", {"Rock;Roll", "Tom & Jerry", kStation}},
      {"\\xE2\\x99\\xAB Beyonc\\xC3\\xA9 - Halo \\xF0\\x9F\\x8E\\xB5", "Beyoncé - Halo 🎵",
       {"Halo ?", "Beyonc\xE9", kStation}},
      {"song\\xE2\\x80\\xAE" "3pm.exe - X\\x1B[2J", "song3pm.exe - X[2J", {"X[2J", "song3pm.exe", kStation}},
  };
  std::vector<std::string> args = {"--connections", "1", "--metaint", "2048",
                                   "--meta", "2 raw StreamUrl='http://x/';StreamTitle='Url - First';"};
  for (const Case& c : cases) args.insert(args.end(), {"--title", "2", c.sent});
  args.insert(args.end(), {"--title", "2", "Last - One", "--script-end", "close"});
  StationProcess station(args);
  Recorder rec({urlLine(station.url())});
  rec.start({"-g"});
  ASSERT_TRUE(finish(station, rec).exitedWith(0));

  const auto files = rec.files();
  ASSERT_EQ(std::size(cases) + 2, files.size()) << rec.log();
  // The StreamUrl before StreamTitle does not name the first file.
  EXPECT_EQ(V1({"First", "Url", kStation}), readId3v1(files.at("Url - First.mp3")));
  const std::string out = testsupport::readFile(rec.process().stdoutPath());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string name = std::string(c.file) + ".mp3";
    ASSERT_EQ(1u, files.count(name)) << rec.log();
    EXPECT_EQ(c.tag, readId3v1(files.at(name)));
    EXPECT_EQ(shownByReaders(c.tag), readId3v1WithMutagen(rec.recDir() + name));
    EXPECT_NE(std::string::npos, out.find("TUNROGUI:" + std::string(c.file) + ": :\n")) << out;
  }
}

// id3v2, cutonframes, incomplete and usenumbers together, metaint 8192 (not a multiple
// of the station's 384-byte frames). The song joined at start-up goes into incomplete/
// untagged; the whole song starts with its ID3v2 tag and ends with its ID3v1 tag; the
// one that loses its connection is moved into incomplete/. Each file's audio starts on
// a frame header and ends with a whole frame, decodes without a complaint, and the
// files joined are one unbroken stretch of the stream.
TEST(ReadableFiles, Id3v2CutsOnFramesAndIncompleteSongs) {
  const std::uint64_t m = 8192;
  StationProcess station({"--connections", "1", "--metaint", "8192", "--title", "3", "Alpha - One",
                          "--title", "3", "Beta - Two", "--title", "3", "Gamma - Three",
                          "--script-end", "close"});
  Recorder rec({urlLine(station.url()), "usenumbers = 1", "id3v2 = 1", "cutonframes = 1",
                "incomplete = 1"});
  rec.start();
  ASSERT_TRUE(finish(station, rec).exitedWith(0));

  const auto files = rec.files();
  std::vector<std::string> names;
  for (const auto& [name, content] : files) names.push_back(name);
  ASSERT_EQ((std::vector<std::string>{"0002_Beta - Two.mp3", "incomplete/0001_Alpha - One.mp3",
                                      "incomplete/0003_Gamma - Three.mp3"}),
            names)
      << rec.log();

  // The first frame headers at or after the song changes at m, 4m and 7m.
  const auto frameAfter = [](std::uint64_t at) { return (at + kStationFrameSize - 1) / kStationFrameSize * kStationFrameSize; };
  const std::uint64_t cut1 = frameAfter(m), cut2 = frameAfter(4 * m), cut3 = frameAfter(7 * m);

  const std::string& first = files.at("incomplete/0001_Alpha - One.mp3");
  EXPECT_TRUE(sameBytes(audio(cut1, cut2), first));  // no tag of either kind

  const std::string whole = rec.recDir() + "0002_Beta - Two.mp3";
  Id3v2Texts texts{"Two", "Beta", kStation, "2", "Beta - Two"};
  const std::vector<unsigned char> v2 = GetId3v2(texts);
  const std::string& second = files.at("0002_Beta - Two.mp3");
  EXPECT_TRUE(sameBytes(std::string(v2.begin(), v2.end()) + audio(cut2, cut3) + id3Tag("Two", "Beta", kStation, true),
                        second));
  EXPECT_EQ("version 2.4.0\nTIT2=Two\nTPE1=Beta\nTALB=" + kStation + "\nTRCK=2\nTXXX:StreamTitle=Beta - Two\n",
            readId3v2(whole));

  // The last song lost its connection: moved, and written on in its new place.
  const std::string& last = files.at("incomplete/0003_Gamma - Three.mp3");
  const std::vector<unsigned char> v2last = GetId3v2({"Three", "Gamma", kStation, "3", "Gamma - Three"});
  ASSERT_GT(last.size(), v2last.size());
  const std::string lastAudio = last.substr(v2last.size());
  EXPECT_TRUE(sameBytes(audio(cut3, cut3 + lastAudio.size()), lastAudio));
  EXPECT_GE(lastAudio.size(), 2 * m);
  EXPECT_NE(std::string::npos, rec.log().find("Moved " + shownPath(rec.recDir() + "0003_Gamma - Three.mp3") + " to " +
                                               shownPath(rec.recDir() + "incomplete/0003_Gamma - Three.mp3") + "\n"))
      << rec.log();

  // Every file decodes as it is kept (tags included) without a single complaint.
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const Decoded d = decode(rec.recDir() + name);
    EXPECT_TRUE(d.status.exitedWith(0)) << d.status.describe() << "\n" << d.err;
    EXPECT_TRUE(d.complaints.empty()) << joined(d.complaints);
  }
}

// cutonframes and a stop while the last frame is still arriving (the station closes
// inside a frame, and the program is stopped before it reconnects): the last file ends
// on its last whole frame, the log says how many bytes were left out, and the file
// decodes without a complaint. The same for ADTS frames (made by hand, checked by bytes).
TEST(ReadableFiles, TheLastFileAtAStopEndsOnItsLastWholeFrame) {
  const std::string adts = std::string("\xFF\xF1\x50\x80\x2E\x7F\xFC", 7) + std::string(364, '\x21');
  std::string adtsFile;
  for (int i = 0; i < 200; ++i) adtsFile += adts;
  struct Case {
    const char* what;
    const char* type;
    std::uint64_t frame;  // the length of every frame
  };
  for (const Case& c : {Case{"mpeg", "audio/mpeg", kStationFrameSize}, Case{"adts", "audio/aacp", 371}}) {
    SCOPED_TRACE(c.what);
    testsupport::ScratchDir dir("whole-frames");
    const std::uint64_t m = 8192, sent = 5 * m + 100;
    std::vector<std::string> args = {"--connections", "1", "--metaint", "8192", "--content-type", c.type,
                                     "--bytes", std::to_string(sent), "--title", "100", "Alpha - One"};
    if (c.frame != kStationFrameSize) {
      testsupport::writeFile(dir.file("a.aac"), adtsFile);
      args.insert(args.end(), {"--audio-file", dir.file("a.aac")});
    }
    StationProcess station(args);
    Recorder rec({urlLine(station.url()), "cutonframes = 1"});
    rec.start();
    ASSERT_TRUE(station.waitFor(60s).has_value()) << station.log();
    ASSERT_TRUE(rec.waitForLog("Reconnecting to", 20s)) << rec.log();
    ASSERT_TRUE(rec.stop().exitedWith(0));

    const std::uint64_t first = (m + c.frame - 1) / c.frame * c.frame, last = sent / c.frame * c.frame;
    const std::string name = std::string("Alpha - One.") + (c.frame == kStationFrameSize ? "mp3" : "aac");
    const std::string expected =
        c.frame == kStationFrameSize ? audio(first, last) : adtsFile.substr(first, last - first);
    EXPECT_TRUE(sameBytes(expected, rec.files().at(name)));
    EXPECT_NE(std::string::npos,
              rec.log().find("The last file ends on its last whole frame: " + std::to_string(sent - last) +
                             " bytes of an unfinished frame left out.\n"))
        << rec.log();
    if (c.frame == kStationFrameSize) {
      const Decoded d = decode(rec.recDir() + name);
      EXPECT_TRUE(d.status.exitedWith(0)) << d.status.describe() << "\n" << d.err;
      EXPECT_TRUE(d.complaints.empty()) << joined(d.complaints);
    }
  }
}

// incomplete with skipsongs 1 and a stop: the joined song is skipped, so the first file
// is a whole song, tagged in the save directory; the song playing at SIGTERM is moved
// into incomplete/ untagged, with all its audio.
TEST(ReadableFiles, SongStoppedMidwayGoesIntoIncomplete) {
  const std::uint64_t m = 4096;
  StationProcess station({"--connections", "1", "--rate", "400000", "--metaint", "4096", "--title", "2",
                          "Alpha - One", "--title", "2", "Beta - Two", "--title", "1000", "Gamma - Three"});
  Recorder rec({urlLine(station.url()), "incomplete = 1", "skipsongs = 1"});
  rec.start();
  const std::string gamma = rec.recDir() + "Gamma - Three.mp3";
  ASSERT_TRUE(rec.waitForLog("New file opened: " + shownPath(gamma) + "\n", 30s)) << rec.log();
  ASSERT_TRUE(waitForSize(gamma, 2 * m, 20s)) << rec.log();
  EXPECT_TRUE(rec.stop().exitedWith(0));

  const auto files = rec.files();
  std::vector<std::string> names;
  for (const auto& [name, content] : files) names.push_back(name);
  ASSERT_EQ((std::vector<std::string>{"Beta - Two.mp3", "incomplete/Gamma - Three.mp3"}), names) << rec.log();
  EXPECT_TRUE(sameBytes(audio(3 * m, 5 * m) + id3Tag("Two", "Beta", kStation), files.at("Beta - Two.mp3")));
  const std::string& last = files.at("incomplete/Gamma - Three.mp3");
  EXPECT_TRUE(sameBytes(audio(5 * m, 5 * m + last.size()), last));
  EXPECT_NE(std::string::npos, rec.log().find("Moved " + shownPath(gamma) + " to " + shownPath(rec.recDir() + "incomplete/Gamma - Three.mp3") + "\n"));
}

// id3v2 alone: the tag comes first, and the cuts stay at the metadata boundaries.
TEST(ReadableFiles, Id3v2AloneKeepsTheBoundaryCuts) {
  const std::uint64_t m = 8192;
  StationProcess station({"--connections", "1", "--metaint", "8192", "--title", "2", "Alpha - One",
                          "--title", "2", "Beta - Two", "--script-end", "close"});
  Recorder rec({urlLine(station.url()), "id3v2 = 1"});
  rec.start();
  ASSERT_TRUE(finish(station, rec).exitedWith(0));
  const auto files = rec.files();
  ASSERT_EQ(2u, files.size()) << rec.log();
  const std::vector<unsigned char> v2 = GetId3v2({"One", "Alpha", kStation, std::nullopt, "Alpha - One"});
  EXPECT_TRUE(sameBytes(std::string(v2.begin(), v2.end()) + audio(m, 3 * m) + id3Tag("One", "Alpha", kStation, true),
                        files.at("Alpha - One.mp3")));
}

// The station name goes into the tags cleaned of what no tag may show: no escape
// sequence, control character or bidirectional override of the server's icy-name
// reaches them.
TEST(ReadableFiles, StationNameIsCleanedInTheTags) {
  const std::uint64_t m = 8192;
  StationProcess station({"--connections", "1", "--metaint", "8192", "--name",
                          "Radio\x1B[2J \xE2\x80\xAEKlar\x01" "FM/2", "--title", "2", "Alpha - One",
                          "--title", "2", "Beta - Two", "--script-end", "close"});
  Recorder rec({urlLine(station.url()), "id3v2 = 1"});
  rec.start();
  ASSERT_TRUE(finish(station, rec).exitedWith(0));
  const auto files = rec.files();
  ASSERT_EQ(1u, files.count("Alpha - One.mp3")) << rec.log();
  // The '/' stays, as the station sent it.
  const std::string name = "Radio[2J KlarFM/2";
  const std::vector<unsigned char> v2 = GetId3v2({"One", "Alpha", name, std::nullopt, "Alpha - One"});
  EXPECT_TRUE(sameBytes(std::string(v2.begin(), v2.end()) + audio(m, 3 * m) + id3Tag("One", "Alpha", name, true),
                        files.at("Alpha - One.mp3")));
}

// A real Icecast on an MP3 mount, fed titles in UTF-8 as source clients send them
// (charset=UTF-8): it sends Latin-1 bytes for Björk and character references for
// Кино. The files bear the names the source gave, and the tags hold what a player shows.
TEST(ReadableTitles, IcecastLatin1AndCyrillicTitles) {
  if (!testsupport::IcecastServer::available()) {
    GTEST_SKIP() << testsupport::kIcecastBinary << " is not installed";
  }
  const std::string station = "Ondes Européennes";
  testsupport::IcecastServer icecast(120s);
  testsupport::IcecastSource source(icecast, "/live", {.name = station});
  ASSERT_TRUE(icecast.setTitle("/live", "Björk - Jóga", "UTF-8"));

  Recorder rec({urlLine(icecast.url("/live")), "id3v2 = 1"});
  rec.start();
  const char* titles[] = {"Björk - Jóga", "Кино - Группа крови", "Last - One"};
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
  // The station name came as UTF-8 in icy-name; ISO-8859-1 in the ID3v1 tag.
  EXPECT_EQ(V1({"J\xF3ga", "Bj\xF6rk", "Ondes Europ\xE9" "ennes"}), readId3v1(files.at("Björk - Jóga.mp3")));
  EXPECT_EQ(V1({"?????? ?????", "????", "Ondes Europ\xE9" "ennes"}),
            readId3v1(files.at("Кино - Группа крови.mp3")));
  EXPECT_EQ("version 2.4.0\nTIT2=Группа крови\nTPE1=Кино\nTALB=" + station +
                "\nTXXX:StreamTitle=Кино - Группа крови\n",
            readId3v2(rec.recDir() + "Кино - Группа крови.mp3"));
  EXPECT_EQ("version 2.4.0\nTIT2=Jóga\nTPE1=Björk\nTALB=" + station + "\nTXXX:StreamTitle=Björk - Jóga\n",
            readId3v2(rec.recDir() + "Björk - Jóga.mp3"));
}

}  // namespace
}  // namespace e2e
