/*
 * These tests cover the playlist layer from raw text to checked structures. resolveUri,
 * extinfTitle and parseDateTime are tried alone first, then parsePlaylist, which fills either a
 * master or a media playlist. Key support is judged afterwards, by refusedKey on a parsed media
 * playlist, so a playlist with an unsupported key still parses. Refused input gives an empty
 * result, with an error text from parsePlaylist.
 */
#include "stream/hls/m3u8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace hls;

// The base has a path, a parameter and a query, so each case shows which of these a reference
// keeps or replaces.
const char kBase[] = "http://a.example/b/c/d;p?q";

// Dot segments beyond the root are dropped: from /b/c/, "../../g" already reaches /g, and a third
// ".." changes nothing. Fragments are cut off, the scheme is put in lower case while the host
// keeps its own, and a space or a byte above ASCII is percent-encoded. Other schemes, an empty
// host and control characters such as a carriage return are refused.
TEST(HlsResolveUri, Rfc3986Examples) {
  struct Case {
    const char* reference;
    const char* resolved;  // nullptr: refused
  };
  // RFC 3986 5.4.1 and 5.4.2, and what a playlist must never name.
  const Case cases[] = {
      {"g", "http://a.example/b/c/g"},
      {"./g", "http://a.example/b/c/g"},
      {"g/", "http://a.example/b/c/g/"},
      {"/g", "http://a.example/g"},
      {"//g", "http://g/"},
      {"?y", "http://a.example/b/c/d;p?y"},
      {"g?y", "http://a.example/b/c/g?y"},
      {"#s", "http://a.example/b/c/d;p?q"},
      {"g#s", "http://a.example/b/c/g"},
      {"", "http://a.example/b/c/d;p?q"},
      {".", "http://a.example/b/c/"},
      {"..", "http://a.example/b/"},
      {"../g", "http://a.example/b/g"},
      {"../../g", "http://a.example/g"},
      {"../../../g", "http://a.example/g"},
      {"/./g", "http://a.example/g"},
      {"g.", "http://a.example/b/c/g."},
      {"./g/.", "http://a.example/b/c/g/"},
      {"g;x=1/../y", "http://a.example/b/c/y"},
      {"HTTPS://Other:8443/s.ts", "https://Other:8443/s.ts"},
      {"seg 1.ts", "http://a.example/b/c/seg%201.ts"},
      {"caf\xC3\xA9.ts", "http://a.example/b/c/caf%C3%A9.ts"},
      {"file:///etc/passwd", nullptr},
      {"ftp://h/x", nullptr},
      {"http:///x", nullptr},
      {"a\rb", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reference);
    const auto got = resolveUri(kBase, c.reference);
    if (c.resolved == nullptr) {
      EXPECT_FALSE(got) << *got;
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(c.resolved, *got);
    }
  }
}

// The content type is compared without regard to case or parameters. For the body, #EXTM3U alone
// is not enough, since plain station lists use it as well, and an HLS tag without #EXTM3U at the
// start does not count either. A byte order mark before it is allowed.
TEST(HlsRecognition, ByContentTypeAndContent) {
  EXPECT_TRUE(isHlsContentType("application/vnd.apple.mpegurl"));
  EXPECT_TRUE(isHlsContentType("Audio/X-MpegURL; charset=utf-8"));
  EXPECT_FALSE(isHlsContentType("audio/mpeg"));
  struct Case {
    const char* body;
    bool hls;
  };
  const Case cases[] = {
      {"#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\na.ts\n", true},
      {"\xEF\xBB\xBF#EXTM3U\r\n#EXT-X-STREAM-INF:BANDWIDTH=1\r\nv.m3u8\r\n", true},
      {"#EXTM3U\n#EXTINF:-1,Radio\nhttp://h/stream\n", false},  // an extended M3U of streams
      {"http://h/stream\n#EXT-X-ENDLIST\n", false},
      {"[playlist]\nFile1=http://h/s\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(c.hls, looksLikeHls(c.body));
    // text/plain says nothing about HLS, so the answer must come from the body.
    EXPECT_EQ(c.hls, isHlsAnswer("text/plain", c.body));
  }
}

TEST(HlsExtinf, Titles) {
  struct Case {
    const char* afterColon;
    const char* title;
  };
  // Quoted title and artist pairs make "artist - title", and one alone stands by itself. A comma
  // inside quotes does not split a value, nor does an escaped quote end it. Unquoted text such as
  // "title=with" is no pair, so that line is shown as it stands.
  const Case cases[] = {
      {"10,Artist - Title", "Artist - Title"},
      {"9.97,  Spaced  ", "Spaced"},
      {"10,", ""},
      {"10", ""},
      {"10,title=\"Song\",artist=\"Singer\"", "Singer - Song"},
      {"10.0,title=\"Song, Part 2\",artist=\"Singer\",url=\"song_spot=\\\"M\\\" length=\\\"00:03:00\\\"\"",
       "Singer - Song, Part 2"},
      {"10 title=\"Only Title\" tvg-id=\"x\",Shown", "Only Title"},
      {"10,artist=\"Just Artist\"", "Just Artist"},
      {"10,A title=with equals", "A title=with equals"},
      {"10,url=\"x\"", "url=\"x\""},  // pairs without a title: the text as it is
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.afterColon);
    EXPECT_EQ(c.title, extinfTitle(c.afterColon));
  }
}

// The zone is applied to reach UTC: 13:00+01:00 and 11:30-0030 are both 12:00Z, hence the same
// number. The offset may be written with or without its colon. The epoch itself gives 0, which is
// different from no result.
TEST(HlsDateTime, Iso8601) {
  EXPECT_EQ(0, parseDateTime("1970-01-01T00:00:00Z"));
  EXPECT_EQ(1772366400250, parseDateTime("2026-03-01T12:00:00.250Z"));
  EXPECT_EQ(1772366400000, parseDateTime("2026-03-01T13:00:00+01:00"));
  EXPECT_EQ(1772366400000, parseDateTime("2026-03-01T11:30:00-0030"));
  EXPECT_FALSE(parseDateTime("2026-03-01T12:00:00"));  // no zone: no instant
  EXPECT_FALSE(parseDateTime("2026-13-01T12:00:00Z"));
  EXPECT_FALSE(parseDateTime("yesterday"));
}

// An EXT-X-STREAM-INF line belongs to the next URI line, even with a comment or a blank line
// between them. Relative URIs are resolved against the playlist's own address, whose query does
// not carry over.
TEST(HlsPlaylist, MasterWithVariantsAndAudioRenditions) {
  const std::string body =
      "#EXTM3U\n"
      "#EXT-X-INDEPENDENT-SEGMENTS\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aac\",NAME=\"English\",LANGUAGE=\"en\",DEFAULT=YES,AUTOSELECT=YES,URI=\"audio/en.m3u8\"\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aac\",NAME=\"Deutsch\",LANGUAGE=\"de\",URI=\"audio/de.m3u8\"\n"
      "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\",NAME=\"x\",URI=\"subs.m3u8\"\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=64000,AVERAGE-BANDWIDTH=60000,CODECS=\"mp4a.40.5\"\n"
      "low/index.m3u8\n"
      "# a comment\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=320000,CODECS=\"mp4a.40.2\",AUDIO=\"aac\"\n"
      "\n"
      "https://cdn.example/high.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=5000000,CODECS=\"avc1.4d401f,mp4a.40.2\",RESOLUTION=1280x720\n"
      "file:///etc/passwd\n";
  std::string error;
  const auto p = parsePlaylist(body, "http://radio.example/live/master.m3u8?token=1", error);
  ASSERT_TRUE(p) << error;
  ASSERT_TRUE(p->master);
  const MasterPlaylist& m = p->masterPlaylist;
  ASSERT_EQ(2u, m.variants.size());  // the file: URI is left out
  EXPECT_EQ("http://radio.example/live/low/index.m3u8", m.variants[0].uri);
  EXPECT_EQ(64000u, m.variants[0].bandwidth);
  EXPECT_EQ(60000u, m.variants[0].averageBandwidth);
  EXPECT_EQ(std::vector<std::string>{"mp4a.40.5"}, m.variants[0].codecs);
  EXPECT_EQ("https://cdn.example/high.m3u8", m.variants[1].uri);
  EXPECT_EQ("aac", m.variants[1].audioGroup);
  // Of the three EXT-X-MEDIA lines the subtitles are left out, so the list holds audio alone.
  ASSERT_EQ(2u, m.audio.size());
  EXPECT_EQ("http://radio.example/live/audio/en.m3u8", m.audio[0].uri);
  EXPECT_TRUE(m.audio[0].isDefault);
  EXPECT_EQ("de", m.audio[1].language);
  // Without a DEFAULT attribute a rendition is not the default.
  EXPECT_FALSE(m.audio[1].isDefault);
}

// The body mixes tags that describe the playlist with tags that belong to the segment after them.
// The second key line shows that a key holds until another replaces it: the first segment gets
// AES-128, the second gets none.
TEST(HlsPlaylist, MediaPlaylistTags) {
  const std::string body =
      "#EXTM3U\n"
      "#EXT-X-VERSION:6\n"
      "#EXT-X-TARGETDURATION:6\n"
      "#EXT-X-MEDIA-SEQUENCE:1000\n"
      "#EXT-X-DISCONTINUITY-SEQUENCE:7\n"
      "#EXT-X-PLAYLIST-TYPE:EVENT\n"
      "#EXT-X-MAP:URI=\"init.mp4\",BYTERANGE=\"720@0\"\n"
      "#EXT-X-KEY:METHOD=AES-128,URI=\"https://keys.example/k1\",IV=0x000102030405060708090A0B0C0D0E0F\n"
      "#EXT-X-PROGRAM-DATE-TIME:2026-03-01T12:00:00Z\n"
      "#EXTINF:6.006,Artist - First\n"
      "seg1000.m4s\n"
      "#EXT-X-DATERANGE:ID=\"song2\",START-DATE=\"2026-03-01T12:00:06Z\",X-TITLE=\"Second\",X-ARTIST=\"Singer\"\n"
      "#EXT-X-KEY:METHOD=NONE\n"
      "#EXT-X-DISCONTINUITY\n"
      "#EXTINF:5.5,title=\"Second\",artist=\"Singer\"\n"
      "#EXT-X-BYTERANGE:1000@2000\n"
      "all.aac\n"
      "#EXTINF:5.5,\n"
      "#EXT-X-BYTERANGE:500\n"
      "all.aac\n"
      "#EXTINF:4\n"
      "http://[bad\n"
      "#EXT-X-ENDLIST\n";
  std::string error;
  const auto p = parsePlaylist(body, "http://h.example/radio/index.m3u8", error);
  ASSERT_TRUE(p) << error;
  ASSERT_FALSE(p->master);
  const MediaPlaylist& m = p->media;
  EXPECT_EQ(6u, m.targetDuration);
  EXPECT_EQ(1000u, m.mediaSequence);
  EXPECT_TRUE(m.endList);
  EXPECT_EQ("EVENT", m.playlistType);
  // The entry with the bad address is counted as well. Dropping it would shift the sequence
  // numbers of segments behind it, and with them any IV derived from the number.
  ASSERT_EQ(4u, m.segments.size());
  const Segment& a = m.segments[0];
  EXPECT_EQ(1000u, a.sequence);
  EXPECT_EQ(7u, a.discontinuitySequence);
  EXPECT_FALSE(a.discontinuity);
  EXPECT_EQ("http://h.example/radio/seg1000.m4s", a.uri);
  EXPECT_DOUBLE_EQ(6.006, a.duration);
  EXPECT_EQ("Artist - First", a.title);
  EXPECT_EQ(KeyMethod::Aes128, a.key.method);
  EXPECT_EQ("https://keys.example/k1", a.key.uri);
  ASSERT_TRUE(a.key.iv);
  // The sixteen bytes written in hex run from 00 to 0F, so the last one is 15.
  EXPECT_EQ(15, (*a.key.iv)[15]);
  EXPECT_EQ("http://h.example/radio/init.mp4", a.mapUri);
  ASSERT_TRUE(a.mapRange);
  EXPECT_EQ(720u, a.mapRange->length);
  EXPECT_EQ("2026-03-01T12:00:00Z", a.programDateTime);
  const Segment& b = m.segments[1];
  EXPECT_EQ(1001u, b.sequence);
  EXPECT_TRUE(b.discontinuity);
  // The playlist starts at 7 and one EXT-X-DISCONTINUITY stands before this segment, which makes
  // 8.
  EXPECT_EQ(8u, b.discontinuitySequence);
  EXPECT_EQ(KeyMethod::None, b.key.method);
  EXPECT_EQ("Singer - Second", b.title);
  ASSERT_TRUE(b.range);
  EXPECT_EQ(1000u, b.range->length);
  EXPECT_EQ(2000u, b.range->offset);
  // This byte range gives a length but no offset, so it starts where the last range of the same
  // file ended: 2000 + 1000.
  ASSERT_TRUE(m.segments[2].range);
  EXPECT_EQ(3000u, m.segments[2].range->offset);  // after the range before it
  EXPECT_EQ(1003u, m.segments[3].sequence);
  EXPECT_EQ("", m.segments[3].uri);  // unresolvable: its place kept
  ASSERT_EQ(1u, m.dateRanges.size());
  EXPECT_EQ("Singer - Second", m.dateRanges[0].title);
  // The date range stands between segments 1000 and 1001, and it remembers the number of the
  // segment that follows it.
  EXPECT_EQ(1001u, m.dateRanges[0].nextSequence);
  EXPECT_EQ(1772366406000, m.dateRanges[0].startMs);
}

TEST(HlsPlaylist, Refusals) {
  struct Case {
    std::string body;
    const char* error;
  };
  std::string many = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n";
  // That makes 100002 lines but only about 200 kB, so the line limit refuses it and not the size
  // limit.
  for (int i = 0; i < 100000; ++i) many += "#\n";
  const Case cases[] = {
      {"", "not a playlist: no #EXTM3U on its first line"},
      {"http://h/s.ts\n", "not a playlist: no #EXTM3U on its first line"},
      {"#EXTM3U\n#EXTINF:10,\na.ts\n", "media playlist without EXT-X-TARGETDURATION"},
      {"#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nv.m3u8\n#EXT-X-TARGETDURATION:10\n",
       "playlist is both a master and a media playlist"},
      {"#EXTM3U\n" + std::string(kMaxPlaylistBytes, '#'), "playlist larger than 1 MiB"},
      {many, "playlist longer than 100000 lines"},
  };
  for (const Case& c : cases) {
    // Two of the bodies are very large, so the trace shows just their first 60 characters.
    SCOPED_TRACE(c.body.substr(0, 60));
    std::string error;
    EXPECT_FALSE(parsePlaylist(c.body, "http://h/p.m3u8", error));
    EXPECT_EQ(c.error, error);
  }
}

TEST(HlsKeys, RefusedAtTheStartAndIvs) {
  // Puts the key line before a single segment numbered 258. The parse is expected to succeed for
  // each key, supported or not.
  const auto media = [](const std::string& key) {
    std::string error;
    auto p = parsePlaylist("#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:258\n" + key + "\n#EXTINF:4,\na.ts\n",
                           "http://h/p.m3u8", error);
    EXPECT_TRUE(p) << error;
    return p->media;
  };
  struct Case {
    const char* key;
    const char* refusal;  // nullptr: recorded
  };
  // Leaving out KEYFORMAT means the same as "identity". The refusal text names the method or key
  // format it found, so the user can see why nothing is recorded.
  const Case cases[] = {
      {"#EXT-X-KEY:METHOD=NONE", nullptr},
      {"#EXT-X-KEY:METHOD=AES-128,URI=\"k\"", nullptr},
      {"#EXT-X-KEY:METHOD=AES-128,URI=\"k\",KEYFORMAT=\"identity\"", nullptr},
      {"#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"k\"",
       "SAMPLE-AES encryption is not supported (only whole segments encrypted with AES-128)"},
      {"#EXT-X-KEY:METHOD=AES-128,URI=\"skd://k\",KEYFORMAT=\"com.apple.streamingkeydelivery\"",
       "key format com.apple.streamingkeydelivery is not supported (only identity keys)"},
      {"#EXT-X-KEY:METHOD=AES-256,URI=\"k\"", "encryption method AES-256 is not supported"},
      {"#EXT-X-KEY:METHOD=AES-128", "an AES-128 key without a URI that can be fetched"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const auto refusal = refusedKey(media(c.key));
    if (c.refusal == nullptr) {
      EXPECT_FALSE(refusal) << *refusal;
    } else {
      ASSERT_TRUE(refusal);
      EXPECT_EQ(c.refusal, *refusal);
    }
  }
  // The media sequence number as IV (258 = 0x0102), unless the key gives one.
  const auto iv = segmentIv(media("#EXT-X-KEY:METHOD=AES-128,URI=\"k\"").segments[0]);
  // The number is written big-endian at the end of the sixteen bytes: 1 * 256 + 2.
  const std::array<unsigned char, 16> expected{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2};
  EXPECT_EQ(expected, iv);
  // A key is exactly sixteen raw bytes. The length check also catches an error page served in
  // place of the key.
  EXPECT_TRUE(keyBytes(std::string(16, 'k')));
  EXPECT_FALSE(keyBytes(std::string(15, 'k')));
  EXPECT_FALSE(keyBytes("<html>not a key</html>"));
}

}  // namespace
