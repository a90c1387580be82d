/*
 * chooseVariant picks one entry of a master playlist by a setting that parseVariantChoice has
 * read: highest, lowest or a bandwidth. Variants with video or with codecs that cannot be recorded
 * are left out first. The result names the playlist to load for the audio, which may be a separate
 * rendition and not the variant itself.
 */
#include "stream/hls/variant.h"

#include <gtest/gtest.h>

namespace {

using namespace hls;

MasterPlaylist master() {
  std::string error;
  // The two largest bandwidths belong to the variants that must be passed over, so a choice by
  // bandwidth alone would fail. In group "a" the DEFAULT entry stands second, so taking the first
  // would fail too.
  auto p = parsePlaylist(
      "#EXTM3U\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"main\",AUTOSELECT=YES,URI=\"a/main.m3u8\"\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"described\",DEFAULT=YES,URI=\"a/desc.m3u8\"\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"b\",NAME=\"in the stream\"\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=48000,CODECS=\"mp4a.40.29\"\n"
      "v48.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=128000,CODECS=\"mp4a.40.2\",AUDIO=\"a\"\n"
      "v128.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=96000,CODECS=\"mp4a.40.34\",AUDIO=\"b\"\n"
      "v96.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=384000,CODECS=\"ec-3\"\n"
      "v384.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=2000000,CODECS=\"avc1.64001f,mp4a.40.2\"\n"
      "video.m3u8\n",
      "http://h/m.m3u8", error);
  EXPECT_TRUE(p) << error;
  return p->masterPlaylist;
}

TEST(HlsVariant, TheSetting) {
  EXPECT_EQ(VariantChoice::Highest, parseVariantChoice("highest")->kind);
  EXPECT_EQ(VariantChoice::Lowest, parseVariantChoice("LOWEST")->kind);
  EXPECT_EQ(64000u, parseVariantChoice("64000")->bandwidth);
  // The whole text must be a positive number: "64k" is refused and not read as 64.
  for (const char* bad : {"", "0", "-5", "64k", "high"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseVariantChoice(bad));
  }
}

TEST(HlsVariant, Choices) {
  struct Case {
    const char* setting;
    const char* media;  // the playlist loaded for the audio
  };
  // For 100000 the distances are 4000 to 96000 and 28000 to 128000. For 112000 both are 16000, and
  // the tie goes up.
  const Case cases[] = {
      {"highest", "http://h/a/desc.m3u8"},  // 128000, its audio in the DEFAULT rendition
      {"lowest", "http://h/v48.m3u8"},
      {"100000", "http://h/v96.m3u8"},      // nearest; its group has no URI: in the stream
      {"112000", "http://h/a/desc.m3u8"},   // as near to 96000 as to 128000: the higher
      {"1", "http://h/v48.m3u8"},
      {"99999999", "http://h/a/desc.m3u8"},  // not the video, not the E-AC-3
  };
  const MasterPlaylist m = master();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    std::string error;
    const auto pick = chooseVariant(m, *parseVariantChoice(c.setting), error);
    ASSERT_TRUE(pick) << error;
    EXPECT_EQ(c.media, pick->mediaUri);
  }
}

TEST(HlsVariant, NothingToRecord) {
  std::string error;
  auto p = parsePlaylist("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1,CODECS=\"ac-3\"\na.m3u8\n"
                         "#EXT-X-STREAM-INF:BANDWIDTH=2,CODECS=\"ec-3,ac-3\"\nb.m3u8\n",
                         "http://h/m.m3u8", error);
  ASSERT_TRUE(p);
  EXPECT_FALSE(chooseVariant(p->masterPlaylist, {}, error));
  // Each codec is named once, although ac-3 is in both variants.
  EXPECT_EQ("no variant with audio Tunro can record (codecs: ac-3, ec-3)", error);
  // Without CODECS a variant is taken: a playlist need not name them.
  p = parsePlaylist("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\na.m3u8\n", "http://h/m.m3u8", error);
  EXPECT_TRUE(chooseVariant(p->masterPlaylist, {}, error));
}

}  // namespace
