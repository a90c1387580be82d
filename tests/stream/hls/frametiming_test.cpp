/*
 * These tests pin the arithmetic that places titles on audio frames, in 90 kHz timestamps that
 * wrap at 33 bits. titleFrames answers for a whole list at once with frame indices, while
 * TitleTimer holds titles and gives one out as frame times pass. Both rest on a comparison that
 * works across the wrap.
 */
#include "stream/hls/frametiming.h"

#include <gtest/gtest.h>

#include "stream/hls/audioframes.h"

namespace {

using namespace hls;

TEST(HlsFrameTiming, TheFirstFrameAtOrAfterTheTag) {
  // near + 1920 is still below the wrap and near + 3840 lands on 1840, so a tag at near + 3000,
  // which is 1000, goes to index 2.
  const std::uint64_t near = kTimestampModulo - 2000;  // frames across the 33-bit wrap
  struct Case {
    const char* what;
    std::vector<std::uint64_t> frames, tags;
    std::vector<std::size_t> at;
  };
  const Case cases[] = {
      {"on a frame, between, before all, after all", {0, 1920, 3840, 5760}, {0, 1921, 3840, 9000}, {0, 2, 2, 4}},
      {"before the first frame", {9000, 10920}, {100}, {0}},
      {"tags keep their order", {0, 1920, 3840}, {3840, 0}, {2, 2}},
      {"across the wrap", {near, near + 1920 - kTimestampModulo + kTimestampModulo, (near + 3840) % kTimestampModulo},
       {(near + 3000) % kTimestampModulo}, {2}},
      {"a new timeline after a discontinuity", {8000, 9920, 10, 1930}, {50000}, {2}},
      {"no frame yet", {}, {5}, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.at, titleFrames(c.frames, c.tags));
  }
}

TEST(HlsFrameTiming, TitleTimer) {
  TitleTimer timer;
  timer.add(3840, "B");
  timer.add(1000, "A");  // out of order: waits behind B
  EXPECT_FALSE(timer.frame(0));
  EXPECT_FALSE(timer.frame(1920));
  EXPECT_EQ("A", timer.frame(3840));  // both due: the latest is heard
  EXPECT_EQ(0u, timer.waiting());
  timer.add(std::nullopt, "Now");
  EXPECT_EQ("Now", timer.frame(5760));
  timer.add(90000, "Later");
  // From here a waiting title no longer waits for 90000: the next frame takes it, even at time 10.
  timer.discontinuity();
  EXPECT_EQ("Later", timer.frame(10));
  EXPECT_EQ(-2000, timestampDifference(kTimestampModulo - 1000, 1000));
  EXPECT_TRUE(atOrAfter(500, kTimestampModulo - 500));
}

}  // namespace
