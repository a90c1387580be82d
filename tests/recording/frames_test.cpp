#include "recording/frames.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "tools/station_audio.h"

namespace {

std::vector<unsigned char> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

struct LengthCase {
  const char* what;
  std::vector<unsigned char> header;
  std::size_t length;  // 0: not a header
};
const LengthCase kMpegCases[] = {
    // what                                  header bytes                 frame length
    {"station: MPEG-1 III 128k 48 kHz",      {0xFF, 0xFB, 0x94, 0xC4},    384},
    {"MPEG-1 III 128k 44.1 kHz padded",      {0xFF, 0xFB, 0x92, 0x00},    418},
    {"MPEG-1 II 192k 48 kHz",                {0xFF, 0xFD, 0xA4, 0x00},    576},
    {"MPEG-1 I 384k 48 kHz",                 {0xFF, 0xFF, 0xC4, 0x00},    384},
    {"MPEG-2 III 64k 22.05 kHz",             {0xFF, 0xF3, 0x80, 0x00},    208},
    {"MPEG-2.5 III 8k 8 kHz",                {0xFF, 0xE3, 0x18, 0x00},    72},
    {"MPEG-1 III with CRC",                  {0xFF, 0xFA, 0x94, 0xC4},    384},
    {"free format",                          {0xFF, 0xFB, 0x04, 0xC4},    0},
    {"bitrate index 15",                     {0xFF, 0xFB, 0xF4, 0xC4},    0},
    {"reserved sample rate",                 {0xFF, 0xFB, 0x9C, 0xC4},    0},
    {"reserved version",                     {0xFF, 0xEB, 0x94, 0xC4},    0},
    {"reserved layer",                       {0xFF, 0xF9, 0x94, 0xC4},    0},
    {"reserved emphasis",                    {0xFF, 0xFB, 0x94, 0xC6},    0},
    {"no sync",                              {0xFF, 0x7B, 0x94, 0xC4},    0},
    {"too short",                            {0xFF, 0xFB, 0x94},          0},
};
// The 13-bit length spans bytes 3 to 5 and includes the header: 0x80, 0x2E, 0x7F give 0 + (0x2E <<
// 3) + (0x7F >> 5) = 368 + 3 = 371. In the row with 0x00, 0xBF it comes to 5, less than the 7
// header bytes.
const LengthCase kAdtsCases[] = {
    {"LC 44.1 kHz stereo, no CRC",           {0xFF, 0xF1, 0x50, 0x80, 0x2E, 0x7F, 0xFC}, 371},
    {"MPEG-2 id, with CRC",                  {0xFF, 0xF8, 0x50, 0x80, 0x2E, 0x7F, 0xFC}, 371},
    {"sample rate index 13",                 {0xFF, 0xF1, 0x74, 0x80, 0x2E, 0x7F, 0xFC}, 0},
    {"length below the header",              {0xFF, 0xF1, 0x50, 0x80, 0x00, 0xBF, 0xFC}, 0},
    {"layer bits set (an MPEG header)",      {0xFF, 0xF3, 0x50, 0x80, 0x2E, 0x7F, 0xFC}, 0},
    {"too short",                            {0xFF, 0xF1, 0x50, 0x80, 0x2E, 0x7F},       0},
};

TEST(FrameLength, Headers) {
  for (const auto& c : kMpegCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.length, frameLength(FrameKind::Mpeg, c.header));
  }
  for (const auto& c : kAdtsCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.length, frameLength(FrameKind::Adts, c.header));
  }
}

// Samples and rate by layer and version; none for what is no header.
TEST(FrameDuration, Headers) {
  struct Case {
    FrameKind kind;
    std::vector<unsigned char> header;
    std::uint32_t samples, rate;  // 0: none
  };
  // An ADTS frame holds 1024 samples per raw block, and the low two bits of the last header byte
  // store the block count minus one: 0xFE gives 2, hence 3 * 1024 = 3072.
  const Case cases[] = {
      {FrameKind::Mpeg, {0xFF, 0xFB, 0x94, 0xC4}, 1152, 48000},  // MPEG-1 III
      {FrameKind::Mpeg, {0xFF, 0xFD, 0xA4, 0x00}, 1152, 48000},  // MPEG-1 II
      {FrameKind::Mpeg, {0xFF, 0xFF, 0xC4, 0x00}, 384, 48000},   // MPEG-1 I
      {FrameKind::Mpeg, {0xFF, 0xF3, 0x80, 0x00}, 576, 22050},   // MPEG-2 III
      {FrameKind::Mpeg, {0xFF, 0xE3, 0x18, 0x00}, 576, 8000},    // MPEG-2.5 III
      {FrameKind::Mpeg, {0xFF, 0xFB, 0x04, 0xC4}, 0, 0},         // free format
      {FrameKind::Adts, {0xFF, 0xF1, 0x50, 0x80, 0x2E, 0x7F, 0xFC}, 1024, 44100},
      {FrameKind::Adts, {0xFF, 0xF1, 0x4C, 0x80, 0x2E, 0x7F, 0xFE}, 3072, 48000},  // 3 raw blocks
      {FrameKind::Adts, {0xFF, 0xF1, 0x74, 0x80, 0x2E, 0x7F, 0xFC}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.samples << " " << c.rate);
    const auto d = frameDuration(c.kind, c.header);
    // A mismatch ends the test here, so the block below is skipped only for rows that expect no
    // duration.
    ASSERT_EQ(c.samples != 0, d.has_value());
    if (d) {
      EXPECT_EQ(c.samples, d->samples);
      EXPECT_EQ(c.rate, d->rate);
    }
  }
}

// The station's audio from offset 100: its first frame header is at 284.
TEST(FindFrameStart, WaitsForTheNextHeaderThenFindsTheFirstFrame) {
  const std::vector<unsigned char> audio = bytesOf(stationAudio(100, 2000));
  // Shows the search only the first n bytes, as if the rest had not arrived yet; n must not exceed
  // the size of audio.
  const auto search = [&](std::size_t n, bool final = false) {
    return findFrameStart(FrameKind::Mpeg, std::span(audio).first(n), 8192, final);
  };
  EXPECT_EQ(FrameSearch::NeedMore, search(0).result);
  EXPECT_EQ(FrameSearch::NeedMore, search(284 + 4).result);            // header seen, not confirmed
  EXPECT_EQ(FrameSearch::NeedMore, search(284 + 384 + 3).result);      // next header incomplete
  EXPECT_EQ(FrameSearch::Found, search(284 + 384 + 4).result);
  EXPECT_EQ(284u, search(284 + 384 + 4).offset);
  EXPECT_EQ(284u, search(2000).offset);
  // With nothing more to come an unconfirmed header is not taken.
  EXPECT_EQ(FrameSearch::NotFound, search(284 + 100, true).result);
  EXPECT_EQ(FrameSearch::Found, search(284 + 384 + 4, true).result);
  // A cut point on a frame start is its own answer.
  const std::vector<unsigned char> aligned = bytesOf(stationAudio(384 * 5, 800));
  EXPECT_EQ(0u, findFrameStart(FrameKind::Mpeg, aligned, 8192).offset);
}

TEST(FindFrameStart, PassesOverAFalseSync) {
  // A header-like word in the data whose "next header" is not there, then real frames.
  std::string data(30, '\x11');
  // The false header at 10 announces 384 bytes, so its successor would be at 394. The real frames
  // start at 30 and 414, which leaves 394 inside a frame.
  data.replace(10, 4, "\xFF\xFB\x94\xC4");
  data += stationAudio(0, 1200);
  const std::vector<unsigned char> audio = bytesOf(data);
  const FrameSearch found = findFrameStart(FrameKind::Mpeg, audio, 8192);
  EXPECT_EQ(FrameSearch::Found, found.result);
  EXPECT_EQ(30u, found.offset);
}

TEST(FindFrameStart, GivesUpAtTheBound) {
  // The last candidate below the bound, at 8191, needs its four header bytes.
  const std::vector<unsigned char> silence(8191 + 3, 0);
  EXPECT_EQ(FrameSearch::NeedMore, findFrameStart(FrameKind::Mpeg, silence, 8192).result);
  const std::vector<unsigned char> more(8191 + 4, 0);
  EXPECT_EQ(FrameSearch::NotFound, findFrameStart(FrameKind::Mpeg, more, 8192).result);
  // A header beyond the bound does not count.
  const std::vector<unsigned char> audio = bytesOf(stationAudio(100, 2000));
  // The bound is exclusive: 284 admits offsets up to 283, and 285 is the smallest bound that
  // reaches the header.
  EXPECT_EQ(FrameSearch::NotFound, findFrameStart(FrameKind::Mpeg, audio, 284).result);
  EXPECT_EQ(FrameSearch::Found, findFrameStart(FrameKind::Mpeg, audio, 285).result);
}

TEST(FindFrameStart, AdtsFrames) {
  const std::vector<unsigned char> header = {0xFF, 0xF1, 0x50, 0x80, 0x2E, 0x7F, 0xFC};
  std::vector<unsigned char> audio(50, 0x21);
  for (int k = 0; k < 3; ++k) {
    audio.insert(audio.end(), header.begin(), header.end());
    // The length in the header counts its own 7 bytes, so 364 bytes of filler complete each frame
    // and put the next header 371 bytes on.
    audio.insert(audio.end(), 371 - header.size(), static_cast<unsigned char>(k));
  }
  const FrameSearch found = findFrameStart(FrameKind::Adts, audio, 8192);
  EXPECT_EQ(FrameSearch::Found, found.result);
  EXPECT_EQ(50u, found.offset);
  // The same bytes hold no MPEG frame: in 0xFF 0xF1 the layer bits are 00, which MPEG audio
  // reserves.
  EXPECT_EQ(FrameSearch::NotFound, findFrameStart(FrameKind::Mpeg, audio, 1000, true).result);
}

// The bytes of the frame that did not arrive whole at the end of a file: the frames are
// followed from the first confirmed header, across bytes that are no frame (a gap),
// and nothing is taken off when they cannot be followed to the end.
TEST(UnfinishedFrameBytes, Table) {
  struct Case {
    const char* what;
    std::string tail;
    std::size_t unfinished;
  };
  const std::string adts = std::string("\xFF\xF1\x50\x80\x2E\x7F\xFC", 7) + std::string(364, '\x21');  // 371 bytes
  const Case cases[] = {
      {"ends on a whole frame", stationAudio(100, 384 * 10 - 100), 0},
      {"inside its last frame", stationAudio(100, 384 * 10 + 50 - 100), 50},
      {"a header begun at the end", stationAudio(0, 384 * 6 + 2), 2},
      {"a gap, then frames cut short", stationAudio(0, 384 * 4 + 100) + stationAudio(384 * 9 + 7, 384 * 3 - 7 + 200), 200},
      {"a frame cut by a gap, then the start of one", stationAudio(0, 384 * 4 + 100) + stationAudio(384 * 9, 200), 300},
      {"bytes that are no frame at the end", stationAudio(0, 384 * 4) + std::string(500, '\x21'), 0},
      {"no frame at all", std::string(3000, '\x21'), 0},
      {"ADTS, inside the third frame", adts + adts + adts.substr(0, 300), 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const FrameKind kind = std::string_view(c.what).starts_with("ADTS") ? FrameKind::Adts : FrameKind::Mpeg;
    EXPECT_EQ(c.unfinished, unfinishedFrameBytes(kind, bytesOf(c.tail)));
  }
}

}  // namespace
