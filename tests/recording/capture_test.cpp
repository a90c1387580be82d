// The amount of audio writedelay lets gather before the capture loop wakes.
#include <gtest/gtest.h>

#include <climits>

#include "recording/capture.h"

namespace {

TEST(WakeAmount, Table) {
  struct Case {
    int delayMs, bitrate, bytes;
  };
  const Case cases[] = {
      {0, 128, 1},                // writedelay 0: wake for anything
      {500, 128, 8000},           // half a second of 128 kbit/s
      {2000, 24, 6000},
      {1, 8, 1},                  // less than a byte: still one
      {500, 0, kWakeMost},        // no icy-br: one read's worth
      {500, -3, kWakeMost},
      {2000, 320, kWakeMost},     // 80000 bytes: held at one read's worth
      {2000, INT_MAX, kWakeMost}, // no overflow on an absurd icy-br
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.delayMs << " ms at " << c.bitrate << " kbit/s");
    EXPECT_EQ(c.bytes, wakeAmountFor(c.delayMs, c.bitrate));
  }
}

}  // namespace
