// Start-up, the capture loop and shutdown.
#include "recording/tunro.h"

#include <algorithm>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>
#include <cstdio>

#include "platform/platform.h"
#include "platform/platform_service.h"
#include "recording/capture.h"
#include "recording/interval.h"
#include "recording/savefolder.h"
#include "recording/service.h"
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

// Why a connection is given up when the server sends nothing.
const std::string kNoData = "no data for " + std::to_string(kWaitSeconds) + " seconds";

// How the loop ended.
enum class Ending { Stopped, TimeUp, SizeReached, Failed, FileComplete };

// What the answer of a new connection is to the file recorded once before it: no such
// file (or the answer is a stream now), the same file going on from the last byte
// received, or another version of it, sent whole or in part.
enum class FileTurn { Other, Continues, Changed, AskAgain };

// What the answer of a new connection means for a file recorded once: a file begins, goes
// on, is sent again from its start, has changed, or the answer is a stream.
FileTurn takeFileAnswer(CaptureState& state) {
  const FileAnswer file = fileAnswer(state.fetch, *state.stream.info, currentServer());
  const auto bytes = [](std::uint64_t n) { return static_cast<unsigned long long>(n); };
  if (file.askAgain) {
    _DEBUG(__LINE__, "tunro", 2, "The file changed on the server: asking for the whole of the new one.\n");
  } else if (file.changed) {
    _DEBUG(__LINE__, "tunro", 2, "The file changed on the server: recording the new one from its start (%llu bytes).\n",
           bytes(file.fetch->length));
  } else if (file.fetch && !state.fetch) {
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
  FileTurn turn = FileTurn::Other;
  if (file.askAgain)
    turn = FileTurn::AskAgain;
  else if (file.changed)
    turn = FileTurn::Changed;
  else if (file.fetch && state.fetch)
    turn = FileTurn::Continues;
  state.fetch = file.fetch;
  state.stream.skip = file.skip;
  return turn;
}

// Takes over the record of a new connection: what its content type means, a chunked
// decoder when its answer is chunked, and a fresh count of the metadata interval; what
// its answer is to a file recorded once before it.
FileTurn beginConnection(CaptureState& state, std::unique_ptr<StreamInfo> info) {
  StreamReader& stream = state.stream;
  stream.info = std::move(info);
  const FileTurn turn = takeFileAnswer(state);
  const bool continues = turn == FileTurn::Continues;
  stream.format = streamFormat(stream.info->content_type, stream.info->metaint);
  stream.chunked.reset();
  if (stream.info->chunked) {
    _DEBUG(__LINE__, "tunro", 3, "Chunked answer: decoding the transfer coding.\n");
    stream.chunked.emplace(server_socket);
  }
  stream.demux = IcyDemuxer(stream.info->metaint);
  state.outputFile.beginStream(stream.format.ogg, continues);
  // Song mode records a stream without titles into one file: under an Ogg type, its
  // audio is kept until it is known whether it has songs of its own.
  state.outputFile.keepUndecided(stream.format.ogg && !stream.format.titlesInBand && cmdLine->mavoMode == 0);
  state.outputFile.setStream(stream.format.frames, stream.info->bitrate);
  // A new socket wakes for anything until told otherwise.
  stream.wakeAmount = wakeAmountFor(cmdLine->writeDelay, stream.info->bitrate);
  stream.drained = false;
  stream.received = 0;
  stream.readSize = kRecvPiece;
  return turn;
}

// What a gap in the audio does to the song being recorded: a new logical stream held has
// all the headers it will get, so its song begins before the gap (the next connection's
// pages never go into it unless they are its own), and the song playing lost audio.
void songGap(CaptureState& state) {
  oggBeginning(state, OggMoment::End);
  songInterrupted(state);
}

// The file recorded once changed on the server after `received` bytes of it: they are
// never joined to the new one. In song mode they end their file, which goes into
// incomplete/ with incomplete (else it stays, and the log says so), and the new file is
// recorded from its start into a file of its own, under the existing rule; an interval
// file goes on with the new one, as it goes on after any gap.
void fileChanged(CaptureState& state, std::uint64_t received) {
  const auto bytes = static_cast<unsigned long long>(received);
  oggBeginning(state, OggMoment::End);
  if (cmdLine->mavoMode != 0) {
    _DEBUG(__LINE__, "tunro", 2, "The interval file keeps the %llu bytes received of the file before it changed.\n",
           bytes);
    return;
  }
  if (!state.outputFile.currentOpen()) return;
  songInterrupted(state, true);
  if (!state.songIncomplete)
    _DEBUG(__LINE__, "tunro", 2, "%s keeps the %llu bytes received of the file before it changed.\n",
           state.songPath.c_str(), bytes);
  endSong(state);
  // The new file is named as the first one was.
  state.stationFileTried = false;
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
  // Audio is lost until the new connection, unless a file asked for again goes on where
  // it stopped.
  const bool resumable = state.fetch.has_value();
  if (!resumable) songGap(state);
  server_close();
  for (bool again = false;; again = true) {
    // A file is asked for from where it stopped, if it is still the same file.
    std::optional<RangeRequest>& range = state.reconnection.options.range;
    range.reset();
    const std::uint64_t received = state.fetch ? state.fetch->received : 0;
    if (state.fetch) range = RangeRequest{state.fetch->server, received, state.fetch->ifRange()};
    // A part of another version is followed at once by the request for all of it.
    std::unique_ptr<StreamInfo> fresh = connectStream(state.reconnection, again);
    if (!fresh) return false;
    const FileTurn turn = beginConnection(state, std::move(fresh));
    if (turn == FileTurn::Changed || turn == FileTurn::AskAgain)
      fileChanged(state, received);
    else if (turn != FileTurn::Continues && resumable && !again)
      songGap(state);
    if (turn == FileTurn::AskAgain) {
      server_close();
      continue;
    }
    // Until the first block tells whether the station has moved on to another song, the
    // audio of the new connection belongs to no song: it is held (one metaint at most).
    // The rest of a file, or a file that changed, has its song decided already.
    if (turn == FileTurn::Other && holdsAcrossGap(state)) state.outputFile.holdAudio();
    return true;
  }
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
    // The terminal's width at each redraw: it follows a resize.
    const std::string bytes = consoleRedraw(line, state.statusWidth, platform::terminalColumns());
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
// the title playing as its first track. The station name is read in the charset of the
// settings, as the tags and the titles are.
void beginCueSheet(CaptureState& state, const IntervalOpened& opened) {
  const StreamInfo& info = *state.stream.info;
  state.cue.begin(opened.path.empty() ? std::nullopt : std::optional(opened.path), opened.appended,
                  state.stream.format.frames, info.bitrate, cleanStationName(info.name, state.charset()),
                  state.extension, platform::now());
}

// The first steps of a boundary, in their order: the interval cut (when `cut`), the
// counters, the status and the statistics. False when the statistics could not be
// written.
bool clockSteps(CaptureState& state, bool cut) {
  const CommandLine& settings = *cmdLine;
  const StreamInfo& info = *state.stream.info;
  if (cut) {
    IntervalOpened opened;
    // The name of the file the slot goes into when its own is in the way.
    std::tm local{};
    const std::string fallback = platform::localTime(platform::now(), local)
                                     ? stationRecordingTitle(stationForNames(state), local, state.charset())
                                     : "";
    cutInterval(state.mark, state.outputFile, settings, stationNameAsSent(info.name, state.charset()),
                info.content_type, state.extension, &state.folderLock, &opened, fallback);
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
    const std::optional<std::string> asSent =
        size == 0 ? std::nullopt : titleAsSentAhead(block.substr(1, size), state_.charset());
    if (!asSent) return false;
    // The title that handleTitle will take: as the title rules leave it.
    const std::string title = stripBadChar(judgeSongTitle(state_, *asSent).title);
    return !title.empty() && titleStep(state_, settings, title) == TitleStep::NewSong;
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
    const platform::WaitResult ready = pending.empty() ? stream.source().waitReadable(kWait) : platform::WaitResult::Ready;
    if (ready != platform::WaitResult::Ready) {
      if (platform::stopRequested()) return end(Ending::Stopped);
      _DEBUG(__LINE__, "tunro", 1, "Connection Error. (%s)\n",
             ready == platform::WaitResult::TimedOut ? kNoData.c_str() : "the wait for data failed");
      return recovered();
    }
    const bool cut = settings.mavoMode != 0 &&
                     (intervalCut_ ? *intervalCut_ : mustCut(state_.mark, settings));
    intervalCut_.reset();
    if (!clockSteps(state_, cut)) return end(Ending::Failed);
    MetaBlock block = readMeta(stream.source(), stream.demux, pending, buffer_);
    if (block.lost) return recovered();
    if (block.text) state_.newTitle = getTitleAsSent(*block.text, state_.charset());
    if (state_.outputFile.holdingAudio())
      titleAfterGap(state_);
    else if (state_.newTitle && !state_.newTitle->empty())
      handleTitle(state_);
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
      if (state_.outputFile.songLost()) songInterrupted(state_);  // pages of the song are missing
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
    reopenLogWhenAsked();  // a SIGHUP is served, and said, as soon as it came
    why.clear();  // only what this pass logs can be the reason of its loss
    StreamReader& stream = state.stream;
    const ssize_t n = readStream(stream, buffer);
    if (n <= 0) {
      if (platform::stopRequested()) return Ending::Stopped;
      // A chunked answer without ICY headers that ends with its last chunk is a file
      // that has come whole: recorded once, never again after a new connection.
      if (n == 0 && stream.chunked && stream.chunked->finished() && !stream.info->icy) {
        _DEBUG(__LINE__, "tunro", 2, "The whole file has been received (%llu bytes): the recording ends.\n",
               static_cast<unsigned long long>(stream.received));
        return Ending::FileComplete;
      }
      if (n == kTimedOut)
        _DEBUG(__LINE__, "tunro", 1, "Connection Error. (%s)\n", kNoData.c_str());
      else
        _DEBUG(__LINE__, "tunro", 1, "Connection error in recv main() size: %zd nextsize: %zu\n", n,
               stream.readSize);
      if (!recover(state, why)) return Ending::Stopped;
      continue;
    }
    std::string_view input(buffer.data(), static_cast<std::size_t>(n));
    stream.received += input.size();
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
    if (settings.maxSize > 0 && state.outputFile.recorded() >= settings.maxSize) return Ending::SizeReached;
  }
}

// The name of the signal that asked for a stop; null for none.
const char* stopSignalName(platform::StopCause cause) {
  switch (cause) {
    case platform::StopCause::Interrupt: return "SIGINT";
    case platform::StopCause::Terminate: return "SIGTERM";
    case platform::StopCause::Hangup: return "SIGHUP";
    case platform::StopCause::None:
    case platform::StopCause::Timer: break;
  }
  return nullptr;
}

// Says why the run ends when it was asked to: timetostop, maxsize, or the stop signal
// that came.
void logStop(Ending ending, const CaptureState& state) {
  const platform::StopCause cause = platform::stopCause();
  if (ending == Ending::SizeReached)
    _DEBUG(__LINE__, "tunro", 3, "MaxSize reached (%llu bytes of audio recorded). Stopping Tunro.\n",
           static_cast<unsigned long long>(state.outputFile.recorded()));
  else if (ending == Ending::TimeUp || cause == platform::StopCause::Timer)
    _DEBUG(__LINE__, "tunro", 3, "TimeToStop reached. Stopping Tunro.\n");
  else if (const char* signal = stopSignalName(cause))
    _DEBUG(__LINE__, "tunro", 3, "%s received. Stopping Tunro.\n", signal);
}

// Makes the save folder, and the folders below it that lead to the log, when the log is
// to be written there: true when the save folder itself was made (its log lines, written
// before the log was open, are said once it is).
bool makeLogFolders(const CommandLine& settings) {
  const std::optional<std::string> below =
      logFolderInSaveDirectory(settings.saveDirectory, settings.logFile, platform::kBackslashSeparates);
  if (!below) return false;
  const bool missing = !platform::directoryExists(settings.saveDirectory);
  if (missing) ensureDirectory(settings.saveDirectory, true, FolderLink::Followed);
  bool refused = false;
  // makeFolders walks the platform's separators: Windows' save folder ends with '\'.
  if (!below->empty()) makeFolders(settings.saveDirectory, platform::nativePath(*below + "log"), refused);
  return missing;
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

namespace {

// A recording run, from the command line to the end of the recording.
int record(int argc, char** argv) {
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
  state.outputFile.endOnWholeFrames(settings.cutOnFrames != 0);
  // A log inside the save folder needs the folder first (a first run makes it).
  const bool madeForLog = makeLogFolders(settings);
  std::string why;
  if (!openLog(settings.logFile, &why))
    std::fprintf(stderr, "Unable to open the log file %s: %s; the log goes to standard output.\n",
                 settings.logFile.c_str(), why.c_str());
  if (madeForLog) {
    _DEBUG(__LINE__, "tunro", 3, "Unable to open %s for writing\n", settings.saveDirectory.c_str());
    _DEBUG(__LINE__, "tunro", 3, "Created %s\n", settings.saveDirectory.c_str());
  }
  openEventLogWhenAsked(settings);

  platform::installStopHandlers();
  tunroStats = Stats{};

  // A folder that cannot be made ends the start-up: said on the console too.
  ensureDirectory(settings.saveDirectory, true, FolderLink::Followed);
  if (settings.incomplete != 0 && settings.mavoMode == 0)
    ensureDirectory(incompleteDirectory(settings.saveDirectory), true);
  checkWeekBackup();
  state.folderLock = lockSaveDirectory(settings.saveDirectory);
  // Numbered songs go on after those of earlier runs, whose names they would take.
  if (settings.mavoMode == 0) state.songNumber = songNumberToGoOnFrom(settings);

  // Only now, with every check that can fail behind it, so that its failures still
  // reach the caller's exit status; connecting happens in the background.
  if (settings.background == 1 && !platform::detach())
    _DEBUG(__LINE__, "tunro", 1, "Unable to go to the background; staying in the foreground.\n");
  notePid(state.folderLock, platform::processId());
  platform::serviceRunning();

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
  std::string lastFailure;  // why the last attempt failed, for a run that never connects
  state.reconnection.lastFailure = &lastFailure;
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
  logStop(ending, state);

  state.notices.finish();
  server_close();
  if (state.stream.info) {
    oggBeginning(state, OggMoment::End);
    songInterrupted(state);
  }
  // Audio held for a cut on a frame header is written only now.
  const bool hadFile = state.outputFile.currentOpen();
  if (!state.outputFile.close() && ending != Ending::Failed) {
    _DEBUG(__LINE__, "tunro", 1, "Error writing output. Disk full ?\n");
    sayError(state, "Error writing output. Disk full ?");
    ending = Ending::Failed;
  }
  if (state.outputFile.leftOut() > 0)
    _DEBUG(__LINE__, "tunro", 3, "The last file ends on its last whole frame: %llu bytes of an unfinished frame left out.\n",
           static_cast<unsigned long long>(state.outputFile.leftOut()));
  songClosed(state, hadFile);
  state.stream.info.reset();
  int status = ending == Ending::Failed ? kExitRecordingFailed : 0;
  if (status == 0 && tunroStats.reconnections == 0) {
    // Retrying until the end is no success: said last, and in the exit status.
    const std::string line = "Nothing was recorded: no connection succeeded" +
                             (lastFailure.empty() ? std::string(" before the stop.") : ". The last failure: " + lastFailure);
    _DEBUG(__LINE__, "tunro", 1, "%s\n", line.c_str());
    std::fprintf(stderr, "%s\n", line.c_str());
    status = kExitNothingRecorded;
  }
  closeLog();
  cmdLine.reset();
  return status;
}

}  // namespace

int tunroMain(int argc, char** argv) {
  platform::setUpConsole();
  const ServiceCommand command = parseServiceCommand(std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
  if (command.kind == ServiceCommand::Kind::None) return record(argc, argv);
  return runServiceCommand(command, argc > 0 ? argv[0] : "tunro", record);
}
