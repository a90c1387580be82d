/*
 * Checks three steps that turn a station's answer into addresses: judging it by content type and
 * mount point, judging it by its first bytes, and taking the entries out of its body. The
 * functions are called separately, so no case depends on the result of another. Two of the tests
 * walk a table of rows, and a failed expectation does not stop the rows after it.
 */
#include "stream/playlist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A playlist ending on the mount's path outranks the content type, so audio/mpeg at /radio.PLS is
// a Playlist. The ending must close the path: /radio.m3u?sid=1 counts, /radio.m3u.mp3 does not.
// Letter case, a leading space and parameters after the semicolon do not change how a type is
// matched.
TEST(ClassifyAnswer, Table) {
  struct Case { const char* type; const char* mount; AnswerKind kind; };
  const Case cases[] = {
      {"audio/mpeg", "/stream", AnswerKind::Stream},
      {"audio/aacp", "/live.aac", AnswerKind::Stream},
      {"application/ogg", "/radio", AnswerKind::Stream},
      {"audio/x-scpls", "/listen", AnswerKind::Playlist},
      {"Audio/X-MpegURL; charset=utf-8", "/", AnswerKind::Playlist},
      {"audio/mpegurl", "/", AnswerKind::Playlist},
      {" application/x-mpegurl", "/", AnswerKind::Playlist},
      {"application/vnd.apple.mpegurl", "/", AnswerKind::Playlist},
      {"audio/mpeg", "/radio.PLS", AnswerKind::Playlist},      // by the mount point
      {"audio/mpeg", "/radio.m3u?sid=1", AnswerKind::Playlist},
      {"text/plain", "/radio.m3u8", AnswerKind::Playlist},
      {"audio/mpeg", "/radio.m3u.mp3", AnswerKind::Stream},
      {"audio/mpeg", "/?file=a.pls", AnswerKind::Stream},      // the query does not count
      {"text/plain", "/listen", AnswerKind::MaybePlaylist},
      {"text/html; charset=utf-8", "/listen", AnswerKind::MaybePlaylist},
      {"application/octet-stream", "/listen", AnswerKind::MaybePlaylist},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.mount);
    EXPECT_EQ(c.kind, classifyAnswer(c.type, c.mount));
  }
}

TEST(StartsLikePlaylist, Table) {
  EXPECT_TRUE(startsLikePlaylist("[playlist]\nFile1=http://a/\n"));
  EXPECT_TRUE(startsLikePlaylist("\xEF\xBB\xBF\r\n  [Playlist]"));
  EXPECT_TRUE(startsLikePlaylist("#EXTM3U\n"));
  // The two markers differ: [playlist] matches in any letter case, #EXTM3U only in capitals.
  EXPECT_FALSE(startsLikePlaylist("#extm3u\n"));
  // The marker must come first, after at most a byte-order mark and blank space; finding it
  // further in is not enough.
  EXPECT_FALSE(startsLikePlaylist("<html>[playlist]"));
  EXPECT_FALSE(startsLikePlaylist("\xFF\xFB\x90\x00"));
  EXPECT_FALSE(startsLikePlaylist(""));
}

// File numbers sort as numbers: File2, File1, File10 come out as 1, 2, 10, where sorting as text
// would put 10 before 2. A lone CR does not end a line, so the entry holding one is dropped whole,
// not cut at the CR.
TEST(ParsePlaylist, Table) {
  using V = std::vector<std::string>;
  struct Case { const char* what; std::string body; V urls; bool hls; };
  const Case cases[] = {
      {"pls in the order of N",
       "[playlist]\r\nNumberOfEntries=3\r\nFile2=https://b.example/2\r\nTitle1=One\r\nFile1=http://a.example:8000/1\r\n"
       "File10=http://c.example/10\r\nLength1=-1\r\nVersion=2\r\n",
       V{"http://a.example:8000/1", "https://b.example/2", "http://c.example/10"}, false},
      {"pls keys in any case, spaces around", "[PLAYLIST]\nfile1 = http://a/x \nFILE2=HTTP://B/y\n",
       V{"http://a/x", "HTTP://B/y"}, false},
      {"pls without its header line", "File1=http://a/\n", V{"http://a/"}, false},
      {"pls: other schemes and empty values left out", "[playlist]\nFile1=mms://a/\nFile2=\nFile3=/rel\nFile4=http://d/\n",
       V{"http://d/"}, false},
      {"extended m3u", "#EXTM3U\n#EXTINF:-1,Radio One\nhttp://a.example/one\n\n#EXTINF:-1,Two\r\nhttps://b/two\r\n",
       V{"http://a.example/one", "https://b/two"}, false},
      {"plain m3u, last line without LF", "http://a/1\n  http://b/2  \nrelative.mp3\nhttp://c/3",
       V{"http://a/1", "http://b/2", "http://c/3"}, false},
      {"byte-order mark", "\xEF\xBB\xBFhttp://a/1\n", V{"http://a/1"}, false},
      {"HLS refused", "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:10\nhttp://a/seg1.ts\n", V{}, true},
      {"a control character or space inside an entry", "http://a/x\rX-Injected: 1\nhttp://b/ y\nhttp://c/\x01\nhttp://d/\n",
       V{"http://d/"}, false},
      {"nothing usable", "<html><body>Not here</body></html>\n", V{}, false},
      {"empty", "", V{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const PlaylistEntries got = parsePlaylist(c.body);
    EXPECT_EQ(c.urls, got.urls);
    // Both fields are compared because empty urls alone cannot tell a refused HLS list from a body
    // with nothing usable.
    EXPECT_EQ(c.hls, got.hls);
  }
}

}  // namespace
