// The capture loop's pieces: the amount of audio writedelay lets gather before the loop
// wakes, and the split of one read at the metadata boundaries it holds.
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "recording/capture.h"
#include "support/namepattern.h"
#include "recording/titles.h"
#include "tests/support/string_source.h"
#include "tests/support/subprocess.h"
#include "tools/station_audio.h"

namespace {

using testsupport::StringSource;

TEST(WakeAmount, Table) {
  struct Case {
    int delayMs, bitrate, bytes;
  };
  const Case cases[] = {
      {0, 128, 1},                // writedelay 0: wake for anything
      {500, 128, 8000},           // half a second of 128 kbit/s
      {2000, 24, 6000},
      {1, 8, 1},                  // less than a byte: still one
      {500, 0, kWakeMost},        // no icy-br: the most
      {500, -3, kWakeMost},
      {2000, 320, kWakeMost},     // 80000 bytes: held at the most
      {2000, INT_MAX, kWakeMost}, // no overflow on an absurd icy-br
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.delayMs << " ms at " << c.bitrate << " kbit/s");
    EXPECT_EQ(c.bytes, wakeAmountFor(c.delayMs, c.bitrate));
  }
}

constexpr std::int64_t kMetaint = 300;

// A stream of intervals of kMetaint bytes of the station's audio, each followed by the
// block of one title ("" for the empty block; a title of 40 characters or more takes a
// block of 20 x 16 bytes), then part of an interval.
struct Wire {
  std::string bytes, audio;
};
Wire wireOf(const std::vector<std::string>& titles) {
  Wire w;
  std::uint64_t offset = 0;
  for (const std::string& title : titles) {
    const std::string audio = stationAudio(offset, kMetaint);
    offset += kMetaint;
    std::string text = title.empty() ? "" : "StreamTitle='" + title + "';";
    const std::size_t length = title.size() >= 40 ? 20 : (text.size() + 15) / 16;
    text.resize(16 * length, '\0');
    w.bytes += audio + std::string(1, static_cast<char>(length)) + text;
    w.audio += audio;
  }
  const std::string tail = stationAudio(offset, 123);
  w.bytes += tail;
  w.audio += tail;
  return w;
}

// The loop's boundary steps over a scripted source: the block read with readMeta, and a
// new file (0, 1, ...) at each change of title, cut on frames when `frames` is set. At
// each boundary it checks what is on disk: all the audio before a boundary that waits
// for its block or cuts, less than that before one that does neither (its audio goes
// out with what follows it, in one write); and a boundary whose block was in the read
// makes no read of its own.
class Steps : public BoundarySteps {
 public:
  Steps(StringSource& source, IcyDemuxer& demux, AudioOutput& out, const testsupport::ScratchDir& dir,
        std::optional<FrameKind> frames)
      : source_(source), demux_(demux), out_(out), dir_(dir), frames_(frames) {}

  std::uint64_t audio = 0;             // audio bytes split so far
  std::vector<std::string> titles;     // of each boundary, "-" for none
  std::vector<std::string> files;      // the paths of the files cut, in order

  bool cuts(std::string_view block) override {
    const std::optional<std::string> title =
        titleOfBlock(block.substr(1, 16u * static_cast<unsigned char>(block.front())));
    return title && *title != current_;
  }

  Next run(std::string_view& pending, bool whole) override {
    const int reads = source_.reads();
    const bool cut = whole && cuts(pending);
    if (out_.isOpen() && !frames_ && (!whole || cut)) {
      EXPECT_EQ(audio - opened_, onDisk()) << "audio before a wait or a cut is written";
    } else if (out_.isOpen() && !frames_) {
      EXPECT_LT(onDisk(), audio - opened_) << "audio before a boundary is gathered";
    }
    MetaBlock block = readMeta(source_, demux_, pending, buffer_);
    EXPECT_FALSE(block.lost);
    if (whole) {
      EXPECT_EQ(reads, source_.reads()) << "the block in the read needs no read";
    }
    const std::optional<std::string> title = block.text ? titleOfBlock(*block.text) : std::nullopt;
    titles.push_back(title.value_or("-"));
    if (title && *title != current_) {
      current_ = *title;
      if (files.empty()) opened_ = audio;
      files.push_back(dir_.file(std::to_string(files.size())));
      out_.cut({}, OutputFile::createTruncate(files.back()), frames_);
    }
    return Next::Go;
  }

 private:
  std::uint64_t onDisk() const {
    std::uint64_t size = 0;
    for (const std::string& f : files) size += std::filesystem::file_size(f);
    return size;
  }

  StringSource& source_;
  IcyDemuxer& demux_;
  AudioOutput& out_;
  const testsupport::ScratchDir& dir_;
  std::optional<FrameKind> frames_;
  std::string current_;
  std::uint64_t opened_ = 0;  // audio before the first file
  char buffer_[kRecvPiece];
};

// What a recording of `wire` read in the pieces `cuts` gives: the titles of its
// boundaries and the content of each file.
struct Split {
  std::vector<std::string> titles;
  std::vector<std::string> files;
};
Split splitAll(const Wire& wire, std::vector<std::size_t> cuts, const testsupport::ScratchDir& dir,
               std::optional<FrameKind> frames = std::nullopt) {
  StringSource source(wire.bytes, std::move(cuts));
  IcyDemuxer demux(kMetaint);
  AudioOutput out;
  Steps steps(source, demux, out, dir, frames);
  std::vector<char> buffer(kRecvPiece);
  for (ssize_t n; (n = readWithin(source, buffer.data(), buffer.size(), std::chrono::seconds(1))) > 0;)
    EXPECT_EQ(ReadEnd::Done, splitRead(demux, std::string_view(buffer.data(), static_cast<std::size_t>(n)), out,
                                       steps, steps.audio));
  EXPECT_TRUE(out.close());
  EXPECT_EQ(wire.audio.size(), steps.audio);
  Split split{steps.titles, {}};
  for (const std::string& f : steps.files) split.files.push_back(testsupport::readFile(f));
  return split;
}

// Wherever the reads are cut (every block cut at every offset, reads that hold several
// boundaries or the whole stream), the same titles and the same files: each song's
// audio from the boundary of its title on.
TEST(SplitRead, SameFilesWhereverTheReadsAreCut) {
  const testsupport::ScratchDir dir("split");
  const std::string longTitle = "Kaito Mori - " + std::string(60, 'x');
  const Wire wire = wireOf({"A - One", "A - One", "", "B - Two", longTitle, longTitle, "C - Three"});
  const std::vector<std::string> titles = {"A - One", "A - One", "-", "B - Two", longTitle, longTitle, "C - Three"};
  const std::string& a = wire.audio;
  const std::vector<std::string> files = {a.substr(300, 900), a.substr(1200, 300), a.substr(1500, 600),
                                          a.substr(2100)};
  for (std::size_t cut = 0; cut <= wire.bytes.size(); ++cut) {
    SCOPED_TRACE(cut);
    const Split got = splitAll(wire, {cut}, dir);
    EXPECT_EQ(titles, got.titles);
    EXPECT_TRUE(files == got.files);
    if (HasFailure()) return;
  }
  // A read of one byte at a time, and a title change at every boundary of one read.
  std::vector<std::size_t> everyByte(wire.bytes.size());
  for (std::size_t i = 0; i < everyByte.size(); ++i) everyByte[i] = i;
  EXPECT_TRUE(files == splitAll(wire, everyByte, dir).files);
  const Wire changing = wireOf({"A", "B", "C", "D"});
  const Split got = splitAll(changing, {}, dir);
  ASSERT_EQ(4u, got.files.size());
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(changing.audio.substr(300 * (i + 1), 300) == got.files[i]);
}

// A cut on frames whose frame header lies past the next boundary: the station's frames
// are 384 bytes long, so the song changed at 900 begins with the frame at 1152, and the
// header that confirms it (1536) lies two boundaries on, in the same read or not.
TEST(SplitRead, CutOnAFrameAcrossABoundary) {
  const testsupport::ScratchDir dir("split");
  const Wire wire = wireOf({"", "", "A - One", "", "", "", ""});
  const Wire two = wireOf({"A - One", "A - One", "B - Two", "B - Two", "B - Two", "B - Two", "B - Two"});
  for (std::size_t cut = 0; cut <= two.bytes.size(); cut += 7) {
    SCOPED_TRACE(cut);
    const Split got = splitAll(two, {cut}, dir, FrameKind::Mpeg);
    ASSERT_EQ(2u, got.files.size());
    EXPECT_TRUE(two.audio.substr(384, 1152 - 384) == got.files[0]);
    EXPECT_TRUE(two.audio.substr(1152) == got.files[1]);
    if (HasFailure()) return;
  }
  // The first file of a run starts on a frame too (here the one at 1152 after 900).
  const Split first = splitAll(wire, {}, dir, FrameKind::Mpeg);
  ASSERT_EQ(1u, first.files.size());
  EXPECT_TRUE(wire.audio.substr(1152) == first.files[0]);
}

// The numbers of earlier runs: the highest that the song files of the save folder hold,
// in incomplete/ and in the folders of a pattern too, as the pattern names them; other
// names, and folders named like files, do not count.
TEST(HighestSongNumber, FoundInTheSaveFolderItsIncompleteFolderAndPatternFolders) {
  const testsupport::ScratchDir dir("numbers");
  const std::string save = dir.path() + "/";
  const auto pattern = [](const char* text) {
    std::string error;
    return *parseNamePattern(text, error);
  };
  const NamePattern numbered = pattern("%N_%t"), perStation = pattern("%S/%N - %t"), plain = pattern("%t");
  EXPECT_EQ(0, highestSongNumber(save, {numbered, perStation}));  // an empty folder: from 1
  EXPECT_EQ(0, highestSongNumber(save + "missing/", {numbered}));
  std::filesystem::create_directories(save + "incomplete");
  std::filesystem::create_directories(save + "Radio");
  std::filesystem::create_directories(save + "0099_A folder.mp3");
  for (const char* name : {"0003_Alpha - One.mp3", "0005_Beta - Two (2).mp3", "0011 no underscore.mp3",
                           "9999_notes", "incomplete/0008_Gamma - Three.mp3.part", "Radio/0020 - Delta - Four.mp3",
                           "Radio/0090_Epsilon.mp3", "Radio/0050 - no extension"})
    testsupport::writeFile(save + name, "x");
  EXPECT_EQ(8, highestSongNumber(save, {numbered}));
  EXPECT_EQ(20, highestSongNumber(save, {perStation}));
  EXPECT_EQ(20, highestSongNumber(save, {plain, numbered, perStation}));
  EXPECT_EQ(0, highestSongNumber(save, {plain}));
  // incomplete/ holds the highest.
  std::filesystem::create_directories(save + "incomplete/Radio");
  testsupport::writeFile(save + "incomplete/Radio/0031 - Zeta.mp3", "x");
  EXPECT_EQ(31, highestSongNumber(save, {numbered, perStation}));
}

}  // namespace
