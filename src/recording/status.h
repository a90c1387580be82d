// Status output: the uptime split into days, hours, minutes and seconds, the hourly
// statistics block of the log, the console status line with its in-place redraw, and
// the machine-readable line for a graphical front-end with the interval countdown.
//
// Everything here is pure: the capture loop passes the counters and the clock fields,
// writes the bytes these functions give and flushes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "recording/stats.h"
#include "settings/cmdline.h"

// A duration split into whole days, hours (0-23), minutes (0-59) and seconds (0-59).
struct Uptime {
  int days = 0;
  int hours = 0;
  int minutes = 0;
  int seconds = 0;
};

// `seconds` split into days, hours, minutes and seconds (90061 gives 1, 1, 1, 1).
Uptime getUptime(std::uint64_t seconds);

// Kilobytes downloaded: metaCount times metaint (widened with its sign), unsigned, >> 10.
std::uint64_t downloadedKilobytes(std::uint64_t metaCount, int metaint);

// The statistics block: "Uptime: %d days, %d hours, %d min, %d seconds\nDownloaded:
// %lldKo\nSongs played: %ld\nReconnections: %ld\n", at most 299 characters.
std::string getStats(std::uint64_t uptime, std::uint64_t metaCount, int metaint,
                     const Stats& stats);

// The console status line: "[%dj %dh:%dm:%ds][%lldKo] ", then "%dh -> %dh " with
// `mavoHour` and the next hour (no wrap: 23h -> 24h) when given, then the title, then
// " -> %s" with `nextTitle` when given and not containing the title. At most 299 bytes,
// cut before a UTF-8 sequence that would not fit whole. Null titles are left out.
std::string statusLine(std::uint64_t uptime, std::uint64_t metaCount, int metaint,
                       const std::string* title, const std::string* nextTitle,
                       std::optional<int> mavoHour);

// The bytes that redraw the console status: "\r", `statusWidth` blanks wiping the
// previous line, then "\r" and `line`. Then widens `statusWidth` to the length of the
// line drawn when it is longer (80 at start; it never shrinks). On a terminal of
// `terminalColumns` columns the line is cut on a whole character to one column less
// (utf8ColumnsCut), and the wipe to as many blanks at most, so that neither reaches the
// last column, where the cursor would wrap to a new line; without (standard output is a
// file or a pipe) the line is drawn whole.
std::string consoleRedraw(const std::string& line, std::size_t& statusWidth,
                          std::optional<std::size_t> terminalColumns = std::nullopt);

// The seconds left to the next interval cut and the percentage of the current slot
// already past.
struct Countdown {
  int secondsLeft = 0;
  int percent = 0;
};

// The countdown at local time hour:minute:second with slots of `cutDelay` hours
// or minutes (intervalType). The last slot of the day or hour ends
// at midnight or the full hour, where the cut happens, when cutDelay does not divide 24
// or 60; its percentage is of that shorter slot. The fraction past is rounded to single
// precision before it is multiplied by 100 and truncated (2556 s left of an hour: 28).
Countdown countdown(int hour, int minute, int second, IntervalUnit intervalType, int cutDelay);

// The front-end line "TUNROGUI:%s:%s:%s\n": the current title without ':'; the
// announcement without ':', with its first nextTitle.size() bytes dropped when it is
// longer than a non-empty nextTitle (" " when there is none); "%d:%d" with the
// countdown when given (interval mode), else nothing.
std::string frontEndLine(const std::string* currentTitle, const std::string* announcedTitle,
                         const std::string& nextTitle, std::optional<Countdown> countdown);
