// Ogg streams, end to end: chained Vorbis and Opus streams made by Debian's encoders from
// generated noise, served by the station and by a real Icecast, recorded in song and in
// interval mode. Every file is decoded, and the files are checked byte for byte against
// the stream.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <thread>

#include "tests/e2e/recorder.h"
#include "tests/support/icecast.h"
#include "tests/support/station_process.h"
#include "tests/support/time_helpers.h"

namespace e2e {
namespace {

using testsupport::ScratchDir;
using testsupport::StationProcess;

enum class Codec { Vorbis, Opus };

const char* encoderOf(Codec c) { return c == Codec::Vorbis ? "/usr/bin/oggenc" : "/usr/bin/opusenc"; }
const char* decoderOf(Codec c) { return c == Codec::Vorbis ? "/usr/bin/oggdec" : "/usr/bin/opusdec"; }

bool haveCodec(Codec c) { return ::access(encoderOf(c), X_OK) == 0 && ::access(decoderOf(c), X_OK) == 0; }

// `seconds` of 16-bit stereo noise at 44.1 kHz as a WAV file, the same for the same
// `seed`: noise, so that the encoders make pages of a few kilobytes.
std::string noiseWav(double seconds, std::uint32_t seed) {
  const auto frames = static_cast<std::uint32_t>(seconds * 44100);
  const auto le = [](std::uint32_t v, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out += static_cast<char>(v >> (8 * i));
    return out;
  };
  const std::uint32_t dataSize = frames * 4;
  std::string wav = "RIFF" + le(36 + dataSize, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(2, 2) + le(44100, 4) +
                    le(44100 * 4, 4) + le(4, 2) + le(16, 2) + "data" + le(dataSize, 4);
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::uint32_t i = 0; i < frames * 2; ++i) {
    x = x * 1664525u + 1013904223u;
    wav += le(static_cast<std::uint32_t>(static_cast<std::int16_t>((x >> 16) % 16000) - 8000), 2);
  }
  return wav;
}

// One logical stream made by the codec's encoder from noise, with the comment fields
// ARTIST and TITLE (left out when empty).
std::string encode(Codec codec, const ScratchDir& dir, const std::string& artist, const std::string& title,
                   double seconds, std::uint32_t seed) {
  const std::string wav = dir.file("in" + std::to_string(seed) + ".wav");
  const std::string out = dir.file("out" + std::to_string(seed) + ".ogg");
  testsupport::writeFile(wav, noiseWav(seconds, seed));
  std::vector<std::string> args;
  if (codec == Codec::Vorbis) {
    args = {"-Q", "-q", "0", "-s", std::to_string(seed), "-o", out};
    if (!artist.empty()) args.insert(args.end(), {"-a", artist});
    if (!title.empty()) args.insert(args.end(), {"-t", title});
    args.push_back(wav);
  } else {
    args = {"--quiet", "--bitrate", "48", "--serial", std::to_string(seed)};
    if (!artist.empty()) args.insert(args.end(), {"--artist", artist});
    if (!title.empty()) args.insert(args.end(), {"--title", title});
    args.insert(args.end(), {wav, out});
  }
  const auto run = testsupport::runProcess(encoderOf(codec), args);
  EXPECT_TRUE(run.status.exitedWith(0)) << run.err;
  return testsupport::readFile(out);
}

// Decodes the file with the codec's own decoder: it must open it and give audio.
::testing::AssertionResult decodes(Codec codec, const std::string& path) {
  ScratchDir dir("ogg-decode");
  const std::string wav = dir.file("out.wav");
  const auto run = codec == Codec::Vorbis
                       ? testsupport::runProcess(decoderOf(codec), {"-Q", "-o", wav, path})
                       : testsupport::runProcess(decoderOf(codec), {"--quiet", path, wav});
  if (!run.status.exitedWith(0))
    return ::testing::AssertionFailure() << path << ": " << run.status.describe() << " " << run.err;
  const std::size_t size = testsupport::readFile(wav).size();
  if (size <= 44) return ::testing::AssertionFailure() << path << ": no audio decoded";
  return ::testing::AssertionSuccess() << size;
}

// The pages of an Ogg stream, split by their headers (the tests' own reading).
std::vector<std::string> pagesOf(const std::string& stream) {
  std::vector<std::string> pages;
  for (std::size_t at = 0; at + 27 <= stream.size();) {
    const std::size_t segments = static_cast<unsigned char>(stream[at + 26]);
    std::size_t size = 27 + segments;
    for (std::size_t i = 0; i < segments; ++i) size += static_cast<unsigned char>(stream[at + 27 + i]);
    pages.push_back(stream.substr(at, size));
    at += size;
  }
  return pages;
}

// The header pages of a logical stream: its pages before the first one with a granule
// position (other than 0 and none).
std::string headerPages(const std::string& stream) {
  std::string headers;
  for (const std::string& page : pagesOf(stream)) {
    std::uint64_t granule = 0;
    for (int i = 7; i >= 0; --i) granule = granule << 8 | static_cast<unsigned char>(page[6 + static_cast<std::size_t>(i)]);
    if (granule != 0 && granule != ~std::uint64_t{0}) break;
    headers += page;
  }
  return headers;
}

std::string urlLine(const StationProcess& station) { return "url = \"" + station.url("/stream") + "\""; }

// The station serving `links` one after the other on one connection, then closing it.
std::vector<std::string> chainArgs(const ScratchDir& dir, const std::vector<std::string>& links,
                                   const std::string& type) {
  std::vector<std::string> args = {"--connections", "1", "--content-type", type};
  std::size_t total = 0;
  for (std::size_t i = 0; i < links.size(); ++i) {
    const std::string path = dir.file("link" + std::to_string(i) + ".ogg");
    testsupport::writeFile(path, links[i]);
    args.insert(args.end(), {"--audio-file", path});
    total += links[i].size();
  }
  args.insert(args.end(), {"--total", std::to_string(total)});
  return args;
}

// Song mode on chained streams: each logical stream is one file named after its comment
// header, holding exactly its pages, however the server's metadata goes: none, one title
// that never changes, or titles that change to the next song a little before it begins
// (the logical streams alone split the songs).
TEST(OggSongs, EachLogicalStreamIsOneSongFile) {
  struct Case {
    const char* what;
    Codec codec;
    const char* type;
    int metadata;  // 0: no metadata; 1: one title all along; 2: titles a block ahead
  };
  const Case cases[] = {
      {"vorbis without metadata", Codec::Vorbis, "audio/ogg", 0},
      {"opus with one title all along", Codec::Opus, "audio/opus", 1},
      {"vorbis with titles ahead of the streams", Codec::Vorbis, "application/ogg", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!haveCodec(c.codec)) GTEST_SKIP() << encoderOf(c.codec) << " or its decoder is not installed";
    ScratchDir dir("ogg-songs");
    const std::string a = encode(c.codec, dir, "Alpha", "One", 3, 1);
    const std::string b = encode(c.codec, dir, "Beta", "Two", 3, 2);
    const std::string t = encode(c.codec, dir, "", "Three", 2, 3);
    std::vector<std::string> args = chainArgs(dir, {a, b, t}, c.type);
    constexpr std::size_t kMetaint = 4096;
    if (c.metadata == 0) args.push_back("--no-metaint");
    if (c.metadata == 1) args.insert(args.end(), {"--metaint", "4096", "--title", "1", "Ondes - En direct"});
    if (c.metadata == 2) {
      // Each title from two blocks before its stream begins.
      const std::size_t toB = a.size() / kMetaint - 1, toT = (a.size() + b.size()) / kMetaint - 1;
      args.insert(args.end(), {"--metaint", "4096", "--title", std::to_string(toB - 1), "Alpha - One", "--title",
                               std::to_string(toT - toB), "Beta - Two", "--title", "1000", "Three"});
    }
    StationProcess station(args);
    Recorder rec({urlLine(station)});
    rec.start();
    ASSERT_TRUE(station.waitFor(60s).has_value()) << station.log();
    ASSERT_TRUE(rec.stop().exitedWith(0));

    const auto files = rec.files();
    ASSERT_EQ(3u, files.size()) << rec.log();
    ASSERT_EQ(1u, files.count("Alpha - One.ogg")) << rec.log();
    ASSERT_EQ(1u, files.count("Beta - Two.ogg")) << rec.log();
    ASSERT_EQ(1u, files.count("Three.ogg")) << rec.log();
    EXPECT_TRUE(sameBytes(a, files.at("Alpha - One.ogg")));
    EXPECT_TRUE(sameBytes(b, files.at("Beta - Two.ogg")));
    EXPECT_TRUE(sameBytes(t, files.at("Three.ogg")));
    for (const char* name : {"Alpha - One.ogg", "Beta - Two.ogg", "Three.ogg"})
      EXPECT_TRUE(decodes(c.codec, rec.recDir() + name));
  }
}

// Titles of the metadata on an Ogg stream only name a logical stream whose comment header
// has no title: the title that comes while its headers arrive. A block every 100 bytes
// falls inside many pages' capture patterns, the first pages of the streams among them;
// the streams still split exactly, and no file is left empty (nor stands in the way of a
// later song of its name).
TEST(OggSongs, TitlesOfTheMetadataOnlyNameStreamsWithoutOne) {
  if (!haveCodec(Codec::Vorbis)) GTEST_SKIP() << "vorbis-tools is not installed";
  ScratchDir dir("ogg-icy-names");
  const std::string a = encode(Codec::Vorbis, dir, "Alpha", "One", 2, 11);
  const std::string b = encode(Codec::Vorbis, dir, "", "", 2, 12);
  const std::string t = encode(Codec::Vorbis, dir, "", "", 2, 13);
  constexpr std::size_t kMetaint = 100;
  std::vector<std::string> args = chainArgs(dir, {a, b, t}, "application/ogg");
  // Each title from the first block after its stream's first byte.
  const std::size_t blocksA = a.size() / kMetaint, blocksB = (a.size() + b.size()) / kMetaint - blocksA;
  args.insert(args.end(), {"--metaint", std::to_string(kMetaint), "--title", std::to_string(blocksA),
                           "Ondes - Wrong", "--title", std::to_string(blocksB), "Beta - Two", "--title", "100000",
                           "Gamma - Three"});
  StationProcess station(args);
  Recorder rec({urlLine(station), "incomplete = 1"});
  rec.start();
  ASSERT_TRUE(station.waitFor(60s).has_value()) << station.log();
  ASSERT_TRUE(rec.stop().exitedWith(0));

  const auto files = rec.files();
  std::vector<std::string> names;
  for (const auto& [name, content] : files) names.push_back(name);
  ASSERT_EQ((std::vector<std::string>{"Alpha - One.ogg", "Beta - Two.ogg", "Gamma - Three.ogg"}), names)
      << rec.log();
  EXPECT_TRUE(sameBytes(a, files.at("Alpha - One.ogg")));
  EXPECT_TRUE(sameBytes(b, files.at("Beta - Two.ogg")));
  EXPECT_TRUE(sameBytes(t, files.at("Gamma - Three.ogg")));
  for (const std::string& name : names) EXPECT_TRUE(decodes(Codec::Vorbis, rec.recDir() + name));
}

// A connection that begins in the last page of a logical stream, its first title just
// before the next stream begins: the file that title opened for the song joined gets no
// audio (no page of the next stream goes into it), and is removed, so that no empty name
// stands in the way of a later song.
TEST(OggSongs, AFileThatNoAudioReachedIsRemoved) {
  if (!haveCodec(Codec::Vorbis)) GTEST_SKIP() << "vorbis-tools is not installed";
  ScratchDir dir("ogg-icy-empty");
  const std::string a = encode(Codec::Vorbis, dir, "Alpha", "One", 2, 14);
  const std::string b = encode(Codec::Vorbis, dir, "", "", 2, 15);
  std::vector<std::string> args = chainArgs(dir, {a, b}, "application/ogg");
  args.pop_back();
  args.pop_back();  // its --total: from 50 bytes before the end of a to the end of b
  args.insert(args.end(), {"--offset", std::to_string(a.size() - 50), "--bytes", std::to_string(b.size() + 50),
                           "--metaint", "50", "--title", "1", "Ondes - Joined", "--title", "100000", "Beta - Two"});
  StationProcess station(args);
  Recorder rec({urlLine(station)});
  rec.start();
  ASSERT_TRUE(station.waitFor(60s).has_value()) << station.log();
  ASSERT_TRUE(rec.waitForLog("Reconnecting to", 20s)) << rec.log();
  ASSERT_TRUE(rec.stop().exitedWith(0));

  const auto files = rec.files();
  ASSERT_EQ(1u, files.size()) << rec.log();
  EXPECT_TRUE(sameBytes(b, files.at("Beta - Two.ogg")));
  const std::string removed = "Removed " + shownPath(rec.recDir() + "Ondes - Joined.ogg") + ": no audio reached it.\n";
  EXPECT_NE(std::string::npos, rec.log().find(removed)) << rec.log();
}

// A song is whole when its logical stream came from its first page to its last: the
// first song of a run that begins with its first page, a song whose last page came just
// before the connection was lost, and one that a new connection sends again from its
// first page stay in the save directory with incomplete; the next stream's pages never
// go into the song before. A stream whose connection was lost in its first audio page
// is set apart, and the next connection's repeat of it goes on in its file.
TEST(OggSongs, WholeSongsStayInTheSaveDirectory) {
  if (!haveCodec(Codec::Vorbis)) GTEST_SKIP() << "vorbis-tools is not installed";
  ScratchDir dir("ogg-whole");
  const std::string a = encode(Codec::Vorbis, dir, "Alpha", "One", 2, 21);
  const std::string b = encode(Codec::Vorbis, dir, "Beta", "Two", 2, 22);
  const std::string t = encode(Codec::Vorbis, dir, "", "Three", 2, 23);
  const std::string headersB = headerPages(b);
  struct Case {
    const char* what;
    std::size_t lostAt;  // bytes of b that the first connection sends
    bool bWhole;
  };
  for (const Case& c : {Case{"lost in the first page of the next stream", 20, true},
                        Case{"lost in its first audio page", headersB.size() + 100, false}}) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"--connections", "2"};
    std::size_t i = 0;
    for (const std::string* link : {&a, &b, &t}) {
      const std::string path = dir.file("whole" + std::to_string(i++) + ".ogg");
      testsupport::writeFile(path, *link);
      args.insert(args.end(), {"--audio-file", path});
    }
    args.insert(args.end(), {"--content-type", "application/ogg", "--no-metaint", "--bytes",
                             std::to_string(a.size() + c.lostAt), "--next", "--content-type", "application/ogg",
                             "--no-metaint", "--offset", std::to_string(a.size()), "--bytes",
                             std::to_string(b.size() + t.size())});
    StationProcess station(args);
    Recorder rec({urlLine(station), "incomplete = 1"});
    rec.start();
    ASSERT_TRUE(station.waitFor(60s).has_value()) << station.log();
    ASSERT_TRUE(rec.waitForLog("Reconnecting to", 20s)) << rec.log();
    ASSERT_TRUE(rec.stop().exitedWith(0));

    const auto files = rec.files();
    ASSERT_EQ(3u, files.size()) << rec.log();
    ASSERT_EQ(1u, files.count("Alpha - One.ogg")) << rec.log();
    ASSERT_EQ(1u, files.count("Three.ogg")) << rec.log();
    EXPECT_TRUE(sameBytes(a, files.at("Alpha - One.ogg")));
    EXPECT_TRUE(sameBytes(t, files.at("Three.ogg")));
    EXPECT_TRUE(decodes(Codec::Vorbis, rec.recDir() + "Alpha - One.ogg"));
    if (c.bWhole) {
      ASSERT_EQ(1u, files.count("Beta - Two.ogg")) << rec.log();
      EXPECT_TRUE(sameBytes(b, files.at("Beta - Two.ogg")));
    } else {
      ASSERT_EQ(1u, files.count("incomplete/Beta - Two.ogg")) << rec.log();
      const std::string& lost = files.at("incomplete/Beta - Two.ogg");
      EXPECT_TRUE(sameBytes(b.substr(0, c.lostAt) + b, lost));
    }
  }
}

// A whole Ogg file on a web server, its connection lost inside the first page of its
// second logical stream: the rest asked for (206) goes on with that page, which still
// begins the second song; both songs are whole, each in its own file.
TEST(OggSongs, AWholeFileResumedInsideAFirstPageStillSplitsThere) {
  if (!haveCodec(Codec::Vorbis)) GTEST_SKIP() << "vorbis-tools is not installed";
  ScratchDir dir("ogg-file");
  const std::string a = encode(Codec::Vorbis, dir, "Alpha", "One", 2, 31);
  const std::string b = encode(Codec::Vorbis, dir, "Beta", "Two", 2, 32);
  std::vector<std::string> args = {"--connections", "2"};
  std::size_t i = 0;
  for (const std::string* link : {&a, &b}) {
    const std::string path = dir.file("file" + std::to_string(i++) + ".ogg");
    testsupport::writeFile(path, *link);
    args.insert(args.end(), {"--audio-file", path});
  }
  const std::string size = std::to_string(a.size() + b.size());
  args.insert(args.end(), {"--content-type", "application/ogg", "--file", size, "--ranges", "--bytes",
                           std::to_string(a.size() + 20), "--next", "--content-type", "application/ogg", "--file", size,
                           "--ranges"});
  StationProcess station(args);
  Recorder rec({"url = \"" + station.url("/songs.ogg") + "\"", "incomplete = 1"});
  rec.start();
  const auto status = rec.waitForExit(60s);
  ASSERT_TRUE(status.has_value()) << rec.log();
  EXPECT_TRUE(status->exitedWith(0)) << status->describe();

  const auto files = rec.files();
  ASSERT_EQ(2u, files.size()) << rec.log();
  ASSERT_EQ(1u, files.count("Alpha - One.ogg")) << rec.log();
  ASSERT_EQ(1u, files.count("Beta - Two.ogg")) << rec.log();
  EXPECT_TRUE(sameBytes(a, files.at("Alpha - One.ogg")));
  EXPECT_TRUE(sameBytes(b, files.at("Beta - Two.ogg")));
  for (const char* name : {"Alpha - One.ogg", "Beta - Two.ogg"}) EXPECT_TRUE(decodes(Codec::Vorbis, rec.recDir() + name));
  EXPECT_NE(std::string::npos, station.requests().find("Range: bytes=" + std::to_string(a.size() + 20) + "-\r\n"));
}

// Numbers, a skipped first song, a stream without comment fields and without metadata
// (named after the station and the time it began), and a page that fails its check: it
// stays in its song's file as it came, and cuts nothing. With incomplete, the songs are
// whole (each from its first page to its last, the last one before the station closes)
// and stay in the save directory.
TEST(OggSongs, SkipNumbersIncompleteBrokenPageAndNoTitle) {
  if (!haveCodec(Codec::Vorbis)) GTEST_SKIP() << "vorbis-tools is not installed";
  ScratchDir dir("ogg-rules");
  const std::string a = encode(Codec::Vorbis, dir, "Alpha", "One", 2, 4);
  std::string b = encode(Codec::Vorbis, dir, "Beta", "Two", 3, 5);
  const std::string n = encode(Codec::Vorbis, dir, "", "", 2, 6);
  b[b.size() / 2] ^= 0x55;  // inside an audio page
  std::vector<std::string> args = chainArgs(dir, {a, b, n}, "application/ogg");
  args.push_back("--no-metaint");
  StationProcess station(args);
  Recorder rec({urlLine(station), "skipsongs = 1", "usenumbers = 1", "incomplete = 1"});
  rec.start();
  ASSERT_TRUE(station.waitFor(60s).has_value()) << station.log();
  ASSERT_TRUE(rec.stop().exitedWith(0));

  const auto files = rec.files();
  ASSERT_EQ(2u, files.size()) << rec.log();
  EXPECT_TRUE(sameBytes(b, files.at("0001_Beta - Two.ogg")));
  std::string last;
  for (const auto& [name, content] : files)
    if (name.starts_with("0002_Tunro Test Station 20") && name.ends_with(".ogg")) last = name;
  ASSERT_FALSE(last.empty()) << rec.log();
  EXPECT_TRUE(sameBytes(n, files.at(last)));
  EXPECT_TRUE(decodes(Codec::Vorbis, rec.recDir() + "0001_Beta - Two.ogg"));
  EXPECT_TRUE(decodes(Codec::Vorbis, rec.recDir() + last));
  EXPECT_NE(std::string::npos, rec.log().find("Skipping song `Alpha - One' (left 0 songs to skip)\n"));
}

// Interval mode on an Ogg stream, its clock set to just before 15:00: the first file
// begins at the first page after the first boundary, the cut falls on the first page
// after 15:00, and each file begins with the stream's header pages (the ones sent at
// the start of the connection), so that both decode; without those, the files joined
// are the stream from the first file's page on. No file gets an ID3 tag.
TEST(OggIntervals, FilesBeginWithTheHeadersAndJoinToTheStream) {
  if (!testsupport::haveFakeTime()) GTEST_SKIP() << "libfaketime is not installed";
  if (!haveCodec(Codec::Vorbis)) GTEST_SKIP() << "vorbis-tools is not installed";
  ScratchDir dir("ogg-interval");
  const std::string link = encode(Codec::Vorbis, dir, "Alpha", "One", 16, 7);
  constexpr std::size_t kMetaint = 8000, kTotal = 14 * 8000;  // one boundary a second
  ASSERT_GT(link.size(), kTotal);
  std::vector<std::string> args = chainArgs(dir, {link}, "audio/ogg");
  args.pop_back();
  args.pop_back();  // its --total: the bytes of this connection instead
  args.insert(args.end(), {"--rate", "64000", "--metaint", std::to_string(kMetaint), "--bytes",
                           std::to_string(kTotal), "--title", "1", "Ondes - En direct"});
  StationProcess station(args);
  Recorder rec({urlLine(station), "mavomode = 1", "cuttype = \"h\"", "cutdelay = 1", "mavometa = 1", "id3v2 = 1"});
  rec.start({}, testsupport::clockAt("2026-12-22 14:59:50", "UTC"));
  ASSERT_TRUE(station.waitFor(60s).has_value()) << station.log();
  ASSERT_TRUE(rec.stop().exitedWith(0));

  const auto files = rec.files();
  ASSERT_EQ(2u, files.size()) << rec.log();
  const std::string headers = headerPages(link);
  const std::string& f14 = files.at("14.ogg");
  const std::string& f15 = files.at("15.ogg");
  ASSERT_TRUE(f14.starts_with(headers));
  ASSERT_TRUE(f15.starts_with(headers));
  std::size_t first = 0;  // the first page at or after the first boundary
  for (const std::string& page : pagesOf(link)) {
    if (first >= kMetaint) break;
    first += page.size();
  }
  EXPECT_TRUE(sameBytes(link.substr(first, kTotal - first), f14.substr(headers.size()) + f15.substr(headers.size())));
  EXPECT_TRUE(decodes(Codec::Vorbis, rec.recDir() + "14.ogg"));
  EXPECT_TRUE(decodes(Codec::Vorbis, rec.recDir() + "15.ogg"));
}

// A real Icecast: it sends an Ogg mount's header pages to every new listener and no
// metadata blocks, and a title set through its admin interface begins a new logical
// stream with the new comments. The song joined at the start, and each title set after
// it, get a file of their own, named after the comments, each of which decodes.
TEST(OggIcecast, TitleUpdatesBeginNewSongFiles) {
  if (!testsupport::IcecastServer::available()) GTEST_SKIP() << testsupport::kIcecastBinary << " is not installed";
  if (!haveCodec(Codec::Vorbis)) GTEST_SKIP() << "vorbis-tools is not installed";
  ScratchDir dir("ogg-icecast");
  const std::string link = encode(Codec::Vorbis, dir, "Alpha", "One", 60, 8);
  testsupport::IcecastServer icecast(120s);
  testsupport::IcecastSource source(icecast, "/radio.ogg",
                                    {.contentType = "application/ogg", .audio = link,
                                     .bytesPerSecond = static_cast<double>(link.size()) / 60});
  Recorder rec({"url = \"" + icecast.url("/radio.ogg") + "\""});
  rec.start();
  ASSERT_TRUE(rec.waitForLog("New file opened: " + shownPath(rec.recDir() + "Alpha - One.ogg") + "\n", 30s)) << rec.log();
  std::this_thread::sleep_for(2s);
  for (const auto& [artist, title] : {std::pair{"Beta", "Two"}, std::pair{"Gamma", "Three"}}) {
    ASSERT_TRUE(icecast.setArtistTitle("/radio.ogg", artist, title));
    const std::string name = std::string(artist) + " - " + title + ".ogg";
    ASSERT_TRUE(rec.waitForLog("New file opened: " + shownPath(rec.recDir() + name) + "\n", 30s)) << rec.log();
    std::this_thread::sleep_for(2s);
  }
  ASSERT_TRUE(rec.stop().exitedWith(0));
  EXPECT_TRUE(source.running());

  const auto files = rec.files();
  ASSERT_EQ(3u, files.size()) << rec.log();
  for (const char* name : {"Alpha - One.ogg", "Beta - Two.ogg", "Gamma - Three.ogg"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(1u, files.count(name));
    EXPECT_TRUE(files.at(name).starts_with("OggS"));
    EXPECT_TRUE(decodes(Codec::Vorbis, rec.recDir() + name));
  }
  EXPECT_NE(std::string::npos, rec.log().find("Using extension: ogg\n"));
}

}  // namespace
}  // namespace e2e
