/*
 * LiveReload is driven here with made-up playlists and made-up times, with no network or clock.
 * Each accept takes a freshly loaded playlist and the time its load began, and returns the
 * segments not given before, how many were lost and whether the server restarted. The same call
 * sets when to load next and the time from which a stall is counted, so the order of calls matters
 * within each test.
 */
#include "stream/hls/live.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace hls;
using std::chrono::milliseconds;

// A media playlist of segments numbered first..first+count-1.
MediaPlaylist playlist(std::uint64_t first, std::size_t count, bool endList = false, std::uint64_t target = 6) {
  MediaPlaylist m;
  m.targetDuration = target;
  m.mediaSequence = first;
  m.endList = endList;
  for (std::size_t i = 0; i < count; ++i) {
    Segment s;
    s.sequence = first + i;
    s.uri = "http://h/s" + std::to_string(first + i) + ".ts";
    m.segments.push_back(s);
  }
  return m;
}

// Reduces an update to its sequence numbers, so that a failure prints short lists.
std::vector<std::uint64_t> numbers(const LiveReload::Update& u) {
  std::vector<std::uint64_t> n;
  for (const Segment& s : u.fresh) n.push_back(s.sequence);
  return n;
}

TEST(HlsLiveReload, EachSegmentOnceInOrderAndTheReloadDelays) {
  LiveReload live;
  EXPECT_FALSE(live.nextReload());
  struct Step {
    std::uint64_t first;
    std::size_t count;
    std::int64_t at;                      // ms, when the load began
    std::vector<std::uint64_t> fresh;
    std::uint64_t lost;
    std::int64_t next;                    // ms, the next reload
  };
  // The steps share one LiveReload, so each row depends on the ones above it. The delay is 6000 ms
  // after a load with new segments and 3000 ms after one without, counted from the start of the
  // load.
  const Step steps[] = {
      {10, 5, 0, {12, 13, 14}, 0, 6000},     // the first load: the last three
      {10, 5, 6000, {}, 0, 9000},            // unchanged: half the target duration
      {11, 5, 9000, {15}, 0, 15000},         // one new
      {12, 6, 15000, {16, 17}, 0, 21000},    // two new, a longer window
      {20, 5, 21000, {20, 21, 22, 23, 24}, 2, 27000},  // 18 and 19 went by: lost
      {20, 5, 27000, {}, 0, 30000},
      {19, 6, 30000, {}, 0, 33000},          // an older copy of the playlist: nothing again
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at);
    const auto u = live.accept(playlist(s.first, s.count), milliseconds(s.at));
    EXPECT_EQ(s.fresh, numbers(u));
    EXPECT_EQ(s.lost, u.lost);
    // This holds for the last step too: its window starts one lower, at 19, but still ends at 24,
    // so it is no restart.
    EXPECT_FALSE(u.restarted);
    ASSERT_TRUE(live.nextReload());
    EXPECT_EQ(milliseconds(s.next), *live.nextReload());
  }
}

TEST(HlsLiveReload, StallsAfterThreeTargetDurationsWithoutGrowth) {
  LiveReload live;
  live.accept(playlist(0, 3), milliseconds(0));
  live.accept(playlist(0, 4), milliseconds(6000));
  // The last growth was at 6000, and three target durations of 6 s make 18000, so the stall begins
  // at 24000 exactly. The unchanged loads at 9000 and 12000 do not push it back.
  EXPECT_FALSE(live.stalled(milliseconds(23999)));
  live.accept(playlist(0, 4), milliseconds(9000));
  live.accept(playlist(0, 4), milliseconds(12000));
  EXPECT_FALSE(live.stalled(milliseconds(23999)));
  EXPECT_TRUE(live.stalled(milliseconds(24000)));
}

TEST(HlsLiveReload, EndListTakesEverySegmentAndEnds) {
  LiveReload live;
  // With an end list the first load takes all eight segments, not the last three as for a live
  // playlist.
  const auto u = live.accept(playlist(5, 8, true), milliseconds(0));
  EXPECT_EQ((std::vector<std::uint64_t>{5, 6, 7, 8, 9, 10, 11, 12}), numbers(u));
  EXPECT_TRUE(live.ended());
  EXPECT_FALSE(live.nextReload());
  // An ended playlist has no more growth to wait for, so no amount of time makes it stalled.
  EXPECT_FALSE(live.stalled(milliseconds(1000000)));
  // A live playlist that ends: its last segments, then no reload.
  LiveReload growing;
  growing.accept(playlist(0, 3), milliseconds(0));
  const auto last = growing.accept(playlist(1, 4, true), milliseconds(6000));
  EXPECT_EQ((std::vector<std::uint64_t>{3, 4}), numbers(last));
  EXPECT_TRUE(growing.ended());
}

TEST(HlsLiveReload, ARestartedServerIsTakenAsAFirstLoad) {
  LiveReload live;
  live.accept(playlist(500, 5), milliseconds(0));
  // The window falls from 500..504 to 0..1, which shares nothing with what was given before.
  // Counting starts again there, so the next load yields just segment 2.
  const auto u = live.accept(playlist(0, 2), milliseconds(6000));
  EXPECT_TRUE(u.restarted);
  EXPECT_EQ((std::vector<std::uint64_t>{0, 1}), numbers(u));
  EXPECT_EQ(0u, u.lost);
  const auto next = live.accept(playlist(0, 3), milliseconds(12000));
  EXPECT_EQ(std::vector<std::uint64_t>{2}, numbers(next));
}

TEST(HlsLiveReload, AnEmptyFirstLoadWaitsForItsFirstSegment) {
  LiveReload live;
  EXPECT_TRUE(live.accept(playlist(7, 0), milliseconds(0)).fresh.empty());
  // A load without segments counts as unchanged, so the wait is half of 6 s.
  EXPECT_EQ(milliseconds(3000), *live.nextReload());
  EXPECT_EQ((std::vector<std::uint64_t>{7, 8}), numbers(live.accept(playlist(7, 2), milliseconds(3000))));
}

}  // namespace
