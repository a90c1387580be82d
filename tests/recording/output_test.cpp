#include "recording/output.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/ogg_pages.h"
#include "tests/support/station_levels.h"
#include "tests/support/subprocess.h"
#include "tools/station_audio.h"

namespace {

using testsupport::readFile;

// Writes the station's audio [from, to) into `out` in pieces of `piece` bytes.
void feed(AudioOutput& out, std::uint64_t from, std::uint64_t to, std::size_t piece) {
  for (std::uint64_t at = from; at < to; at += piece) {
    const std::string bytes = stationAudio(at, static_cast<std::size_t>(std::min<std::uint64_t>(piece, to - at)));
    ASSERT_TRUE(out.write(bytes.data(), bytes.size()));
  }
}

class Output : public ::testing::Test {
 protected:
  std::string path(const char* name) { return dir_.file(name); }
  OutputFile create(const char* name) { return OutputFile::createTruncate(path(name)); }
  static AudioOutput::Ending tagged(const std::string& tail) {
    AudioOutput::Ending ending;
    ending.tail.assign(tail.begin(), tail.end());
    return ending;
  }
  testsupport::ScratchDir dir_{"output"};
};

// A cut at offset 5000 of the station's audio, whose frames start every 384 bytes: on
// frames it falls at 5376 (frame 14), whatever the sizes of the pieces written.
TEST_F(Output, CutOnFramesFallsOnTheNextConfirmedHeader) {
  for (std::size_t piece : {1u, 7u, 100u, 512u, 4000u}) {
    SCOPED_TRACE(piece);
    AudioOutput out;
    out.cut({}, create("a"), std::nullopt);
    feed(out, 0, 5000, piece);
    out.cut(tagged("TAG"), create("b"), FrameKind::Mpeg);
    feed(out, 5000, 20000, piece);
    EXPECT_FALSE(out.cutPending());
    out.close();
    EXPECT_EQ(stationAudio(0, 5376) + "TAG", readFile(path("a")));
    EXPECT_EQ(stationAudio(5376, 20000 - 5376), readFile(path("b")));
  }
}

// endOnWholeFrames: the file that close() ends loses the bytes of its unfinished last
// frame, a file opened for appending too; the file before a cut keeps its audio.
TEST_F(Output, CloseEndsTheLastFileOnItsLastWholeFrame) {
  testsupport::writeFile(path("b"), "old");
  AudioOutput out;
  out.endOnWholeFrames(true);
  out.setStream(FrameKind::Mpeg, 128);
  out.cut({}, create("a"), std::nullopt);
  feed(out, 0, 1000, 512);
  out.cut({}, OutputFile::openAppend(path("b")), std::nullopt);
  feed(out, 1000, 384 * 20 + 77, 512);
  ASSERT_TRUE(out.close());
  EXPECT_EQ(77u, out.leftOut());
  EXPECT_EQ(stationAudio(0, 1000), readFile(path("a")));
  EXPECT_EQ("old" + stationAudio(1000, 384 * 20 - 1000), readFile(path("b")));
}

TEST_F(Output, PlainCutFallsAtTheCutPoint) {
  AudioOutput out;
  out.cut({}, create("a"), std::nullopt);
  feed(out, 0, 5000, 512);
  out.cut(tagged("TAG"), create("b"), std::nullopt);
  feed(out, 5000, 6000, 512);
  out.close();
  EXPECT_EQ(stationAudio(0, 5000) + "TAG", readFile(path("a")));
  EXPECT_EQ(stationAudio(5000, 1000), readFile(path("b")));
}

// Audio without frames: once the bound is passed the cut stays at the cut point, and
// the audio held meanwhile goes on into the next file.
TEST_F(Output, NoFrameWithinTheBoundCutsAtTheCutPoint) {
  AudioOutput out;
  out.cut({}, create("a"), std::nullopt);
  const std::string before(300, 'x'), after(kFrameCutBound + 100, 'y');
  ASSERT_TRUE(out.write(before.data(), before.size()));
  out.cut(tagged("TAG"), create("b"), FrameKind::Mpeg);
  ASSERT_TRUE(out.write(after.data(), kFrameCutBound));
  EXPECT_TRUE(out.cutPending());
  ASSERT_TRUE(out.write(after.data() + kFrameCutBound, 100));
  EXPECT_FALSE(out.cutPending());
  out.close();
  EXPECT_EQ(before + "TAG", readFile(path("a")));
  EXPECT_EQ(after, readFile(path("b")));
}

// A stop or the next cut while a cut waits: it is settled with the audio held so far,
// on a header confirmed in it, else at the cut point; no byte is lost or doubled.
TEST_F(Output, PendingCutIsSettledByCloseAndByTheNextCut) {
  {
    AudioOutput out;
    out.cut({}, create("a"), std::nullopt);
    feed(out, 0, 5000, 512);
    out.cut(tagged("TAG"), create("b"), FrameKind::Mpeg);
    feed(out, 5000, 5200, 512);
    EXPECT_TRUE(out.close());
    EXPECT_EQ(stationAudio(0, 5000) + "TAG", readFile(path("a")));
    EXPECT_EQ(stationAudio(5000, 200), readFile(path("b")));
  }
  {
    AudioOutput out;
    out.cut({}, create("a"), std::nullopt);
    feed(out, 0, 5000, 5000);
    out.cut(tagged("1"), create("b"), FrameKind::Mpeg);
    const std::string piece = stationAudio(5000, 5376 + 384 + 4 - 5000);
    ASSERT_TRUE(out.write(piece.data(), piece.size()));  // settles on 5376
    out.cut(tagged("2"), create("c"), FrameKind::Mpeg);   // at 5764, inside frame 15
    feed(out, 5764, 5800, 36);
    out.cut(tagged("3"), create("d"), FrameKind::Mpeg);   // settles cut 2 at its cut point
    feed(out, 5800, 9000, 3200);
    out.close();
    EXPECT_EQ(stationAudio(0, 5376) + "1", readFile(path("a")));
    EXPECT_EQ(stationAudio(5376, 5764 - 5376) + "2", readFile(path("b")));
    EXPECT_EQ(stationAudio(5764, 6144 - 5764) + "3", readFile(path("c")));
    EXPECT_EQ(stationAudio(6144, 9000 - 6144), readFile(path("d")));
  }
}

// What an ending does once its file is closed runs after the last audio and the tag are
// in the file, at a plain cut, at a cut settled on a frame, and at a stop that settles it.
TEST_F(Output, TheClosedActionSeesTheWholeFile) {
  enum class Settled { Plain, OnAFrame, ByClose };
  for (const Settled how : {Settled::Plain, Settled::OnAFrame, Settled::ByClose}) {
    SCOPED_TRACE(static_cast<int>(how));
    AudioOutput out;
    out.cut({}, create("a"), std::nullopt);
    feed(out, 0, 5000, 512);
    std::string seen;
    AudioOutput::Ending ending = tagged("TAG");
    ending.closed = [&] { seen += readFile(path("a")); };
    out.cut(std::move(ending), create("b"), how == Settled::Plain ? std::nullopt : std::optional(FrameKind::Mpeg));
    if (how == Settled::OnAFrame) feed(out, 5000, 6000, 512);
    if (how == Settled::ByClose) out.close();
    EXPECT_EQ(readFile(path("a")), seen);
    EXPECT_EQ("TAG", seen.substr(seen.size() - 3));
    out.close();
  }
}

// No file after the cut (its name existed): the file before it still gets its audio up
// to the frame and its tag; without a file before it, a new one starts on a frame.
TEST_F(Output, CutsFromAndToNoFile) {
  AudioOutput out;
  out.cut({}, create("a"), std::nullopt);
  feed(out, 0, 1000, 1000);
  out.cut(tagged("TAG"), OutputFile(), FrameKind::Mpeg);
  EXPECT_TRUE(out.isOpen());
  feed(out, 1000, 2000, 1000);
  EXPECT_FALSE(out.isOpen());
  out.cut({}, create("b"), FrameKind::Mpeg);
  feed(out, 2000, 4000, 1000);
  out.close();
  EXPECT_EQ(stationAudio(0, 1152) + "TAG", readFile(path("a")));
  EXPECT_EQ(stationAudio(2304, 4000 - 2304), readFile(path("b")));
}

// Tuned cuts. The station's audio is 16000 bytes a second by its frame headers, which
// count before the bitrate the stream announces (64 kbit/s here, 8000 bytes a second).

// A later cut: the finishing song keeps 480 ms (7680 bytes) of what follows, on the next
// frame with frames; an earlier one: the audio is held 480 ms behind the stream, so the
// file on disk is that far behind, and the cut falls 7680 bytes back.
TEST_F(Output, OffsetMovesTheCut) {
  struct Case {
    const char* what;
    int offsetMs;
    std::optional<FrameKind> frames;
    std::optional<FrameKind> streamFrames;
    std::size_t onDisk;  // of the first file before the cut, at 20000
    std::size_t cut;
  };
  const Case cases[] = {
      {"later", 480, std::nullopt, FrameKind::Mpeg, 20000, 27680},
      {"later, on frames", 480, FrameKind::Mpeg, FrameKind::Mpeg, 20000, 28032},
      {"earlier", -480, std::nullopt, FrameKind::Mpeg, 12320, 12320},
      {"earlier, on frames", -480, FrameKind::Mpeg, FrameKind::Mpeg, 12320, 12672},
      {"no frames: the bitrate", -480, std::nullopt, std::nullopt, 16160, 16160},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {1u, 100u, 512u, 4000u}) {
      SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(piece));
      AudioOutput out;
      out.setSplit({c.offsetMs, 0}, nullptr);
      out.setStream(c.streamFrames, 64);
      out.cut({}, create("a"), std::nullopt);  // from no file: at once
      feed(out, 0, 20000, piece);
      EXPECT_EQ(c.onDisk, readFile(path("a")).size());
      out.cut(tagged("TAG"), create("b"), c.frames);
      feed(out, 20000, 40000, piece);
      EXPECT_FALSE(out.cutPending());
      EXPECT_TRUE(out.close());
      EXPECT_EQ(stationAudio(0, c.cut) + "TAG", readFile(path("a")));
      EXPECT_EQ(stationAudio(c.cut, 40000 - c.cut), readFile(path("b")));
    }
  }
}

// The search holds the window (1 s, 16000 bytes) behind the stream and cuts in the
// middle of the quiet frames 120 to 125, at the start of frame 123, whichever side of
// the cut point they are; the decoder is asked once per cut.
TEST_F(Output, SilenceSearchCutsInTheQuietStretch) {
  for (const std::uint64_t cutPoint : {38400u, 52000u}) {
    SCOPED_TRACE(cutPoint);
    int calls = 0;
    AudioOutput out;
    out.setSplit({0, 1000}, testsupport::quietStationFrames(120, 125, &calls));
    out.setStream(FrameKind::Mpeg, 128);
    out.cut({}, create("a"), std::nullopt);
    feed(out, 0, cutPoint, 512);
    EXPECT_EQ(cutPoint - 16000, readFile(path("a")).size());
    out.cut(tagged("TAG"), create("b"), FrameKind::Mpeg);
    feed(out, cutPoint, 90000, 512);
    EXPECT_FALSE(out.cutPending());
    EXPECT_EQ(1, calls);
    EXPECT_TRUE(out.close());
    EXPECT_EQ(stationAudio(0, 47232) + "TAG", readFile(path("a")));
    EXPECT_EQ(stationAudio(47232, 90000 - 47232), readFile(path("b")));
  }
}

// Title changes closer together than the window: each waiting cut is decided, when the
// next one comes, with the audio held so far; the files still join into the stream, and
// every cut falls on a frame boundary.
TEST_F(Output, CutsCloserThanTheWindowAreDecidedAtTheNext) {
  AudioOutput out;
  out.setSplit({0, 1000}, testsupport::quietStationFrames(120, 125));
  out.setStream(FrameKind::Mpeg, 128);
  out.cut({}, create("0"), std::nullopt);
  feed(out, 0, 40000, 512);
  const char* names[] = {"1", "2", "3"};
  for (std::size_t i = 0; i < 3; ++i) {
    out.cut(tagged("TAG"), create(names[i]), FrameKind::Mpeg);
    feed(out, 40000 + 10000 * i, 50000 + 10000 * i, 512);
  }
  EXPECT_TRUE(out.close());
  std::string joined;
  std::size_t at = 0;
  for (const char* name : {"0", "1", "2"}) {
    SCOPED_TRACE(name);
    const std::string file = readFile(path(name));
    ASSERT_GE(file.size(), 3u);
    EXPECT_EQ("TAG", file.substr(file.size() - 3));
    at += file.size() - 3;
    EXPECT_EQ(0u, at % kStationFrameSize) << at;
    joined += file.substr(0, file.size() - 3);
  }
  EXPECT_EQ(47232u, readFile(path("0")).size() - 3);  // the quiet stretch, held when the next title came
  joined += readFile(path("3"));
  EXPECT_TRUE(joined == stationAudio(0, 70000));
}

// A decoder that measures nothing: the cut falls on the next frame, and from then on
// nothing is held for a window and the decoder is not asked again.
TEST_F(Output, NoLevelsCutsOnFramesAndStopsHolding) {
  int calls = 0;
  AudioOutput out;
  out.setSplit({0, 1000}, [&](std::span<const unsigned char>, std::size_t) {
    ++calls;
    return std::optional<std::vector<double>>();
  });
  out.setStream(FrameKind::Mpeg, 128);
  out.cut({}, create("a"), std::nullopt);
  feed(out, 0, 38500, 512);
  out.cut(tagged("1"), create("b"), FrameKind::Mpeg);
  feed(out, 38500, 80000, 512);
  EXPECT_EQ(80000u - 38784, readFile(path("b")).size());
  out.cut(tagged("2"), create("c"), FrameKind::Mpeg);
  feed(out, 80000, 90000, 512);
  EXPECT_TRUE(out.close());
  EXPECT_EQ(1, calls);
  EXPECT_EQ(stationAudio(0, 38784) + "1", readFile(path("a")));
  EXPECT_EQ(stationAudio(38784, 80256 - 38784) + "2", readFile(path("b")));
  EXPECT_EQ(stationAudio(80256, 90000 - 80256), readFile(path("c")));
}

// Held audio is written at a gap (a lost connection) and at close: a cut still waiting
// is settled with what is held, and nothing is lost or doubled.
TEST_F(Output, HeldAudioIsWrittenAtAGapAndAtClose) {
  {
    AudioOutput out;
    out.setSplit({480, 0}, nullptr);
    out.setStream(FrameKind::Mpeg, 128);
    out.cut({}, create("a"), std::nullopt);
    feed(out, 0, 5000, 512);
    out.cut(tagged("TAG"), create("b"), std::nullopt);
    feed(out, 5000, 6000, 512);
    EXPECT_TRUE(out.cutPending());
    out.writeHeld();
    EXPECT_FALSE(out.cutPending());
    feed(out, 6000, 7000, 512);
    EXPECT_TRUE(out.close());
    EXPECT_EQ(stationAudio(0, 6000) + "TAG", readFile(path("a")));
    EXPECT_EQ(stationAudio(6000, 1000), readFile(path("b")));
  }
  {
    AudioOutput out;
    out.setSplit({-2000, 0}, nullptr);
    out.setStream(FrameKind::Mpeg, 128);
    out.cut({}, create("a"), std::nullopt);
    feed(out, 0, 50000, 512);
    out.cut(tagged("TAG"), create("b"), std::nullopt);
    feed(out, 50000, 60000, 512);
    EXPECT_EQ(60000u - 32000 - 18000, readFile(path("b")).size());
    EXPECT_TRUE(out.close());
    EXPECT_EQ(stationAudio(0, 18000) + "TAG", readFile(path("a")));
    EXPECT_EQ(stationAudio(18000, 42000), readFile(path("b")));
  }
}

// The audio of a new connection is held until its first title says where it goes: on
// into the song playing, or, cut before it, into the next song, whose file then begins
// where the connection did; a tuned cut there is not moved, and one on frames falls on
// the first header after it. Closing, or another gap, writes it into the song playing.
TEST_F(Output, AudioHeldAfterAGapGoesWhereTheTitleSends) {
  struct Case {
    const char* what;
    bool cut;
    SplitTuning tuning;
    std::optional<FrameKind> frames;
    std::uint64_t at;  // where the second file begins
  };
  const Case cases[] = {
      {"the same song", false, {}, std::nullopt, 26000},
      {"another song", true, {}, std::nullopt, 20000},
      {"another song, on frames", true, {}, FrameKind::Mpeg, 20352},
      {"another song, a later cut", true, {480, 0}, std::nullopt, 20000},
      {"another song, a later cut on frames", true, {480, 0}, FrameKind::Mpeg, 20352},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {100u, 4000u}) {
      SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(piece));
      AudioOutput out;
      out.setSplit(c.tuning, nullptr);
      out.setStream(FrameKind::Mpeg, 64);
      out.cut({}, create("a"), std::nullopt);
      feed(out, 0, 20000, piece);
      out.holdAudio();
      EXPECT_TRUE(out.isOpen());
      feed(out, 20000, 24000, piece);
      EXPECT_EQ(20000u, readFile(path("a")).size());
      if (c.cut) out.cut(tagged("TAG"), create("b"), c.frames, true);
      out.releaseAudio();
      EXPECT_FALSE(out.holdingAudio());
      feed(out, 24000, 26000, piece);
      if (!c.cut) out.cut(tagged("TAG"), create("b"), std::nullopt);
      feed(out, 26000, 30000, piece);
      EXPECT_TRUE(out.close());
      EXPECT_EQ(stationAudio(0, c.at) + "TAG", readFile(path("a")));
      EXPECT_EQ(stationAudio(c.at, 30000 - c.at), readFile(path("b")));
    }
  }
  for (const bool gap : {false, true}) {
    SCOPED_TRACE(gap ? "another gap" : "the end");
    AudioOutput out;
    out.cut({}, create("a"), std::nullopt);
    feed(out, 0, 1000, 100);
    out.holdAudio();
    feed(out, 1000, 2000, 100);
    if (gap) out.writeHeld();
    EXPECT_TRUE(out.close());
    EXPECT_EQ(stationAudio(0, 2000), readFile(path("a")));
  }
}

}  // namespace

namespace {

using testsupport::OggLink;
using testsupport::oggLink;

// Writes `bytes` into `out` in pieces of `piece` bytes.
void feedBytes(AudioOutput& out, const std::string& bytes, std::size_t piece) {
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    const std::size_t n = std::min(piece, bytes.size() - at);
    ASSERT_TRUE(out.write(bytes.data() + at, n));
  }
}

// Pages from `from` to `to` (excluded) of a link.
std::string pages(const OggLink& link, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) out += link.pages[i];
  return out;
}

class OggOutput : public Output {};

// Compares bytes without printing them: the sizes and the first offset that differs.
::testing::AssertionResult same(const std::string& expected, const std::string& actual) {
  if (expected == actual) return ::testing::AssertionSuccess();
  std::size_t i = 0;
  while (i < expected.size() && i < actual.size() && expected[i] == actual[i]) ++i;
  return ::testing::AssertionFailure() << "expected " << expected.size() << " bytes, got " << actual.size()
                                       << ", first difference at " << i;
}

// A cut inside page 3 of a logical stream falls at page 4, which the new file begins with
// after the stream's two header pages; the files joined, but for those, are the stream.
// A cut that comes in the headers waits for the audio; one just before a new logical
// stream falls on its first page, without headers repeated before it; a page that failed
// its check is never cut on.
TEST_F(OggOutput, CutsFallOnPagesAndNewFilesBeginWithTheHeaders) {
  const OggLink a = oggLink(11, {"TITLE=One"}, 6);
  const OggLink b = oggLink(22, {"TITLE=Two"}, 3, 'k');
  OggLink broken = a;
  broken.pages[4][100] ^= 1;
  struct Case {
    const char* what;
    const OggLink* link;
    std::size_t cutAt;   // stream offset of the cut
    std::string first, second;
  };
  const std::size_t inPage3 = pages(a, 0, 3).size() + 10;
  const std::size_t inHeaders = a.pages[0].size() + 5;
  const Case cases[] = {
      {"in an audio page", &a, inPage3, pages(a, 0, 4), a.headers() + pages(a, 4, 8) + b.stream()},
      {"in the headers", &a, inHeaders, pages(a, 0, 2), a.headers() + pages(a, 2, 8) + b.stream()},
      {"just before a new stream", &a, a.stream().size(), a.stream(), b.stream()},
      {"before a broken page", &broken, inPage3, pages(broken, 0, 5), a.headers() + pages(a, 5, 8) + b.stream()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string stream = c.link->stream() + b.stream();
    for (std::size_t piece : {1u, 7u, 100u, 512u, 100000u}) {
      SCOPED_TRACE(piece);
      AudioOutput out;
      out.beginStream(true);
      out.cut({}, create("a"), std::nullopt);
      feedBytes(out, stream.substr(0, c.cutAt), piece);
      out.cut(tagged("TAG"), create("b"), std::nullopt);
      feedBytes(out, stream.substr(c.cutAt), piece);
      EXPECT_FALSE(out.cutPending());
      ASSERT_TRUE(out.close());
      EXPECT_TRUE(same(c.first + "TAG", readFile(path("a"))));
      EXPECT_TRUE(same(c.second, readFile(path("b"))));
    }
  }
}

// What is done once the file before a cut is closed (the existing = larger rule compares
// it then) is done once, after its last byte and its tag, however the cut falls: at the
// cut point, on a frame, held back by an offset, on an Ogg page, or at a new logical
// stream held until its comments.
TEST_F(OggOutput, TheFileBeforeACutIsToldOnceItIsClosed) {
  const OggLink a = oggLink(11, {"TITLE=One"}, 6);
  const OggLink b = oggLink(22, {"TITLE=Two"}, 3, 'k');
  const std::string ogg = a.stream() + b.stream();
  const std::string mp3 = stationAudio(0, 20000);
  struct Case {
    const char* what;
    bool ogg;
    bool hold;                       // song mode's holding of new logical streams
    int offsetMs;
    std::optional<FrameKind> frames;
    std::size_t cutAt;
  };
  const Case cases[] = {
      {"at the cut point", false, false, 0, std::nullopt, 5000},
      {"on a frame", false, false, 0, FrameKind::Mpeg, 5000},
      {"moved later", false, false, 200, FrameKind::Mpeg, 5000},
      {"on an Ogg page", true, false, 0, std::nullopt, pages(a, 0, 3).size() + 10},
      {"at a held logical stream", true, true, 0, std::nullopt, a.stream().size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string& stream = c.ogg ? ogg : mp3;
    AudioOutput out;
    out.holdBeginnings(c.hold);
    out.beginStream(c.ogg);
    if (c.offsetMs != 0) {
      out.setSplit({c.offsetMs, 0}, nullptr);
      out.setStream(c.frames, 128);
    }
    out.cut({}, create("a"), std::nullopt);
    feedBytes(out, stream.substr(0, c.cutAt), 512);
    if (c.hold) {
      ASSERT_NE(nullptr, out.beginning(true));
    }
    AudioOutput::Ending ending = tagged("TAG");
    int calls = 0;
    std::string closedFile;
    ending.closed = [&] {
      ++calls;
      closedFile = readFile(path("a"));
    };
    out.cut(std::move(ending), create("b"), c.frames);
    feedBytes(out, stream.substr(c.cutAt), 512);
    ASSERT_TRUE(out.close());
    EXPECT_EQ(1, calls);
    EXPECT_EQ(readFile(path("a")), closedFile);
    EXPECT_EQ("TAG", closedFile.substr(closedFile.size() - 3));
    EXPECT_TRUE(same(stream, closedFile.substr(0, closedFile.size() - 3) + readFile(path("b"))) ||
                c.ogg);  // an Ogg cut in a stream repeats its headers in the new file
  }
}

// Song mode: the audio of each new logical stream is held from its first page until its
// comment header has been read; the song's file then gets it from that page on, or the
// current file goes on with it.
TEST_F(OggOutput, NewLogicalStreamsAreHeldUntilTheirCommentHeader) {
  const OggLink a = oggLink(11, {"ARTIST=Alpha", "TITLE=One"}, 3);
  const OggLink b = oggLink(22, {"TITLE=Two"}, 2, 'k');
  const OggLink c = oggLink(33, {}, 2, 'p');
  for (std::size_t piece : {1u, 100u, 100000u}) {
    SCOPED_TRACE(piece);
    AudioOutput out;
    out.holdBeginnings(true);
    out.beginStream(true);
    feedBytes(out, pages(a, 0, 1), piece);
    EXPECT_TRUE(out.holding());
    EXPECT_EQ(nullptr, out.beginning());
    feedBytes(out, a.pages[1], piece);
    ASSERT_NE(nullptr, out.beginning());
    EXPECT_TRUE(out.beginning()->connectionStart);
    EXPECT_EQ("Alpha", out.beginning()->comments->artist.value_or("-"));
    EXPECT_EQ("One", out.beginning()->comments->title.value_or("-"));
    feedBytes(out, pages(a, 2, 3), piece);
    out.cut({}, create("a"), std::nullopt);
    EXPECT_FALSE(out.holding());
    feedBytes(out, pages(a, 3, 5) + b.headers(), piece);
    ASSERT_NE(nullptr, out.beginning());
    EXPECT_FALSE(out.beginning()->connectionStart);
    EXPECT_TRUE(out.songWhole());  // a's last page has come
    EXPECT_EQ("Two", out.beginning()->comments->title.value_or("-"));
    out.cut(tagged("END"), create("b"), std::nullopt);
    feedBytes(out, pages(b, 2, 4) + c.stream(), piece);
    // A comment header without the fields; it goes on in the same file.
    ASSERT_NE(nullptr, out.beginning());
    EXPECT_FALSE(out.beginning()->comments->title.has_value());
    out.release();
    ASSERT_TRUE(out.close());
    EXPECT_TRUE(same(a.stream() + "END", readFile(path("a"))));
    EXPECT_TRUE(same(b.stream() + c.stream(), readFile(path("b"))));
  }
}

// A new connection that begins with the headers of the logical stream playing goes on
// with it; one that begins with another logical stream is a new beginning; what the
// lost connection left of a page is written as audio.
TEST_F(OggOutput, ConnectionsThatRepeatTheHeadersGoOn) {
  const OggLink a = oggLink(11, {"TITLE=One"}, 4);
  const OggLink b = oggLink(22, {"TITLE=Two"}, 2, 'k');
  AudioOutput out;
  out.holdBeginnings(true);
  out.beginStream(true);
  feedBytes(out, pages(a, 0, 3), 512);
  ASSERT_NE(nullptr, out.beginning());
  out.cut({}, create("a"), std::nullopt);
  const std::string partial = a.pages[3].substr(0, 300);
  feedBytes(out, partial, 512);
  out.beginStream(true);
  feedBytes(out, a.headers() + a.pages[4], 512);
  EXPECT_FALSE(out.holding());
  out.beginStream(true);
  feedBytes(out, b.headers(), 512);
  ASSERT_NE(nullptr, out.beginning());
  EXPECT_TRUE(out.beginning()->connectionStart);
  EXPECT_TRUE(out.songLost());  // a lost its connection before its end
  out.cut({}, create("b"), std::nullopt);
  EXPECT_FALSE(out.songLost());
  feedBytes(out, b.pages[2], 512);
  ASSERT_TRUE(out.close());
  EXPECT_TRUE(same(pages(a, 0, 3) + partial + a.headers() + a.pages[4], readFile(path("a"))));
  EXPECT_TRUE(same(b.headers() + b.pages[2], readFile(path("b"))));
}

// Song mode: a song is whole when its file holds its logical stream from its first page
// to its last. A lost connection after its last page changes nothing; one before it, or
// pages that the server left out (headers, then audio from further on, as Icecast sends
// a new listener), make it lost; a page that failed its check is in the file as it came.
// A connection that begins with the stream that has ended, the same serial number again,
// is a new song: no page of it goes into the song before.
TEST_F(OggOutput, ASongIsWholeFromItsFirstPageToItsLast) {
  const OggLink a = oggLink(11, {"TITLE=One"}, 5);
  OggLink broken = a;
  broken.pages[4][100] ^= 1;
  struct Case {
    const char* what;
    std::string first, second;  // two connections; an empty second: one connection
    bool whole, lost;
  };
  const Case cases[] = {
      {"one connection", a.stream(), "", true, false},
      {"its last page, then a lost connection", a.stream(), a.stream(), true, false},
      {"a connection lost before its last page", pages(a, 0, 5), "", false, true},
      {"pages left out after the headers", a.headers() + pages(a, 4, 7), "", false, true},
      {"a page that failed its check", broken.stream(), "", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AudioOutput out;
    out.holdBeginnings(true);
    out.beginStream(true);
    feedBytes(out, c.first.substr(0, a.headers().size()), 100);
    ASSERT_NE(nullptr, out.beginning());
    out.cut({}, create("a"), std::nullopt);
    feedBytes(out, c.first.substr(a.headers().size()), 100);
    out.beginStream(true);
    EXPECT_EQ(c.whole, out.songWhole());
    EXPECT_EQ(c.lost, out.songLost());
    feedBytes(out, c.second, 100);
    if (!c.second.empty()) {
      ASSERT_NE(nullptr, out.beginning(true));
      out.cut({}, create("b"), std::nullopt);
    }
    ASSERT_TRUE(out.close());
    EXPECT_TRUE(same(c.first, readFile(path("a"))));
    if (!c.second.empty()) {
      EXPECT_TRUE(same(c.second, readFile(path("b"))));
    }
  }
  // Pages left out while the stream is still held: told before its song begins.
  AudioOutput out;
  out.holdBeginnings(true);
  out.beginStream(true);
  feedBytes(out, a.headers() + a.pages[5], 100);
  ASSERT_NE(nullptr, out.beginning());
  EXPECT_TRUE(out.beginning()->lost);
}

// Bytes that are no Ogg pages under an Ogg content type: cuts fall where they are asked
// for, as on any stream, and the stream is taken for something else after kOggProbe bytes.
TEST_F(OggOutput, BytesThatAreNoPagesAreCutAsAnyStream) {
  AudioOutput out;
  out.beginStream(true);
  out.cut({}, create("a"), std::nullopt);
  feed(out, 0, 5000, 512);
  out.cut(tagged("TAG"), create("b"), std::nullopt);
  EXPECT_FALSE(out.cutPending());
  feed(out, 5000, 5000 + kOggProbe, 512);
  EXPECT_TRUE(out.notOgg());
  // A lone capture pattern is kept until it is known to begin no page, and still goes to
  // the file before a cut that comes meanwhile.
  const std::string capture = "OggS";
  ASSERT_TRUE(out.write(capture.data(), capture.size()));
  out.cut({}, create("c"), std::nullopt);
  EXPECT_TRUE(out.cutPending());
  feed(out, 0, 100, 100);
  EXPECT_FALSE(out.cutPending());
  ASSERT_TRUE(out.close());
  EXPECT_TRUE(same(stationAudio(0, 5000) + "TAG", readFile(path("a"))));
  EXPECT_TRUE(same(stationAudio(5000, kOggProbe) + "OggS", readFile(path("b"))));
  EXPECT_TRUE(same(stationAudio(0, 100), readFile(path("c"))));
}

}  // namespace
