// Start-up, the capture loop and shutdown.
#include "recording/tunro.h"

#include <algorithm>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <cstdio>

#include "platform/platform.h"
#include "recording/capture.h"
#include "recording/interval.h"
#include "recording/savefolder.h"
#include "recording/stats.h"
#include "recording/status.h"
#include "recording/titles.h"
#include "settings/cmdline.h"
#include "settings/pool.h"
#include "stream/http.h"
#include "stream/mynet.h"
#include "stream/ogg.h"
#include "support/debug.h"
#include "support/mytime.h"
#include "support/tool.h"

std::time_t start_time = 0;
std::time_t current_time = 0;

namespace {

constexpr int kStatsPeriod = 3600;

// How the loop ended.
enum class Ending { Stopped, TimeUp, Failed, FileComplete };

// What the answer of a new connection means for a file recorded once: a file begins, goes
// on, is sent again from its start, or the answer is a stream.
void takeFileAnswer(CaptureState& state) {
  const FileAnswer file = fileAnswer(state.fetch, *state.stream.info, currentServer());
  const auto bytes = [](std::uint64_t n) { return static_cast<unsigned long long>(n); };
  if (file.fetch && !state.fetch) {
    _DEBUG(__LINE__, "tunro", 3, "The answer is a file of %llu bytes: recording it once.\n",
           bytes(file.fetch->length));
  } else if (file.fetch && state.stream.info->partial) {
    _DEBUG(__LINE__, "tunro", 3, "The server sends the rest of the file from byte %llu.\n",
           bytes(file.fetch->received - file.skip));
  } else if (file.fetch) {
    _DEBUG(__LINE__, "tunro", 2, "The server sends the whole file again: skipping the %llu bytes received already.\n",
           bytes(file.skip));
  } else if (state.fetch) {
    _DEBUG(__LINE__, "tunro", 2, "The answer is no file now: recording it as a stream.\n");
  }
  if (file.missing > 0)
    _DEBUG(__LINE__, "tunro", 1, "The server went on past the byte asked for: %llu bytes of the file are missing.\n",
           bytes(file.missing));
  state.fetch = file.fetch;
  state.stream.skip = file.skip;
}

// Takes over the record of a new connection: what its content type means, a chunked
// decoder when its answer is chunked, and a fresh count of the metadata interval.
void beginConnection(CaptureState& state, std::unique_ptr<StreamInfo> info) {
  StreamReader& stream = state.stream;
  stream.info = std::move(info);
  takeFileAnswer(state);
  stream.format = streamFormat(stream.info->content_type, stream.info->metaint);
  stream.chunked.reset();
  if (stream.info->chunked) {
    _DEBUG(__LINE__, "tunro", 3, "Chunked answer: decoding the transfer coding.\n");
    stream.chunked.emplace(server_socket);
  }
  stream.demux = IcyDemuxer(stream.info->metaint);
  state.outputFile.beginStream(stream.format.ogg);
  // Song mode records a stream without titles into one file: under an Ogg type, its
  // audio is kept until it is known whether it has songs of its own.
  state.outputFile.keepUndecided(stream.format.ogg && !stream.format.titlesInBand && cmdLine->mavoMode == 0);
  state.outputFile.setStream(stream.format.frames, stream.info->bitrate);
  // A new socket wakes for anything until told otherwise.
  stream.wakeAmount = wakeAmountFor(cmdLine->writeDelay, stream.info->bitrate);
  stream.drained = false;
  stream.readSize = kRecvPiece;
}

// Replaces a lost connection; the audio of the new one goes on into the same file.
// False when a stop was requested, before or meanwhile: a connection ended by a stop
// is no loss, and nothing says it is. `why` holds the loss as it was logged.
bool recover(CaptureState& state, DebugErrorWatch& why) {
  if (platform::stopRequested()) return false;
  // The server may be a redirect's or a playlist's: its URL is shown as the log shows it.
  state.notices.say((why.last().empty() ? std::string("Connection lost.") : why.last()) + " (" +
                    shownUrl(currentServer()) + ")");
  why.clear();
  state.outputFile.writeHeld();  // the audio held for a song cut goes before the gap
  songInterrupted(state);  // audio is lost until the new connection
  server_close();
  // A file is asked for from where it stopped.
  std::optional<RangeRequest>& range = state.reconnection.options.range;
  range.reset();
  if (state.fetch) range = RangeRequest{state.fetch->server, state.fetch->received};
  std::unique_ptr<StreamInfo> fresh = connectStream(state.reconnection);
  if (!fresh) return false;
  beginConnection(state, std::move(fresh));
  return true;
}

// The downloaded amount as the status functions take it (a count times a size): the
// boundaries times metaint, or the audio bytes themselves without metadata.
std::pair<std::uint64_t, int> downloaded(const CaptureState& state) {
  const int metaint = state.stream.info->metaint;
  if (metaint > 0) return {state.metaCount, metaint};
  return {state.audioBytes, 1};
}

// A failure that ends the recording: on the console too (on a line of its own when the
// status line is showing), whatever the console mode.
void sayError(CaptureState& state, const std::string& text) {
  if (state.notices.enabled())
    state.notices.say(text);
  else
    std::fprintf(stderr, "%s\n", text.c_str());
}

void drawStatus(CaptureState& state) {
  const CommandLine& settings = *cmdLine;
  // Titles come from the metadata, or from the comment headers of an Ogg stream.
  const bool titles = state.stream.format.titlesInBand || state.outputFile.oggPages();
  if (settings.quietMode == 0) {
    const std::optional<int> hour =
        settings.mavoMode ? std::optional<int>(getHour()) : std::nullopt;
    const auto [count, size] = downloaded(state);
    const std::string line = statusLine(
        state.uptime, count, size, titles ? &state.currentTitle : nullptr,
        !titles || !state.announcedTitle ? nullptr : &*state.announcedTitle, hour);
    const std::string bytes = consoleRedraw(line, state.statusWidth);
    std::fflush(stdout);
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
    state.notices.statusShown();
  } else if (settings.guiMode != 0) {
    std::optional<Countdown> remaining;
    if (settings.mavoMode == 1)
      remaining = countdown(getHour(), getMinute(), getSec(), settings.intervalType,
                            settings.cutDelay);
    const std::string line = frontEndLine(&state.currentTitle,
                                          state.announcedTitle ? &*state.announcedTitle : nullptr,
                                          settings.nextTitle, remaining);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
}

// The hourly statistics block; false when it was written short.
bool writeStats(CaptureState& state) {
  if (current_time < state.nextStatsTime) return true;
  const auto [count, size] = downloaded(state);
  const std::string block = getStats(state.uptime, count, size, tunroStats);
  if (!writeLog(block)) {
    _DEBUG(__LINE__, "tunro", 1, "Fwrite error.\n");
    return false;
  }
  state.nextStatsTime = current_time + kStatsPeriod;
  return true;
}

// The cue sheet of the interval file just opened (none when `opened` names none), with
// the title playing as its first track.
void beginCueSheet(CaptureState& state, const IntervalOpened& opened) {
  const StreamInfo& info = *state.stream.info;
  state.cue.begin(opened.path.empty() ? std::nullopt : std::optional(opened.path), opened.appended,
                  state.stream.format.frames, info.bitrate, cleanStationName(info.name), state.extension,
                  platform::now());
}

// The first steps of a boundary, in their order: the interval cut (when `cut`), the
// counters, the status and the statistics. False when the statistics could not be
// written.
bool clockSteps(CaptureState& state, bool cut) {
  const CommandLine& settings = *cmdLine;
  const StreamInfo& info = *state.stream.info;
  if (cut) {
    IntervalOpened opened;
    cutInterval(state.mark, state.outputFile, settings, stationNameAsSent(info.name, state.charset()),
                info.content_type, state.extension, &state.folderLock, &opened);
    if (settings.cueSheet != 0) beginCueSheet(state, opened);
  }

  ++state.metaCount;
  current_time = platform::now();
  state.uptime = current_time > start_time ? static_cast<std::uint64_t>(current_time - start_time) : 0;

  drawStatus(state);
  return writeStats(state);
}

// A metadata boundary of the capture loop: the clock steps, then the block and the
// title it may carry.
class LoopSteps : public BoundarySteps {
 public:
  LoopSteps(CaptureState& state, DebugErrorWatch& why, std::span<char> buffer)
      : state_(state), why_(why), buffer_(buffer) {}

  // How the recording ends, once run() said End.
  Ending ending = Ending::Stopped;

  bool cuts(std::string_view block) override {
    const CommandLine& settings = *cmdLine;
    if (settings.mavoMode != 0) {
      // Decided once: the clock may pass into the next slot before run() looks again.
      intervalCut_ = mustCut(state_.mark, settings);
      return *intervalCut_;
    }
    const std::size_t size = 16u * static_cast<unsigned char>(block.front());
    const std::optional<std::string> title =
        size == 0 ? std::nullopt : titleOfBlock(block.substr(1, size), state_.charset());
    return title && !title->empty() && titleStep(state_, settings, *title) == TitleStep::NewSong;
  }

  Next run(std::string_view& pending, bool whole) override {
    const CommandLine& settings = *cmdLine;
    StreamReader& stream = state_.stream;
    if (!whole && settings.writeDelay > 0) {
      // A block still to come is read as it comes, whatever writedelay asks of the
      // audio; what follows it is left to gather again.
      server_socket.setWakeAmount(1);
      stream.drained = true;
    }
    // A boundary whose block has not come is handled once the block has begun to
    // arrive, as a pass that reads nothing and only waits: a server silent at the
    // boundary is a lost connection before anything of the boundary is shown.
    if (pending.empty() && stream.source().waitReadable(kWait) != platform::WaitResult::Ready) {
      if (platform::stopRequested()) return end(Ending::Stopped);
      _DEBUG(__LINE__, "tunro", 1, "Connection Error.\n");
      return recovered();
    }
    const bool cut = settings.mavoMode != 0 &&
                     (intervalCut_ ? *intervalCut_ : mustCut(state_.mark, settings));
    intervalCut_.reset();
    if (!clockSteps(state_, cut)) return end(Ending::Failed);
    MetaBlock block = readMeta(stream.source(), stream.demux, pending, buffer_);
    if (block.lost) return recovered();
    if (block.text) state_.newTitle = getTitleAsSent(*block.text, state_.charset());
    if (state_.newTitle && !state_.newTitle->empty()) handleTitle(state_);
    state_.newTitle.reset();
    oggBeginning(state_, OggMoment::Boundary);
    return Next::Go;
  }

  // An Ogg stream's audio is read as pages even while no file is open, and a new
  // logical stream may begin a song after any piece; a cue sheet counts the audio
  // before each boundary.
  bool piecewise() const override { return state_.stream.format.ogg || state_.cue.active(); }

  bool audio(std::string_view bytes) override {
    const bool ogg = state_.stream.format.ogg;
    while (!bytes.empty()) {
      // An Ogg stream goes out a page at a time (cut before each capture pattern), so
      // that each new logical stream is looked at before the next one begins, however
      // many of them one read brought.
      const std::size_t next = ogg ? bytes.find(kOggCapture, 1) : std::string_view::npos;
      const std::string_view piece = bytes.substr(0, next);
      bytes.remove_prefix(piece.size());
      if ((ogg || state_.outputFile.isOpen()) && !state_.outputFile.write(piece.data(), piece.size())) return false;
      oggBeginning(state_, OggMoment::Audio);
      state_.cue.audio({reinterpret_cast<const unsigned char*>(piece.data()), piece.size()});
    }
    return true;
  }

 private:
  Next end(Ending how) {
    ending = how;
    return Next::End;
  }
  Next recovered() { return recover(state_, why_) ? Next::Reconnected : end(Ending::Stopped); }

  CaptureState& state_;
  DebugErrorWatch& why_;
  std::span<char> buffer_;
  std::optional<bool> intervalCut_;
};

// Song mode records a stream without metadata into one file named after the station,
// opened at once: an Ogg stream has songs of its own, unless its bytes turn out to be no
// Ogg pages, and the audio kept meanwhile goes into the file then (as soon as that is
// known, not at the next read, which may never come).
void openStationFileWhenDue(CaptureState& state) {
  const bool songsOfItsOwn = state.stream.format.ogg && !state.outputFile.notOgg();
  if (cmdLine->mavoMode == 0 && !state.outputFile.isOpen() && !songsOfItsOwn)
    openStationFile(state, stationForNames(state));
}

// A stream without metadata has no boundaries: the same steps run on the clock, once a
// second, and song mode records into one file named after the station.
bool clockTick(CaptureState& state) {
  // Opened before the status is drawn, so that the first front-end line names it.
  openStationFileWhenDue(state);
  const std::time_t now = platform::now();
  if (state.lastTick != -1 && now >= state.lastTick && now - state.lastTick < 1) return true;
  state.lastTick = now;
  const CommandLine& settings = *cmdLine;
  return clockSteps(state, settings.mavoMode != 0 && mustCut(state.mark, settings));
}

// One read of the capture loop, of up to `stream.readSize` bytes of `buffer` whatever
// the next boundary (the size of the next one is decided from what this one got:
// nextReadSize): the demuxer splits what came. With writedelay, the connection wakes the
// loop only once about that much audio is waiting, and each wait lasts at most
// writedelay, so a slow stream is still written that often; the 10 s silence rule holds
// over the waits together.
ssize_t readStream(StreamReader& stream, std::span<char> buffer) {
  const int delay = cmdLine->writeDelay;
  if (delay > 0) server_socket.setWakeAmount(stream.wakeAmount);
  const std::size_t size = std::min(stream.readSize, buffer.size());
  const ssize_t n = readWithin(stream.source(), buffer.data(), size, kWait,
                               {stream.drained, std::chrono::milliseconds(delay)});
  // A read that did not fill its size took all there was: the next one waits first.
  stream.drained = n > 0 && static_cast<std::size_t>(n) < size;
  stream.readSize = nextReadSize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return n;
}

// Drops the bytes of a file sent again that were received already, and any byte past
// the file's end; counts the rest of `input` as received.
void takeFileBytes(CaptureState& state, std::string_view& input) {
  StreamReader& stream = state.stream;
  const std::size_t drop = static_cast<std::size_t>(std::min<std::uint64_t>(stream.skip, input.size()));
  stream.skip -= drop;
  input.remove_prefix(drop);
  if (!state.fetch) return;
  const std::uint64_t left = state.fetch->length - std::min(state.fetch->received, state.fetch->length);
  if (input.size() > left) input = input.substr(0, static_cast<std::size_t>(left));
  state.fetch->received += input.size();
}

// Reads the stream until a failure, timetostop, a stop signal or the end of a file.
Ending captureLoop(CaptureState& state) {
  const CommandLine& settings = *cmdLine;
  // Its pages are touched only as far as reads fill them: a stream at its rate, read
  // kRecvPiece at a time, never makes the rest resident.
  const auto storage = std::make_unique_for_overwrite<char[]>(kRecvMost);
  const std::span<char> buffer(storage.get(), kRecvMost);
  DebugErrorWatch why;  // the logged reason of a lost connection, for the console
  LoopSteps steps(state, why, buffer);
  for (;;) {
    if (platform::stopRequested()) return Ending::Stopped;
    if (state.fetch && state.fetch->complete()) {
      _DEBUG(__LINE__, "tunro", 2, "The whole file has been received (%llu bytes): the recording ends.\n",
             static_cast<unsigned long long>(state.fetch->length));
      return Ending::FileComplete;
    }
    why.clear();  // only what this pass logs can be the reason of its loss
    StreamReader& stream = state.stream;
    const ssize_t n = readStream(stream, buffer);
    if (n <= 0) {
      if (platform::stopRequested()) return Ending::Stopped;
      if (n == kTimedOut)
        _DEBUG(__LINE__, "tunro", 1, "Connection Error.\n");
      else
        _DEBUG(__LINE__, "tunro", 1, "Connection error in recv main() size: %zd nextsize: %zu\n", n,
               stream.readSize);
      if (!recover(state, why)) return Ending::Stopped;
      continue;
    }
    std::string_view input(buffer.data(), static_cast<std::size_t>(n));
    takeFileBytes(state, input);
    if (!stream.format.titlesInBand && !clockTick(state)) return Ending::Failed;

    // What was read of a lost connection after its boundary is no part of the new one.
    switch (splitRead(stream.demux, input, state.outputFile, steps, state.audioBytes)) {
      case ReadEnd::Done:
        if (!stream.format.titlesInBand) openStationFileWhenDue(state);
        break;
      case ReadEnd::Reconnected:
        break;
      case ReadEnd::End:
        return steps.ending;
      case ReadEnd::WriteFailed:
        _DEBUG(__LINE__, "tunro", 1, "Error writing output. Disk full ?\n");
        sayError(state, "Error writing output. Disk full ?");
        return Ending::Failed;
    }

    if (settings.timeToStop != -1 &&
        state.uptime >= static_cast<std::uint64_t>(settings.timeToStop))
      return Ending::TimeUp;
  }
}

// Says why the run ends when it was asked to: timetostop, or the stop signal that came.
void logStop(Ending ending) {
  const platform::StopCause cause = platform::stopCause();
  if (ending == Ending::TimeUp || cause == platform::StopCause::Timer)
    _DEBUG(__LINE__, "tunro", 3, "TimeToStop reached. Stopping Tunro.\n");
  else if (cause == platform::StopCause::Interrupt || cause == platform::StopCause::Terminate)
    _DEBUG(__LINE__, "tunro", 3, "%s received. Stopping Tunro.\n",
           cause == platform::StopCause::Interrupt ? "SIGINT" : "SIGTERM");
}

}  // namespace

Reconnection poolReconnection(const CommandLine& settings, ConsoleNotices& notices) {
  Reconnection with;
  if (!serversPool.empty()) with.nextServer = [] { return getSettings(serversPool, poolPosition); };
  with.options = {settings.userAgent, settings.tlsVerify != 0, settings.caFile, settings.proxy, std::nullopt};
  with.connections = &tunroStats.reconnections;
  with.say = [&notices](const std::string& line) { notices.say(line); };
  return with;
}

int wakeAmountFor(int delayMs, int bitrate) {
  if (delayMs <= 0) return 1;
  if (bitrate <= 0) return kWakeMost;
  // kbit/s x ms / 8 = bytes; in 64 bits, for any bitrate a header may announce.
  const std::int64_t bytes = static_cast<std::int64_t>(bitrate) * delayMs / 8;
  return static_cast<int>(std::clamp<std::int64_t>(bytes, 1, kWakeMost));
}

int tunroMain(int argc, char** argv) {
  platform::setUpConsole();
  installOutOfMemoryHandler();
  cmdLine = parseCommandLine(argc, argv);
  testCommandLine();
  const CommandLine& settings = *cmdLine;

  CaptureState state;
  if (settings.mavoMode == 0 && (settings.splitOffset != 0 || settings.splitSilence > 0))
    state.outputFile.setSplit({settings.splitOffset, settings.splitSilence},
                              settings.splitSilence > 0 ? decoderLevels() : FrameLevels());
  // The setting was checked with the same converter: it opens.
  if (!isAutoCharset(settings.charset)) state.titleCharset = platform::CharsetConverter::open(settings.charset);
  state.outputFile.holdBeginnings(settings.mavoMode == 0);
  openLog(settings.logFile);

  platform::installStopHandlers();
  tunroStats = Stats{};

  // A folder that cannot be made ends the start-up: said on the console too.
  ensureDirectory(settings.saveDirectory, true, FolderLink::Followed);
  if (settings.incomplete != 0 && settings.mavoMode == 0)
    ensureDirectory(incompleteDirectory(settings.saveDirectory), true);
  checkWeekBackup();
  state.folderLock = lockSaveDirectory(settings.saveDirectory);

  // Only now, with every check that can fail behind it, so that its failures still
  // reach the caller's exit status; connecting happens in the background.
  if (settings.background == 1 && !platform::detach())
    _DEBUG(__LINE__, "tunro", 1, "Unable to go to the background; staying in the foreground.\n");
  notePid(state.folderLock, platform::processId());

  start_time = platform::now();
  state.nextStatsTime = platform::now() + kStatsPeriod;
  // Wall-clock time from here, honoured in every state: connecting, waiting between
  // attempts, waiting for data (the timer raises the stop flag that every wait watches).
  if (settings.timeToStop != -1) platform::stopAfter(settings.timeToStop);
  // With the log on standard error, its own lines already say what a notice would.
  state.notices = ConsoleNotices(settings.quietMode == 0 && settings.logFile != "-");

  Ending ending = Ending::Stopped;
  // The first attempt is made at once; only retries wait.
  state.reconnection = poolReconnection(settings, state.notices);
  if (std::unique_ptr<StreamInfo> info = connectStream(state.reconnection, true)) {
    beginConnection(state, std::move(info));
    const StreamFormat& format = state.stream.format;
    state.extension = format.extension;
    if (!format.knownType)
      _DEBUG(__LINE__, "tunro", 2, "Unknown content type `%s': recording as mp3.\n",
             cleanServerText(state.stream.info->content_type).c_str());
    _DEBUG(__LINE__, "tunro", 3, "Using extension: %s\n", state.extension.c_str());
    ending = captureLoop(state);
  }
  logStop(ending);

  state.notices.finish();
  server_close();
  if (state.stream.info) {
    oggBeginning(state, OggMoment::End);
    songInterrupted(state);
  }
  // Audio held for a cut on a frame header is written only now.
  if (!state.outputFile.close() && ending != Ending::Failed) {
    _DEBUG(__LINE__, "tunro", 1, "Error writing output. Disk full ?\n");
    sayError(state, "Error writing output. Disk full ?");
    ending = Ending::Failed;
  }
  songClosed(state);
  state.stream.info.reset();
  closeLog();
  cmdLine.reset();
  return ending == Ending::Failed ? kExitRecordingFailed : 0;
}

