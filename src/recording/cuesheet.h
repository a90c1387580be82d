// Cue sheets of interval files: beside each interval file NAME.EXT, a sheet NAME.cue with
// one track per title heard in that file, its performer and title split from the stream
// title as for the tags, and its start (INDEX 01) at the title change's position in the
// audio, in minutes, seconds and frames of 1/75 s. The position is counted from the
// audio frame headers for MPEG audio and ADTS streams (the samples of every frame at its
// sample rate), else from the bytes and the stream's bitrate (icy-br), else from the
// clock. The sheet is rewritten at each new title (a temporary file, then a rename over
// the old sheet), so that a run cut off at any moment leaves a valid sheet.
//
// The text, the quoting and the position counter are pure; CueSheet writes the files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "recording/frames.h"

// The most tracks a cue sheet can hold.
inline constexpr std::size_t kCueMaxTracks = 99;

// One track of a sheet.
struct CueTrack {
  std::string title;
  std::optional<std::string> performer;
  std::uint64_t start = 0;  // in frames of 1/75 s from the start of the file
  bool operator==(const CueTrack&) const = default;
};

// The track of the stream title `streamTitle` at `start`: performer and title split at
// the artist/title separator (splitStreamTitle, no length limit); the whole title as the
// title when it has no separator or nothing after it.
CueTrack cueTrack(const std::string& streamTitle, std::uint64_t start);

// A quoted field: `text` between double quotes, its double quotes (which cannot stand in
// a quoted field) replaced by apostrophes, backslashes (which some readers take as an
// escape) and control characters left out. UTF-8 is kept as it is.
std::string cueQuoted(std::string_view text);

// "MM:SS:FF" of a position in frames of 1/75 s; the minutes take more digits past 99.
std::string cueTime(std::uint64_t frames);

// The text of a sheet: a REM comment naming the program, TITLE with the station, the
// FILE line with `fileName` (the interval file's own name, in the same folder) and
// `fileType`, then each track: "  TRACK nn AUDIO", its TITLE, its PERFORMER when it has
// one, and "    INDEX 01 MM:SS:FF". Lines end with CR LF. At most kCueMaxTracks tracks
// are written.
std::string cueSheetText(const std::string& station, const std::string& fileName, std::string_view fileType,
                         const std::vector<CueTrack>& tracks);

// The FILE type of an interval file with `extension`: "MP3" for mp3, "WAVE" for every
// other kind (what cue readers take for any audio file they decode themselves).
std::string_view cueFileType(std::string_view extension);

// The sheet beside the interval file `audioPath`: its extension replaced by "cue".
std::string cuePath(const std::string& audioPath);

// The position reached in the audio of a file, fed the audio bytes as they are written.
// With frame headers (`kind`), it adds the duration of every frame that begins in the
// bytes fed so far, so the position of a title change is the start of the first frame
// that begins at or after it; bytes that start no frame (the tail of a frame cut at the
// file's start, or the bytes before the first frame after a lost connection) last no
// time. Without frames (no `kind`, or none found in the first 32 KiB), the position is
// the bytes times 8 over `bitrate` kbit/s; with no bitrate either, it is not known
// (none). The position never runs backwards.
class AudioClock {
 public:
  AudioClock() = default;
  AudioClock(std::optional<FrameKind> kind, int bitrate) : kind_(kind), bitrate_(bitrate) {}

  void feed(std::span<const unsigned char> audio);
  // In frames of 1/75 s since the first byte fed; none when it cannot be told.
  std::optional<std::uint64_t> position() const;

 private:
  void settle();

  std::optional<FrameKind> kind_;
  int bitrate_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint64_t ticks_ = 0;  // duration of the frames counted, in 1/kTicksPerSecond s
  std::size_t skip_ = 0;     // bytes of the current frame still to come
  bool synced_ = false;      // the next byte fed starts a frame
  bool byBytes_ = false;     // no frames in the first bytes: measured by bytes and bitrate
  std::uint64_t passed_ = 0;  // bytes given up by the frame search
  std::vector<unsigned char> held_;  // bytes from a frame start on, or a search for one
};

// The sheet of the interval file being written.
class CueSheet {
 public:
  // Begins the sheet of the new interval file `audioPath` (none: no file is open, and no
  // sheet is written until the next file). `appended`: the file holds audio of an
  // earlier run already, whose length is taken from its size and the bitrate; its
  // earlier titles are not kept. The title last heard (none before the first one) is
  // its first track, written at once.
  void begin(const std::optional<std::string>& audioPath, bool appended, std::optional<FrameKind> kind, int bitrate,
             const std::string& station, const std::string& extension, std::time_t now);
  // Audio written to the file.
  void audio(std::span<const unsigned char> bytes) {
    if (active_) clock_.feed(bytes);
  }
  // A title heard now, sheet or not: a new track when it is another song than the title
  // heard before (compared over the shorter length) or the sheet has none yet, and the
  // sheet rewritten. A title that comes where the last track begins (no audio between
  // them) takes that track's place.
  void title(const std::string& streamTitle, std::time_t now);
  bool active() const { return active_; }

 private:
  void write();

  bool active_ = false;
  std::string path_;      // NAME.cue
  std::string fileName_;  // NAME.EXT, as the FILE line names it
  std::string fileType_;
  std::string station_;
  std::vector<CueTrack> tracks_;
  std::optional<std::string> heard_;  // the title last heard, across files
  AudioClock clock_;
  std::uint64_t offset_ = 0;  // position of the file's first byte fed (appended audio)
  std::time_t started_ = 0;   // when the clock began, for streams with no other measure
  bool fullNoted_ = false;
  bool failureNoted_ = false;
};
