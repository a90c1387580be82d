/*
 * Feeds content types to streamFormat and checks the file format, tag and frame choices it
 * returns, then how its second argument decides titlesInBand.
 */
#include "recording/streamformat.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// What each content type gives: extension, tag, frames, and whether it is a known type.
TEST(StreamFormat, Table) {
  // kNone has no initializer, so it is an empty optional: no frame kind is expected.
  constexpr std::optional<FrameKind> kMpeg = FrameKind::Mpeg, kAdts = FrameKind::Adts, kNone;
  struct Case { const char* type; const char* extension; bool tag; std::optional<FrameKind> frames; bool known; };
  // Case and parameters must not matter, as in "Audio/MPEG; charset=x", yet "audio/mpegurl" must
  // not pass as audio/mpeg. Unknown types still get the mp3 extension, but neither tag nor frames.
  const Case cases[] = {
    {"audio/mpeg", "mp3", true, kMpeg, true},        {"audio/mp3", "mp3", true, kMpeg, true},
    {"audio/mpeg3", "mp3", true, kMpeg, true},       {"Audio/MPEG; charset=x", "mp3", true, kMpeg, true},
    {"audio/aac", "aac", false, kAdts, true},        {"audio/aacp", "aac", false, kAdts, true},
    {"audio/x-aac", "aac", false, kAdts, true},      {"application/ogg", "ogg", false, kNone, true},
    {"audio/ogg", "ogg", false, kNone, true},        {"audio/opus", "ogg", false, kNone, true},
    {"audio/vorbis", "ogg", false, kNone, true},     {"audio/flac", "flac", false, kNone, true},
    {"audio/mpegurl", "mp3", false, kNone, false},   {"text/html", "mp3", false, kNone, false},
    {"", "mp3", false, kNone, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const StreamFormat f = streamFormat(c.type, 8192);
    EXPECT_EQ(c.extension, f.extension);
    EXPECT_EQ(c.tag, f.id3Tag);
    EXPECT_EQ(c.frames, f.frames);
    EXPECT_EQ(c.known, f.knownType);
    EXPECT_EQ(std::string(c.extension) == "ogg", f.ogg);
    EXPECT_TRUE(f.titlesInBand);
  }
  // Zero turns in-band titles off even for a known type.
  EXPECT_FALSE(streamFormat("audio/mpeg", 0).titlesInBand);
}

}  // namespace
