#include "recording/output.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
