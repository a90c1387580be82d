#include "stream/icydemux.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "recording/capture.h"
#include "recording/titles.h"
#include "tests/support/log_capture.h"
#include "tests/support/string_source.h"
#include "tools/station_audio.h"

namespace {

using testsupport::StringSource;

constexpr std::int64_t kMetaint = 300;

// A metadata block on the wire: the length byte, then `text` padded with NUL bytes.
std::string wireBlock(int length, const std::string& text) {
  std::string block(1, static_cast<char>(length));
  std::string body = text;
  body.resize(16 * static_cast<std::size_t>(length), '\0');
  return block + body;
}

// What a stream gives: its audio, and for each block its title ("-" for the empty block,
// "?" for a block without one).
struct Demuxed {
  std::string audio;
  std::vector<std::string> blocks;
  int boundaries = 0;
};

void take(Demuxed& out, IcyDemuxer& demux, std::string_view input) {
  for (IcyDemuxer::Event e = demux.next(input); e.kind != IcyDemuxer::Kind::NeedMore; e = demux.next(input)) {
    switch (e.kind) {
      case IcyDemuxer::Kind::Audio: out.audio.append(e.bytes); break;
      case IcyDemuxer::Kind::Boundary: ++out.boundaries; break;
      case IcyDemuxer::Kind::Block: {
        std::string text;
        appendMetaRead(text, e.bytes);
        out.blocks.push_back(e.emptyBlock ? "-" : getTitle(text).value_or("?"));
        break;
      }
      case IcyDemuxer::Kind::NeedMore: break;
    }
  }
}

// Audio, blocks of length byte 0, 1, 200 and 255 between intervals, an empty block,
// then part of an interval.
struct Stream {
  std::string wire, audio;
  std::vector<std::string> titles;
};
Stream scriptedStream() {
  Stream s;
  const std::vector<std::pair<int, std::string>> blocks = {
      {1, "StreamTitle='A';"},  // exactly 16 bytes, no padding
      {0, ""},
      {200, "StreamTitle='Kaito Mori - \xE5\xA4\x9C';StreamUrl='http://x';"},
      {255, "StreamTitle='" + std::string(4000, 'z') + "';"},
      {2, "StreamUrl='x';"},
      {0, ""},
  };
  std::uint64_t offset = 0;
  for (const auto& [length, text] : blocks) {
    const std::string audio = stationAudio(offset, kMetaint);
    offset += kMetaint;
    s.wire += audio + wireBlock(length, text);
    s.audio += audio;
  }
  const std::string tail = stationAudio(offset, 123);
  s.wire += tail;
  s.audio += tail;
  s.titles = {"A", "-", "Kaito Mori - \xE5\xA4\x9C", std::string(4000, 'z'), "?", "-"};
  return s;
}

// Reads the whole source in reads that never go past a boundary: each at most maxRead(piece).
Demuxed demuxBounded(StringSource& source, std::size_t piece) {
  IcyDemuxer demux(kMetaint);
  Demuxed out;
  std::vector<char> buffer(piece);
  for (;;) {
    const std::size_t ask = demux.maxRead(piece);
    EXPECT_GE(ask, 1u);
    const ssize_t n = readWithin(source, buffer.data(), ask, std::chrono::seconds(1));
    if (n <= 0) break;
    take(out, demux, std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  return out;
}

// Reads the whole source in whatever pieces it gives, boundaries crossed or not.
Demuxed demuxUnbounded(StringSource& source) {
  IcyDemuxer demux(kMetaint);
  Demuxed out;
  char buffer[8192];
  for (ssize_t n; (n = readWithin(source, buffer, sizeof buffer, std::chrono::seconds(1))) > 0;)
    take(out, demux, std::string_view(buffer, static_cast<std::size_t>(n)));
  return out;
}

void expectSame(const Stream& s, const Demuxed& got) {
  EXPECT_EQ(s.audio.size(), got.audio.size());
  EXPECT_TRUE(s.audio == got.audio);
  EXPECT_EQ(s.titles, got.blocks);
  EXPECT_EQ(static_cast<int>(s.titles.size()), got.boundaries);
}

TEST(IcyDemuxer, SameAudioAndTitlesWhereverTheStreamIsCut) {
  testsupport::LogCapture log;  // the block without a title is reported
  const Stream s = scriptedStream();
  for (std::size_t cut = 0; cut <= s.wire.size(); ++cut) {
    SCOPED_TRACE(cut);
    StringSource bounded(s.wire, {cut});
    expectSame(s, demuxBounded(bounded, 512));
    StringSource unbounded(s.wire, {cut});
    expectSame(s, demuxUnbounded(unbounded));
    if (HasFailure()) return;
  }
  std::mt19937 random(9);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::size_t> cuts;
    const int count = std::uniform_int_distribution<int>(1, 60)(random);
    for (int i = 0; i < count; ++i)
      cuts.push_back(std::uniform_int_distribution<std::size_t>(0, s.wire.size())(random));
    StringSource bounded(s.wire, cuts);
    bounded.stutter();
    expectSame(s, demuxBounded(bounded, 1 + round % 700));
    StringSource unbounded(s.wire, cuts);
    expectSame(s, demuxUnbounded(unbounded));
    if (HasFailure()) return;
  }
}

// The next read never asks past the interval's audio or the block being read.
TEST(IcyDemuxer, MaxReadStopsAtEachBoundary) {
  IcyDemuxer demux(1000);
  EXPECT_EQ(512u, demux.maxRead(512));
  std::string audio(800, 'a');
  std::string_view in = audio;
  EXPECT_EQ(IcyDemuxer::Kind::Audio, demux.next(in).kind);
  EXPECT_EQ(200u, demux.maxRead(512));   // after 800 of 1000 bytes
  std::string rest = std::string(200, 'a') + wireBlock(2, "StreamTitle='x';");
  in = std::string_view(rest).substr(0, 200);
  EXPECT_EQ(IcyDemuxer::Kind::Audio, demux.next(in).kind);
  EXPECT_EQ(IcyDemuxer::Kind::Boundary, demux.next(in).kind);  // with nothing left to feed
  EXPECT_TRUE(demux.awaitsLength());
  EXPECT_EQ(1u, demux.maxRead(512));
  in = std::string_view(rest).substr(200, 11);
  EXPECT_EQ(IcyDemuxer::Kind::NeedMore, demux.next(in).kind);
  EXPECT_EQ(22u, demux.maxRead(512));    // 32 block bytes, 10 of them read
  in = std::string_view(rest).substr(211);
  const IcyDemuxer::Event block = demux.next(in);
  ASSERT_EQ(IcyDemuxer::Kind::Block, block.kind);
  EXPECT_EQ(32u, block.bytes.size());
  EXPECT_FALSE(demux.inBlock());
  EXPECT_EQ(512u, demux.maxRead(512));

  // Without metadata everything is audio and nothing is a boundary.
  IcyDemuxer plain(0);
  std::string bytes = wireBlock(1, "StreamTitle='x';") + std::string(5000, 'b');
  Demuxed out;
  take(out, plain, bytes);
  EXPECT_EQ(bytes, out.audio);
  EXPECT_EQ(0, out.boundaries);
  EXPECT_EQ(4096u, plain.maxRead(4096));
}

// readMeta over a source: the block, the empty block, and a loss as a return value.
TEST(ReadMeta, BlockEmptyBlockAndLoss) {
  testsupport::LogCapture log;
  const std::string block = wireBlock(2, "StreamTitle='Song';");
  struct Case { const char* what; std::string wire; std::vector<std::size_t> cuts; int failAt;
                std::optional<std::string> text; bool lost; const char* message; };
  const Case cases[] = {
    {"whole", block, {}, 0, "StreamTitle='Song';", false, ""},
    {"in pieces", block, {1, 5, 17, 30}, 0, "StreamTitle='Song';", false, ""},
    {"empty block", wireBlock(0, ""), {}, 0, std::nullopt, false, ""},
    {"no length byte", block, {}, 1, std::nullopt, true, "Error reading from server socket: read failed\n"},
    {"end at the length byte", "", {}, 0, std::nullopt, true,
     "Error reading from server socket: connection closed by the server\n"},
    {"end inside the block", block.substr(0, 20), {}, 0, std::nullopt, true, "Megaproblem here.\n"},
    {"failure inside the block", block, {4}, 2, std::nullopt, true, "Megaproblem here.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StringSource source(c.wire, c.cuts);
    if (c.failAt > 0) source.failAtRead(c.failAt);
    IcyDemuxer demux(10);
    std::string audio(10, 'a');
    std::string_view pending = audio;
    ASSERT_EQ(IcyDemuxer::Kind::Audio, demux.next(pending).kind);
    char buffer[64];
    const MetaBlock got = readMeta(source, demux, pending, buffer);
    EXPECT_EQ(c.lost, got.lost);
    EXPECT_EQ(c.text, got.text);
    EXPECT_NE(std::string::npos, log.text().find(c.message));
    if (!c.lost) {
      EXPECT_FALSE(demux.inBlock());
    }
  }
}

}  // namespace
