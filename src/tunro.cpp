// Start-up, the capture loop and shutdown.
#include "tunro.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "capture.h"
#include "cmdline.h"
#include "debug.h"
#include "interval.h"
#include "mynet.h"
#include "platform.h"
#include "stats.h"
#include "status.h"
#include "mytime.h"
#include "titles.h"
#include "tool.h"

// Records a stream by reading its audio in small pieces and pausing after each metaint bytes for
// the boundary work: interval cut, status, statistics and title. One CaptureState carries the
// file, byte counts and titles through the loop, while the settings and these two clock values are
// shared globals. A lost connection is replaced inside the loop; a failed write ends it. tunroMain
// then releases everything in order and turns the ending into the exit status.
std::time_t start_time = 0;
std::time_t current_time = 0;

namespace {

constexpr int kStatsPeriod = 3600;
constexpr std::int64_t kPiece = 512;  // no read asks for more

// How the loop ended.
enum class Ending { Stopped, Failed };


void resetCounts(CaptureState& state) {
  // Both counts start over because a new connection begins a fresh interval; a leftover tempsize
  // would put the next metadata block at the wrong offset.
  state.tempsize = 0;
  state.nextsize = std::min<std::int64_t>(kPiece, state.info->metaint);
}

// Replaces a lost connection; the audio of the new one goes on into the same file.
// False when a stop signal arrived meanwhile.
bool recover(CaptureState& state) {
  std::unique_ptr<StreamInfo> fresh;
  reconnect(5, -1, 1, &fresh);
  if (!fresh) return false;
  // The extension is not derived again here, so the open file keeps its name even if the new
  // connection reports another content type.
  state.info = std::move(fresh);
  resetCounts(state);
  return true;
}

void drawStatus(CaptureState& state) {
  const CommandLine& settings = *cmdLine;
  if (settings.quietMode == 0) {
    const bool ogg = startsWith(state.info->content_type, "application/ogg");
    const std::optional<int> hour =
        settings.mavoMode ? std::optional<int>(getHour()) : std::nullopt;
    // The titles go as pointers, null meaning none; announcedTitle is tested first because
    // dereferencing an empty optional is undefined.
    const std::string line = statusLine(
        state.uptime, state.metaCount, state.info->metaint, ogg ? nullptr : &state.currentTitle,
        ogg || !state.announcedTitle ? nullptr : &*state.announcedTitle, hour);
    const std::string bytes = consoleRedraw(line, state.statusWidth);
    std::fflush(stdout);
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
  } else if (settings.guiMode != 0) {
    std::optional<Countdown> remaining;
    if (settings.mavoMode == 1)
      remaining = countdown(getHour(), getMinute(), getSec(), settings.intervalType,
                            settings.cutDelay);
    const std::string line = frontEndLine(&state.currentTitle,
                                          state.announcedTitle ? &*state.announcedTitle : nullptr,
                                          settings.nextTitle, remaining);
    std::fwrite(line.data(), 1, line.size(), stdout);
    // Without the flush a line could wait in stdio's buffer when stdout is a pipe.
    std::fflush(stdout);
  }
}

// The hourly statistics block; false when it was written short.
bool writeStats(CaptureState& state) {
  // Relies on boundary() having just refreshed current_time.
  if (current_time < state.nextStatsTime) return true;
  const std::string block = getStats(state.uptime, state.metaCount, state.info->metaint, tunroStats);
  if (std::fwrite(block.data(), 1, block.size(), state.log) < block.size()) {
    _DEBUG(__LINE__, "tunro", 1, "Fwrite error.\n");
    return false;
  }
  std::fflush(state.log);
  // Counted from now, not from the missed deadline, so a long reconnection is followed by one
  // block, not several.
  state.nextStatsTime = current_time + kStatsPeriod;
  return true;
}

// The work of a metadata boundary, in its order. False ends the loop (with `ending`).
bool boundary(CaptureState& state, Ending& ending) {
  const CommandLine& settings = *cmdLine;
  // The cut comes before any audio of the next interval is read, so files change exactly between
  // two intervals.
  if (settings.mavoMode && mustCut(state.mark, settings))
    cutInterval(state.mark, state.outputFile, settings, state.info->name, state.info->content_type,
                state.extension);

  ++state.metaCount;
  current_time = platform::now();
  // A clock set back gives 0; the unsigned cast of a negative difference would be huge and would
  // meet any time limit.
  state.uptime = current_time > start_time ? static_cast<std::uint64_t>(current_time - start_time) : 0;

  drawStatus(state);
  if (!writeStats(state)) {
    ending = Ending::Failed;
    return false;
  }

  if (startsWith(state.info->content_type, "audio/mpeg") ||
      startsWith(state.info->content_type, "audio/aacp")) {
    std::optional<std::string> block = readMeta();
    // A missing block alone is no error: with the socket still open, getTitle() turns it into no
    // title.
    if (!block && !server_socket.isOpen()) {
      if (!recover(state)) {
        ending = Ending::Stopped;
        return false;
      }
      // recover() has already reset the counts for the new connection.
      return true;
    }
    state.newTitle = getTitle(block);
  }
  // An empty title is valid for getTitle() but starts nothing here, so the current song goes on.
  if (state.newTitle && !state.newTitle->empty()) handleTitle(state);
  state.newTitle.reset();
  state.tempsize = 0;
  return true;
}

// Reads the stream until a failure, timetostop or a stop signal.
Ending captureLoop(CaptureState& state) {
  const CommandLine& settings = *cmdLine;
  std::array<char, kPiece> buffer;
  for (;;) {
    if (platform::stopRequested()) return Ending::Stopped;
    ssize_t n = 0;
    // With metaint 1200 the reads ask for at most 512, 512 and 176 bytes; then nextsize is 0 and
    // this pass leads to boundary().
    if (state.nextsize == 0) {
      // The pass after a complete interval reads nothing; it only waits for the block.
      if (!serverReadable()) {
        if (platform::stopRequested()) return Ending::Stopped;
        _DEBUG(__LINE__, "tunro", 1, "Connection Error.\n");
        server_close();
        if (!recover(state)) return Ending::Stopped;
        continue;
      }
    } else {
      n = server_socket.recvWithin(buffer.data(), static_cast<std::size_t>(state.nextsize),
                                   kWaitSeconds);
      if (n <= 0) {
        // Checked before logging, so a wait ended by a stop signal is not reported as a connection
        // error.
        if (platform::stopRequested()) return Ending::Stopped;
        if (n == Connection::kTimedOut)
          _DEBUG(__LINE__, "tunro", 1, "Connection Error.\n");
        else
          _DEBUG(__LINE__, "tunro", 1, "Connection error in recv main() size: %zd nextsize: %lld\n",
                 n, static_cast<long long>(state.nextsize));
        server_close();
        if (!recover(state)) return Ending::Stopped;
        continue;
      }
      // While no file is open the audio is dropped but still counted, which keeps the boundaries
      // in step.
      if (state.outputFile.isOpen() &&
          !state.outputFile.write(buffer.data(), static_cast<std::size_t>(n))) {
        _DEBUG(__LINE__, "tunro", 1, "Error writing output. Disk full ?\n");
        return Ending::Failed;
      }
    }

    const std::int64_t metaint = state.info->metaint;
    if (state.tempsize == metaint) {
      Ending ending = Ending::Stopped;
      if (!boundary(state, ending)) return ending;
    } else if (state.tempsize > metaint) {
      _DEBUG(__LINE__, "tunro", 1, "Error tempsize > metaint\n");
      return Ending::Failed;
    } else {
      state.tempsize += n;
    }
    // Reads info again instead of using metaint above, since boundary() may have replaced the
    // connection.
    const std::int64_t left = state.info->metaint - state.tempsize;
    // The remainder is chosen only when it is at most kPiece, so a read never exceeds the buffer
    // or runs into the metadata block.
    state.nextsize = state.tempsize + kPiece < state.info->metaint ? kPiece : left;

    // uptime moves only in boundary(), so a positive limit takes effect at the end of an interval.
    if (settings.timeToStop != -1 &&
        state.uptime >= static_cast<std::uint64_t>(settings.timeToStop)) {
      _DEBUG(__LINE__, "tunro", 3, "TimeToStop reached. Stopping Tunro.\n");
      return Ending::Stopped;
    }
  }
}

}  // namespace

int tunroMain(int argc, char** argv) {
  installOutOfMemoryHandler();
  cmdLine = parseCommandLine(argc, argv);
  testCommandLine();
  const CommandLine& settings = *cmdLine;

  CaptureState state;
  state.log = std::fopen(settings.logFile.c_str(), "a+");
  if (state.log == nullptr) state.log = stdout;
  SetDebugFile(state.log);

  if (settings.background == 1 && !platform::detach())
    _DEBUG(__LINE__, "tunro", 1, "Unable to go to the background; staying in the foreground.\n");
  platform::installStopHandlers();
  tunroStats = Stats{};

  ensureDirectory(settings.saveDirectory, false);
  checkWeekBackup();

  start_time = platform::now();
  state.nextStatsTime = platform::now() + kStatsPeriod;

  // A connection whose stream information cannot be read leads to another attempt; only a stop
  // signal ends the loop without it.
  while (!state.info && !platform::stopRequested()) {
    reconnect(5, -1, 0, nullptr);
    if (platform::stopRequested()) break;
    state.info = readStreamInfo();
  }

  Ending ending = Ending::Stopped;
  if (state.info) {
    state.extension = extensionFor(state.info->content_type);
    _DEBUG(__LINE__, "tunro", 3, "Using extension: %s\n", state.extension.c_str());
    resetCounts(state);
    ending = captureLoop(state);
  }

  std::fputs("\n", stdout);
  std::fflush(stdout);
  server_close();
  state.info.reset();
  state.outputFile.close();
  // Detached before the log is closed, so no later message goes to a closed stream.
  SetDebugFile(nullptr);
  if (state.log != stdout) std::fclose(state.log);
  // The settings reference above dangles from here on.
  cmdLine.reset();
  return ending == Ending::Failed ? kExitRecordingFailed : 0;
}

// Matches prefixes, so "audio/mpeg; x=1" still gives mp3; an unlisted type such as "audio/wav"
// falls back to mp3 too.
std::string extensionFor(const std::string& contentType) {
  if (startsWith(contentType, "audio/mpeg")) return "mp3";
  if (startsWith(contentType, "audio/aacp")) return "aac";
  if (startsWith(contentType, "application/ogg")) return "ogg";
  return "mp3";
}
