#include "recording/status.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(GetUptime, Splits) {
  const struct { std::uint64_t s; int d, h, m, sec; } cases[] = {
      {0, 0, 0, 0, 0},        {59, 0, 0, 0, 59},     {60, 0, 0, 1, 0},
      {3599, 0, 0, 59, 59},   {3600, 0, 1, 0, 0},    {86399, 0, 23, 59, 59},
      {86400, 1, 0, 0, 0},    {90061, 1, 1, 1, 1},   {400 * 86400 + 7322, 400, 2, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s);
    const Uptime u = getUptime(c.s);
    EXPECT_EQ(c.d, u.days);
    EXPECT_EQ(c.h, u.hours);
    EXPECT_EQ(c.m, u.minutes);
    EXPECT_EQ(c.sec, u.seconds);
  }
}

TEST(GetStats, Block) {
  Stats stats;
  stats.songsPlayed = 12;
  stats.reconnections = 3;
  EXPECT_EQ(
      "Uptime: 1 days, 1 hours, 1 min, 1 seconds\nDownloaded: 800Ko\nSongs played: 12\n"
      "Reconnections: 3\n",
      getStats(90061, 100, 8192, stats));
  // Whole kilobytes, truncated; a 64-bit product.
  EXPECT_EQ(1u, downloadedKilobytes(1, 2047));
  EXPECT_EQ(0u, downloadedKilobytes(1, 1023));
  EXPECT_EQ(std::uint64_t{5000000000} * 16, downloadedKilobytes(5000000000, 16384));
}

TEST(StatusLine, Parts) {
  const std::string title = "Artist - Song";
  const std::string other = "A suivre : Next One";
  const std::string containing = "A suivre : Artist - Song";
  const struct {
    const char* what;
    const std::string* title;
    const std::string* next;
    std::optional<int> hour;
    const char* line;
  } cases[] = {
      {"no titles", nullptr, nullptr, std::nullopt, "[1j 1h:1m:1s][800Ko] "},
      {"title", &title, nullptr, std::nullopt, "[1j 1h:1m:1s][800Ko] Artist - Song"},
      {"announcement", &title, &other, std::nullopt,
       "[1j 1h:1m:1s][800Ko] Artist - Song -> A suivre : Next One"},
      {"announced song playing", &title, &containing, std::nullopt,
       "[1j 1h:1m:1s][800Ko] Artist - Song"},
      {"interval mode", &title, nullptr, 14, "[1j 1h:1m:1s][800Ko] 14h -> 15h Artist - Song"},
      {"no wrap at midnight", nullptr, nullptr, 23, "[1j 1h:1m:1s][800Ko] 23h -> 24h "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.line, statusLine(90061, 100, 8192, c.title, c.next, c.hour));
  }
}

TEST(StatusLine, CutAt299BytesKeepsCharactersWhole) {
  const std::string head = "[0j 0h:0m:0s][0Ko] ";  // 19 bytes
  const std::string ascii(400, 'x');
  EXPECT_EQ(head + std::string(280, 'x'), statusLine(0, 0, 8192, &ascii, nullptr, std::nullopt));
  // 19 + 1 + 139 × 2 = 298: the 140th two-byte character would end at byte 300.
  std::string utf8 = "a";
  for (int i = 0; i < 200; ++i) utf8 += "\xC3\xA9";
  const std::string line = statusLine(0, 0, 8192, &utf8, nullptr, std::nullopt);
  EXPECT_EQ(298u, line.size());
  EXPECT_EQ(head + utf8.substr(0, 279), line);
  // An announcement is cut the same way.
  const std::string shortTitle = "t";
  EXPECT_EQ(299u, statusLine(0, 0, 8192, &shortTitle, &ascii, std::nullopt).size());
}

TEST(ConsoleRedraw, WipesThePreviousWidthAndGrows) {
  std::size_t width = 80;
  EXPECT_EQ("\r" + std::string(80, ' ') + "\rshort", consoleRedraw("short", width));
  EXPECT_EQ(80u, width);
  const std::string wide(120, 'w');
  EXPECT_EQ("\r" + std::string(80, ' ') + "\r" + wide, consoleRedraw(wide, width));
  EXPECT_EQ(120u, width);
  EXPECT_EQ("\r" + std::string(120, ' ') + "\rshort", consoleRedraw("short", width));
  EXPECT_EQ(120u, width);  // never shrinks
}

// On a terminal the line and the wipe stay one column short of its width, so that the
// cursor never wraps to a line of its own and the redraws stay on one line; the width
// is the terminal's at each redraw.
TEST(ConsoleRedraw, FitsTheTerminal) {
  std::size_t width = 80;
  const std::string wide(120, 'w');
  EXPECT_EQ("\r" + std::string(39, ' ') + "\r" + std::string(39, 'w'), consoleRedraw(wide, width, 40));
  EXPECT_EQ(80u, width);
  // Wider again: the wipe covers what was drawn, never more than the terminal.
  EXPECT_EQ("\r" + std::string(80, ' ') + "\r" + std::string(99, 'w'), consoleRedraw(wide, width, 100));
  EXPECT_EQ(99u, width);
  EXPECT_EQ("\r" + std::string(59, ' ') + "\rshort", consoleRedraw("short", width, 60));
  // Cut on a whole character, by the columns it takes: 日 takes two.
  const std::string cjk = "[0j 0h:0m:1s][0Ko] \xE6\x97\xA5\xE6\x97\xA5\xE6\x97\xA5";
  EXPECT_EQ("\r" + std::string(22, ' ') + "\r[0j 0h:0m:1s][0Ko] \xE6\x97\xA5", consoleRedraw(cjk, width, 23));
  // A terminal of one column shows nothing but wipes nothing either.
  EXPECT_EQ("\r\r", consoleRedraw(wide, width, 1));
  // Not a terminal (a file, a pipe): the whole line, as before.
  EXPECT_EQ("\r" + std::string(99, ' ') + "\r" + wide, consoleRedraw(wide, width, std::nullopt));
  EXPECT_EQ(120u, width);
}

TEST(Countdown, SecondsLeftAndPercentage) {
  const struct {
    int hour, minute, second, type, delay;
    int left, percent;
  } cases[] = {
      // clock       type delay   left  percent
      {14, 20, 0,    1, 1,        2400, 33},
      {14, 17, 24,   1, 1,        2556, 28},   // 0.29 is 0.28999999 in single precision
      {14, 0, 0,     1, 1,        3600, 0},    // the first second of a slot
      {14, 59, 59,   1, 1,        1, 99},
      {17, 30, 0,    1, 5,        9000, 50},
      {22, 30, 0,    1, 5,        5400, 62},   // the last slot is 20:00-24:00
      {20, 0, 0,     1, 5,        14400, 0},
      {12, 0, 0,     1, 12,       43200, 0},
      {10, 14, 30,   2, 5,        30, 89},     // 0.9 is 0.89999998
      {10, 0, 0,     2, 30,       1800, 0},
      {10, 57, 0,    2, 7,        180, 25},    // the last slot is :56-:60
      {10, 56, 0,    2, 7,        240, 0},
      {10, 55, 0,    2, 7,        60, 85},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.hour) + ":" + std::to_string(c.minute) + ":" +
                 std::to_string(c.second) + " type " + std::to_string(c.type) + " delay " +
                 std::to_string(c.delay));
    const Countdown cd = countdown(c.hour, c.minute, c.second, static_cast<IntervalUnit>(c.type), c.delay);
    EXPECT_EQ(c.left, cd.secondsLeft);
    EXPECT_EQ(c.percent, cd.percent);
  }
}

TEST(FrontEndLine, Fields) {
  const std::string current = "Artist: Song";
  const std::string announced = "A suivre : Next: One";
  const std::string shortAnnounced = "A: b";
  const std::string utf8 = "\xC3\xA9xyz";  // é then xyz
  const struct {
    const char* what;
    const std::string* current;
    const std::string* announced;
    std::string marker;
    std::optional<Countdown> countdown;
    const char* line;
  } cases[] = {
      {"titles", &current, &announced, "A suivre", std::nullopt,
       "TUNROGUI:Artist Song:  Next One:\n"},
      {"no announcement", &current, nullptr, "A suivre", std::nullopt,
       "TUNROGUI:Artist Song: :\n"},
      {"announcement not longer than the marker", &current, &shortAnnounced, "A suivre",
       std::nullopt, "TUNROGUI:Artist Song:A b:\n"},
      {"no marker", &current, &shortAnnounced, "", std::nullopt, "TUNROGUI:Artist Song:A b:\n"},
      {"no title", nullptr, nullptr, "A suivre", std::nullopt, "TUNROGUI:: :\n"},
      {"interval mode", &current, nullptr, "A suivre", Countdown{2400, 33},
       "TUNROGUI:Artist Song: :2400:33\n"},
      {"drop ends on a character boundary", nullptr, &utf8, "m", std::nullopt,
       "TUNROGUI::xyz:\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.line, frontEndLine(c.current, c.announced, c.marker, c.countdown));
  }
}

}  // namespace
