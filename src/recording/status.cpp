#include "recording/status.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "support/tool.h"
#include "support/utf8.h"

namespace {
constexpr std::size_t kMaxLine = 299;  // the 300-byte block less its terminator

// Where `s` may be cut at or after byte `from` without splitting a UTF-8 sequence.
std::size_t boundaryAtOrAfter(std::string_view s, std::size_t from) {
  std::size_t i = 0;
  while (i < s.size() && i < from) {
    const std::size_t seq = utf8SequenceLength(s, i);
    i += seq == 0 ? 1 : seq;
  }
  return i;
}
}  // namespace

Uptime getUptime(std::uint64_t seconds) {
  Uptime u;
  u.days = static_cast<int>(seconds / 86400);
  u.hours = static_cast<int>(seconds / 3600 % 24);
  u.minutes = static_cast<int>(seconds / 60 % 60);
  u.seconds = static_cast<int>(seconds % 60);
  return u;
}

std::uint64_t downloadedKilobytes(std::uint64_t metaCount, int metaint) {
  const auto bytes = metaCount * static_cast<std::uint64_t>(static_cast<std::int64_t>(metaint));
  return bytes >> 10;
}

std::string getStats(std::uint64_t uptime, std::uint64_t metaCount, int metaint,
                     const Stats& stats) {
  const Uptime u = getUptime(uptime);
  char block[kMaxLine + 1] = {};
  std::snprintf(block, sizeof block,
                "Uptime: %d days, %d hours, %d min, %d seconds\nDownloaded: %lluKo\n"
                "Songs played: %ld\nReconnections: %ld\n",
                u.days, u.hours, u.minutes, u.seconds,
                static_cast<unsigned long long>(downloadedKilobytes(metaCount, metaint)),
                static_cast<long>(stats.songsPlayed), static_cast<long>(stats.reconnections));
  return block;
}

std::string statusLine(std::uint64_t uptime, std::uint64_t metaCount, int metaint,
                       const std::string* title, const std::string* nextTitle,
                       std::optional<int> mavoHour) {
  const Uptime u = getUptime(uptime);
  char head[128];
  std::snprintf(head, sizeof head, "[%dj %dh:%dm:%ds][%lluKo] ", u.days, u.hours, u.minutes,
                u.seconds, static_cast<unsigned long long>(downloadedKilobytes(metaCount, metaint)));
  std::string line = head;
  if (mavoHour) {
    char slot[64];
    std::snprintf(slot, sizeof slot, "%dh -> %dh ", *mavoHour, *mavoHour + 1);
    line += slot;
  }
  if (title) line += *title;
  if (nextTitle && (!title || nextTitle->find(*title) == std::string::npos)) {
    line += " -> ";
    line += *nextTitle;
  }
  // Titles may be UTF-8: the cut keeps a character whole or leaves it out, so that the
  // console never gets half a character.
  line.resize(utf8CutLength(line, kMaxLine));
  return line;
}

std::string consoleRedraw(const std::string& line, std::size_t& statusWidth,
                          std::optional<std::size_t> terminalColumns) {
  std::size_t wipe = statusWidth;
  std::string_view shown = line;
  if (terminalColumns) {
    const std::size_t room = *terminalColumns > 0 ? *terminalColumns - 1 : 0;
    shown = shown.substr(0, utf8ColumnsCut(shown, room));
    wipe = std::min(wipe, room);
  }
  std::string bytes = "\r";
  bytes.append(wipe, ' ');
  bytes += '\r';
  bytes += shown;
  // Bytes, not columns: a UTF-8 line is never wider on screen than its byte count, so
  // the wipe still covers it.
  if (shown.size() > statusWidth) statusWidth = shown.size();
  return bytes;
}

Countdown countdown(int hour, int minute, int second, IntervalUnit intervalType, int cutDelay) {
  const int n = cutDelay;
  int secondsLeft;
  double slotSeconds;
  if (intervalType == IntervalUnit::Hours) {
    const int start = hour - hour % n;
    // The cut happens at midnight, whatever the slot length: the day's last slot ends there.
    const int next = start + n > 24 ? 24 : start + n;
    secondsLeft = 3600 * (next - hour) - 60 * minute - second;
    slotSeconds = (next - start) * 3600.0;
  } else {
    const int start = minute - minute % n;
    const int next = start + n > 60 ? 60 : start + n;
    secondsLeft = 60 * (next - minute) - second;
    slotSeconds = (next - start) * 60.0;
  }
  // The single-precision step is part of the printed figure: 0.29 becomes 0.28999999,
  // and the percentage 28.
  const float done = static_cast<float>(1.0 - secondsLeft / slotSeconds);
  return Countdown{secondsLeft, static_cast<int>(static_cast<double>(done) * 100.0)};
}

std::string frontEndLine(const std::string* currentTitle, const std::string* announcedTitle,
                         const std::string& nextTitle, std::optional<Countdown> countdown) {
  std::string line = "TUNROGUI:";
  if (currentTitle) line += stripcolon(*currentTitle);
  line += ':';
  if (announcedTitle) {
    std::string_view shown = *announcedTitle;
    if (!nextTitle.empty() && shown.size() > nextTitle.size())
      shown = shown.substr(boundaryAtOrAfter(shown, nextTitle.size()));
    line += stripcolon(shown);
  } else {
    line += ' ';
  }
  line += ':';
  if (countdown) {
    char numbers[32];
    std::snprintf(numbers, sizeof numbers, "%d:%d", countdown->secondsLeft, countdown->percent);
    line += numbers;
  }
  line += '\n';
  return line;
}
