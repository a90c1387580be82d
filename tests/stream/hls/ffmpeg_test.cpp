// The segment readers against what ffmpeg makes and extracts: ffmpeg's hls muxer writes
// TS (AAC and MP3), fMP4 and AES-128 segments from a generated tone, at test time, and
// the audio our readers give from the segments of each playlist must equal, byte for
// byte, what `ffmpeg -i PLAYLIST -c copy -f adts` (or -f mp3) extracts.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/platform_aes.h"
#include "stream/hls/live.h"
#include "stream/hls/m3u8.h"
#include "stream/hls/segment.h"
#include "tests/support/hls_fixtures.h"
#include "tests/support/subprocess.h"

namespace {

using namespace hls;
using testsupport::bytesOf;
using testsupport::CollectingVisitor;
using testsupport::readFile;
using testsupport::runProcess;
using testsupport::ScratchDir;

// Where the playlists seem to come from: their URIs resolve against it, and every URL
// under it is the file of that name in the scratch folder.
const std::string kOrigin = "http://127.0.0.1:8080/hls/";

bool haveFfmpeg() {
  try {
    return runProcess("ffmpeg", {"-hide_banner", "-version"}).status.exitedWith(0);
  } catch (const std::exception&) {
    return false;
  }
}

void ffmpeg(const ScratchDir& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"-hide_banner", "-v", "error", "-y"});
  testsupport::ProcessOptions options;
  options.workDir = dir.path();
  const auto r = runProcess("ffmpeg", args, options, std::chrono::seconds(120));
  ASSERT_TRUE(r.status.exitedWith(0)) << r.err;
}

// A tone of `seconds` through the encoder `codec` into an HLS playlist `name`.m3u8 of
// 2-second segments, with the muxer's `more` options.
void makeHls(const ScratchDir& dir, const std::string& name, const std::string& codec, double seconds,
             std::vector<std::string> more = {}) {
  std::vector<std::string> args{"-f", "lavfi", "-i", "sine=frequency=440:duration=" + std::to_string(seconds) +
                                                         ":sample_rate=44100",
                                "-c:a", codec, "-b:a", "96k", "-f", "hls", "-hls_time", "2", "-hls_playlist_type", "vod",
                                "-hls_segment_filename", name + "%d." + (codec == "aac" && !more.empty() &&
                                                                                 more[0] == "-hls_segment_type"
                                                                             ? "m4s"
                                                                             : "ts")};
  args.insert(args.end(), more.begin(), more.end());
  args.push_back(name + ".m3u8");
  ffmpeg(dir, args);
}

// What ffmpeg extracts from the playlist: the elementary stream, nothing added.
std::string extract(const ScratchDir& dir, const std::string& playlist, bool mp3) {
  std::vector<std::string> args{"-allowed_extensions", "ALL", "-i", playlist, "-c", "copy"};
  if (mp3) {
    args.insert(args.end(), {"-f", "mp3", "-id3v2_version", "0", "-write_xing", "0", "out.mp3"});
  } else {
    args.insert(args.end(), {"-f", "adts", "out.aac"});
  }
  ffmpeg(dir, args);
  return readFile(dir.file(mp3 ? "out.mp3" : "out.aac"));
}

// The file behind a URL of kOrigin.
std::string fetch(const ScratchDir& dir, const std::string& url) {
  EXPECT_EQ(kOrigin, url.substr(0, kOrigin.size())) << url;
  return readFile(dir.file(url.substr(kOrigin.size())));
}

// Reads the playlist as the recorder will: parsed, its segments taken by the reload
// machine, each key and init segment fetched once, each segment decrypted and read,
// in pieces of `piece` bytes.
std::string record(const ScratchDir& dir, const std::string& playlist, std::size_t piece = 1000) {
  std::string error;
  const auto parsed = parsePlaylist(readFile(dir.file(playlist)), kOrigin + playlist, error);
  EXPECT_TRUE(parsed) << error;
  if (!parsed) return {};
  EXPECT_FALSE(refusedKey(parsed->media));
  LiveReload live;
  const auto update = live.accept(parsed->media, Millis(0));
  EXPECT_TRUE(live.ended());
  EXPECT_EQ(parsed->media.segments.size(), update.fresh.size());
  SegmentReader reader;
  std::string mapUri;
  CollectingVisitor v;
  for (const Segment& s : update.fresh) {
    if (!s.mapUri.empty() && s.mapUri != mapUri) {
      mapUri = s.mapUri;
      const auto init = readInitSegment(bytesOf(fetch(dir, mapUri)), error);
      EXPECT_TRUE(init) << error;
      if (init) reader.setInit(*init);
    }
    std::string bytes = fetch(dir, s.uri);
    if (s.key.method == KeyMethod::Aes128) {
      const auto key = keyBytes(fetch(dir, s.key.uri));
      EXPECT_TRUE(key);
      auto aes = platform::AesDecryptor::aes128Cbc(*key, segmentIv(s), error);
      EXPECT_TRUE(aes) << error;
      if (!aes) return {};
      std::vector<unsigned char> plain;
      EXPECT_TRUE(aes->update(bytesOf(bytes), plain, error)) << error;
      EXPECT_TRUE(aes->finish(plain, error)) << error;
      bytes.assign(plain.begin(), plain.end());
    }
    for (std::size_t at = 0; at < bytes.size(); at += piece)
      EXPECT_TRUE(reader.feed(bytesOf(std::string_view(bytes).substr(at, piece)), v)) << reader.error();
    EXPECT_TRUE(reader.finish(v)) << reader.error();
  }
  return v.audio;
}

class HlsFfmpeg : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveFfmpeg()) GTEST_SKIP() << "no ffmpeg (scripts/deps --tests installs it)";
  }
  ScratchDir dir{"hls"};
};

TEST_F(HlsFfmpeg, TsAac) {
  makeHls(dir, "aac", "aac", 7);
  const std::string expected = extract(dir, "aac.m3u8", false);
  ASSERT_GT(expected.size(), 10000u);
  EXPECT_TRUE(expected == record(dir, "aac.m3u8")) << "differs from ffmpeg's extraction";
  EXPECT_TRUE(expected == record(dir, "aac.m3u8", 1)) << "differs when fed byte by byte";
}

TEST_F(HlsFfmpeg, TsMp3) {
  makeHls(dir, "mp3", "libmp3lame", 7);
  const std::string expected = extract(dir, "mp3.m3u8", true);
  ASSERT_GT(expected.size(), 10000u);
  EXPECT_TRUE(expected == record(dir, "mp3.m3u8")) << "differs from ffmpeg's extraction";
}

TEST_F(HlsFfmpeg, Fmp4Aac) {
  makeHls(dir, "fmp4", "aac", 7, {"-hls_segment_type", "fmp4", "-hls_fmp4_init_filename", "init.mp4"});
  const std::string expected = extract(dir, "fmp4.m3u8", false);
  ASSERT_GT(expected.size(), 10000u);
  EXPECT_TRUE(expected == record(dir, "fmp4.m3u8")) << "differs from ffmpeg's extraction";
}

TEST_F(HlsFfmpeg, Aes128WithTheKeysIv) {
  testsupport::writeFile(dir.file("key.bin"), "0123456789abcdef");
  testsupport::writeFile(dir.file("keyinfo"), "key.bin\n" + dir.file("key.bin") + "\n00112233445566778899aabbccddeeff\n");
  makeHls(dir, "aes", "aac", 7, {"-hls_key_info_file", "keyinfo"});
  ASSERT_NE(std::string::npos, readFile(dir.file("aes.m3u8")).find("METHOD=AES-128"));
  const std::string expected = extract(dir, "aes.m3u8", false);
  ASSERT_GT(expected.size(), 10000u);
  EXPECT_TRUE(expected == record(dir, "aes.m3u8")) << "differs from ffmpeg's extraction";
}

// ffmpeg's muxer always writes the IV it used: the segments of this playlist are
// encrypted by openssl with their media sequence numbers as IVs, and the playlist names
// none.
TEST_F(HlsFfmpeg, Aes128WithTheSequenceNumberAsIv) {
  makeHls(dir, "plain", "aac", 7);
  const std::string expected = extract(dir, "plain.m3u8", false);
  testsupport::writeFile(dir.file("seq.key"), "fedcba9876543210");
  std::string error;
  const auto plain = parsePlaylist(readFile(dir.file("plain.m3u8")), kOrigin + "plain.m3u8", error);
  ASSERT_TRUE(plain) << error;
  std::string playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:41\n"
                         "#EXT-X-KEY:METHOD=AES-128,URI=\"seq.key\"\n";
  std::uint64_t sequence = 41;
  for (const Segment& s : plain->media.segments) {
    char iv[33];
    std::snprintf(iv, sizeof iv, "%032llx", static_cast<unsigned long long>(sequence));
    const std::string name = "seq" + std::to_string(sequence++) + ".ts";
    const auto r = runProcess("openssl", {"enc", "-aes-128-cbc", "-K", "66656463626139383736353433323130", "-iv", iv,
                                          "-in", dir.file(s.uri.substr(kOrigin.size())), "-out", dir.file(name)});
    ASSERT_TRUE(r.status.exitedWith(0)) << r.err;
    playlist += "#EXTINF:2,\n" + name + "\n";
  }
  playlist += "#EXT-X-ENDLIST\n";
  testsupport::writeFile(dir.file("seq.m3u8"), playlist);
  EXPECT_TRUE(expected == record(dir, "seq.m3u8")) << "differs from the plain segments' audio";
  EXPECT_TRUE(expected == extract(dir, "seq.m3u8", false)) << "ffmpeg reads the IVs otherwise";
}

}  // namespace
