// The output of a recording: the file that receives the audio of the moment, and the
// cut from one file to the next. A cut can wait for the first audio frame header after
// the cut point, so that every file starts with a frame and ends with a whole one; the
// audio read meanwhile (at most frameSearchSpan(kFrameCutBound) bytes) is held and then
// split between the two files, so that the files joined still hold every audio byte in
// order. Song cuts can also be tuned (splitcut.h): moved by an offset, and to the
// quietest stretch near it; the audio is then held behind the stream as long as the cut
// needs, and the cut decided within it.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "recording/frames.h"
#include "recording/outfile.h"
#include "recording/splitcut.h"

// How far after a cut point a frame header is looked for before the cut is made at the
// cut point itself.
inline constexpr std::size_t kFrameCutBound = 8192;

class AudioOutput {
 public:
  // What the file before a cut gets once it has received its last audio, before it is
  // closed: its ID3v1 tag, or nothing.
  struct Ending {
    std::vector<unsigned char> tail;
  };

  AudioOutput() = default;
  AudioOutput(const AudioOutput&) = delete;
  AudioOutput& operator=(const AudioOutput&) = delete;
  ~AudioOutput() { close(); }

  // True when audio written now reaches a file (the next file during a pending cut), or
  // is held for a tuned cut.
  bool isOpen() const {
    return file_.isOpen() || (pending_ && pending_->file.isOpen()) || (tuned_ && tuned_->file.isOpen()) ||
           unwritten_ < window_.size();
  }

  // True when the file after the last cut is open.
  bool currentOpen() const { return file_.isOpen(); }

  // Writes audio. False when a file took fewer bytes than it was given (disk full).
  bool write(const void* data, std::size_t n);

  // Ends the current file with `ending` and sends the audio from now on to `next` (which
  // may be closed: the audio is then dropped). With `frames`, the current file first
  // takes the audio up to the first confirmed frame header within kFrameCutBound bytes;
  // a cut still pending is settled first with the audio held so far.
  void cut(Ending ending, OutputFile next, std::optional<FrameKind> frames);

  // Settles a pending cut with the audio held so far, then closes the current file
  // without anything appended. False when the held audio could not be written whole.
  bool close();

  // True while a cut waits for its frame header, or for the audio a tuned cut needs.
  bool cutPending() const { return pending_.has_value() || tuned_.has_value(); }

  // Tunes every cut from now on: moved by tuning.offsetMs, and with tuning.silenceMs on
  // MPEG audio cut on frames, to the quietest stretch within that window, measured by
  // `levels` (a decoder, called at the first cut that searches; once it measures
  // nothing, no cut searches again). The audio that the tuning needs is held back: a file
  // may be that far behind the stream.
  void setSplit(SplitTuning tuning, FrameLevels levels);

  // The stream whose audio comes from now on (a new connection): its frames and its
  // bitrate in kbit/s (icy-br; 0 or less: not known). Tuned cuts turn times into bytes at
  // the rate of its first frames (their lengths over their durations), else at the bitrate.
  void setStream(std::optional<FrameKind> frames, int bitrate);

  // Writes the audio held for tuned cuts, a pending one settled with what is held: before
  // a gap in the audio (a lost connection). A short write is told by the next write().
  void writeHeld();

 private:
  struct Pending {
    OutputFile file;  // the file before the cut, still open
    Ending ending;
    FrameKind kind;
  };

  // Writes held[0, split) to the file before the cut, ends it, and the rest to the new file.
  bool settle(std::size_t split);
  bool settleFinal();

  // A tuned cut waiting for the audio it needs.
  struct TunedCut {
    OutputFile file;  // the file before the cut, still open
    Ending ending;
    std::optional<FrameKind> frames;
    bool search = false;
    std::size_t at = 0;  // the cut point in window_
  };

  bool searches() const;
  // The stream's rate in bytes per second: from its first frames once measured (`now`:
  // with what has come of them), else from its bitrate; 0 when not known.
  void measureRate(bool now);
  double rate() const;
  bool writeTuned(const unsigned char* bytes, std::size_t n);
  void cutTuned(Ending ending, OutputFile next, std::optional<FrameKind> frames);
  SplitDecision decideTuned(bool final);
  bool settleTuned(std::size_t at);
  // Writes what the hold-back no longer needs (unless a cut waits), then drops from the
  // buffer what the decoder no longer needs.
  bool releaseTuned();
  void trimTuned();

  OutputFile file_;
  std::optional<Pending> pending_;
  std::vector<unsigned char> held_;  // audio after a pending cut's point, not yet written
  bool failed_ = false;              // held audio could not be written at a cut

  SplitTuning tuning_;
  FrameLevels levels_;
  bool levelsFailed_ = false;        // the decoder measured nothing: no more searches
  std::optional<FrameKind> streamFrames_;
  double bitrateRate_ = 0;           // bytes per second from icy-br; 0: not known
  std::optional<double> frameRate_;  // bytes per second from the stream's first frames
  std::vector<unsigned char> probe_;  // the stream's first audio, until its rate is known
  bool probed_ = false;
  std::size_t probeTried_ = 0;       // the probe's size when it was last measured
  std::optional<TunedCut> tuned_;
  // The audio of tuned cuts: [windowBegin_, unwritten_) written already, kept for the
  // decoder; [unwritten_, end) held.
  std::vector<unsigned char> window_;
  std::size_t windowBegin_ = 0;
  std::size_t unwritten_ = 0;
};
