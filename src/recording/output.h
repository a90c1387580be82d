// The output of a recording: the file that receives the audio of the moment, and the
// cut from one file to the next. A cut can wait for the first audio frame header after
// the cut point, so that every file starts with a frame and ends with a whole one; the
// audio read meanwhile (at most frameSearchSpan(kFrameCutBound) bytes) is held and then
// split between the two files, so that the files joined still hold every audio byte in
// order.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "recording/frames.h"
#include "recording/outfile.h"

// How far after a cut point a frame header is looked for before the cut is made at the
// cut point itself.
inline constexpr std::size_t kFrameCutBound = 8192;

class AudioOutput {
 public:
  // What the file before a cut gets once it has received its last audio, before it is
  // closed: its ID3v1 tag, or nothing; and what is done once it is closed, if anything.
  struct Ending {
    std::vector<unsigned char> tail;
    std::function<void()> closed;
  };

  AudioOutput() = default;
  AudioOutput(const AudioOutput&) = delete;
  AudioOutput& operator=(const AudioOutput&) = delete;
  ~AudioOutput() { close(); }

  // True when audio written now reaches a file (the next file during a pending cut).
  bool isOpen() const { return file_.isOpen() || (pending_ && pending_->file.isOpen()); }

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

  // True while a cut waits for its frame header.
  bool cutPending() const { return pending_.has_value(); }

 private:
  struct Pending {
    OutputFile file;  // the file before the cut, still open
    Ending ending;
    FrameKind kind;
  };

  // Writes held[0, split) to the file before the cut, ends it, and the rest to the new file.
  bool settle(std::size_t split);
  bool settleFinal();

  OutputFile file_;
  std::optional<Pending> pending_;
  std::vector<unsigned char> held_;  // audio after a pending cut's point, not yet written
  bool failed_ = false;              // held audio could not be written at a cut
};
