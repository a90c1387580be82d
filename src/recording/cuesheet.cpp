// Cue sheets of interval files.
#include "recording/cuesheet.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include "platform/platform.h"
#include "recording/savefolder.h"
#include "recording/titles.h"
#include "support/debug.h"
#include "support/version.h"

namespace {

// A common multiple of every MPEG audio and ADTS sample rate: a frame's duration is a
// whole number of these ticks, so that no rounding adds up over hours of frames.
constexpr std::uint64_t kTicksPerSecond = 28224000;

// How far a search for the next frame looks before it gives bytes up as no audio.
constexpr std::size_t kSearchBound = 8192;

// A stream said to have frames that shows none in this many bytes is measured by its bytes.
constexpr std::uint64_t kNoFramesAfter = 4 * kSearchBound;

// True when the two titles agree over the length of the shorter one (the song files' rule).
bool sameSong(const std::string& a, const std::string& b) {
  const std::size_t n = std::min(a.size(), b.size());
  return a.compare(0, n, b, 0, n) == 0;
}

// Writes `text` to `temp` (created anew in the sheet's folder, never through a link),
// makes sure it is on the disk, and renames it over `path`. False on failure: `refused`
// says when a name was not a regular file, `error` why it failed otherwise; the temporary
// file is gone.
bool replaceWithText(const std::string& path, const std::string& temp, const std::string& text,
                     std::string& refusedName, platform::Refusal& refused, platform::SystemError& error) {
  const auto refuse = [&](const std::string& name, platform::EntryKind kind) {
    if (kind == platform::EntryKind::Link) refused = platform::Refusal::Link;
    if (kind == platform::EntryKind::Folder || kind == platform::EntryKind::Other)
      refused = platform::Refusal::NotRegular;
    if (refused != platform::Refusal::None) refusedName = name;
    return refused != platform::Refusal::None;
  };
  if (refuse(path, platform::entryKind(path))) return false;
  // A temporary file left by a run cut off before its rename.
  const platform::EntryKind leftover = platform::entryKind(temp);
  if (leftover == platform::EntryKind::File) platform::removeFile(temp);
  else if (refuse(temp, leftover)) return false;
  platform::FileDescriptor fd = platform::openFile(temp, platform::OpenMode::CreateExclusive, &refused);
  if (!fd.valid()) {
    error = platform::lastError();
    if (refused != platform::Refusal::None) refusedName = temp;
    return false;
  }
  const bool written = platform::writeAll(fd, text.data(), text.size()) && platform::syncFile(fd);
  error = platform::lastError();
  fd.close();
  if (!written || !platform::replaceFile(temp, path)) {
    if (written) error = platform::lastError();
    platform::removeFile(temp);
    return false;
  }
  return true;
}

}  // namespace

CueTrack cueTrack(const std::string& streamTitle, std::uint64_t start) {
  const std::optional<CurrentSong> song = splitStreamTitle(streamTitle, std::numeric_limits<std::size_t>::max());
  CueTrack track;
  track.start = start;
  if (song && song->title) {
    track.title = *song->title;
    track.performer = song->artist;
  } else {
    track.title = streamTitle;
  }
  return track;
}

std::string cueQuoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || c == '\\') continue;
    out += c == '"' ? '\'' : c;
  }
  return out + "\"";
}

std::string cueTime(std::uint64_t frames) {
  char text[40];
  std::snprintf(text, sizeof text, "%02llu:%02llu:%02llu", static_cast<unsigned long long>(frames / 75 / 60),
                static_cast<unsigned long long>(frames / 75 % 60), static_cast<unsigned long long>(frames % 75));
  return text;
}

std::string cueSheetText(const std::string& station, const std::string& fileName, std::string_view fileType,
                         const std::vector<CueTrack>& tracks) {
  std::string text = "REM COMMENT " + cueQuoted(kVersion) + "\r\n";
  text += "TITLE " + cueQuoted(station) + "\r\n";
  text += "FILE " + cueQuoted(fileName) + " " + std::string(fileType) + "\r\n";
  const std::size_t n = std::min(tracks.size(), kCueMaxTracks);
  for (std::size_t i = 0; i < n; ++i) {
    char number[24];
    std::snprintf(number, sizeof number, "%02zu", i + 1);
    text += "  TRACK " + std::string(number) + " AUDIO\r\n";
    text += "    TITLE " + cueQuoted(tracks[i].title) + "\r\n";
    if (tracks[i].performer) text += "    PERFORMER " + cueQuoted(*tracks[i].performer) + "\r\n";
    text += "    INDEX 01 " + cueTime(tracks[i].start) + "\r\n";
  }
  return text;
}

std::string_view cueFileType(std::string_view extension) { return extension == "mp3" ? "MP3" : "WAVE"; }

std::string cuePath(const std::string& audioPath) {
  const std::size_t slash = audioPath.find_last_of(platform::pathSeparator());
  const std::size_t dot = audioPath.find_last_of('.');
  const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  return (hasExtension ? audioPath.substr(0, dot) : audioPath) + ".cue";
}

void AudioClock::feed(std::span<const unsigned char> audio) {
  bytes_ += audio.size();
  if (!kind_ || byBytes_) return;
  const std::size_t header = frameHeaderSize(*kind_);
  while (!audio.empty()) {
    if (skip_ > 0) {
      const std::size_t n = std::min(skip_, audio.size());
      skip_ -= n;
      audio = audio.subspan(n);
      continue;
    }
    if (synced_ && held_.empty() && audio.size() >= header) {
      // The usual case: the next frame's header, read where it lies.
      if (const std::optional<FrameDuration> d = frameDuration(*kind_, audio)) {
        ticks_ += d->samples * (kTicksPerSecond / d->rate);
        skip_ = frameLength(*kind_, audio);
        continue;
      }
      synced_ = false;
    }
    // A header cut across two pieces, or the search for the next frame: gathered first.
    const std::size_t take = synced_ ? std::min(audio.size(), header - held_.size()) : audio.size();
    held_.insert(held_.end(), audio.begin(), audio.begin() + static_cast<std::ptrdiff_t>(take));
    audio = audio.subspan(take);
    settle();
    if (byBytes_) return;
  }
}

void AudioClock::settle() {
  const FrameKind kind = *kind_;
  const std::size_t header = frameHeaderSize(kind);
  std::size_t used = 0;
  for (;;) {
    const std::span<const unsigned char> rest(held_.data() + used, held_.size() - used);
    if (synced_) {
      if (rest.size() < header) break;
      if (const std::optional<FrameDuration> d = frameDuration(kind, rest)) {
        ticks_ += d->samples * (kTicksPerSecond / d->rate);
        const std::size_t length = frameLength(kind, rest);
        if (length <= rest.size()) {
          used += length;
          continue;
        }
        skip_ = length - rest.size();
        used = held_.size();
        break;
      }
      synced_ = false;
    }
    // The first frame that the header of the next one confirms: what comes before it
    // is no audio a player plays.
    const FrameSearch found = findFrameStart(kind, rest, kSearchBound);
    if (found.result == FrameSearch::NeedMore) break;
    if (found.result == FrameSearch::Found) {
      used += found.offset;
      synced_ = true;
      continue;
    }
    const std::size_t junk = std::min(kSearchBound, rest.size());
    used += junk;
    passed_ += junk;
    // No frame at all so far: the stream is measured by its bytes, for good (so that
    // the position never runs backwards).
    if (ticks_ == 0 && passed_ >= kNoFramesAfter) {
      byBytes_ = true;
      held_.clear();
      return;
    }
  }
  held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(used));
}

std::optional<std::uint64_t> AudioClock::position() const {
  if (kind_ && !byBytes_) return ticks_ * 75 / kTicksPerSecond;
  if (bitrate_ > 0) return bytes_ * 600 / (static_cast<std::uint64_t>(bitrate_) * 1000);
  return std::nullopt;
}

void CueSheet::begin(const std::optional<std::string>& audioPath, bool appended, std::optional<FrameKind> kind,
                     int bitrate, const std::string& station, const std::string& extension, std::time_t now) {
  active_ = audioPath.has_value();
  tracks_.clear();
  fullNoted_ = false;
  failureNoted_ = false;
  if (!active_) return;
  path_ = cuePath(*audioPath);
  fileName_ = audioPath->substr(audioPath->find_last_of(platform::pathSeparator()) + 1);
  fileType_ = cueFileType(extension);
  station_ = station;
  clock_ = AudioClock(kind, bitrate);
  started_ = now;
  offset_ = 0;
  if (appended && bitrate > 0) {
    // The audio of the earlier run, as well as its size tells.
    if (const std::optional<std::uint64_t> size = platform::fileSize(*audioPath))
      offset_ = *size * 600 / (static_cast<std::uint64_t>(bitrate) * 1000);
  }
  if (heard_) {
    tracks_.push_back(cueTrack(*heard_, offset_));
    write();
  }
}

void CueSheet::title(const std::string& streamTitle, std::time_t now) {
  const bool another = !heard_ || !sameSong(streamTitle, *heard_);
  heard_ = streamTitle;
  if (!active_ || (!tracks_.empty() && !another)) return;
  const std::uint64_t elapsed = now > started_ ? static_cast<std::uint64_t>(now - started_) * 75 : 0;
  const std::uint64_t at = offset_ + clock_.position().value_or(elapsed);
  if (!tracks_.empty() && tracks_.back().start == at) {
    tracks_.back() = cueTrack(streamTitle, at);  // no audio of the one before: it has no track
  } else if (tracks_.size() == kCueMaxTracks) {
    if (!std::exchange(fullNoted_, true))
      _DEBUG(__LINE__, "tunro", 2, "Cue sheet %s holds %zu tracks, the most a sheet can: later titles are left out.\n",
             path_.c_str(), kCueMaxTracks);
    return;
  } else {
    tracks_.push_back(cueTrack(streamTitle, at));
  }
  write();
}

void CueSheet::write() {
  const std::size_t slash = path_.find_last_of(platform::pathSeparator());
  const std::string temp = path_.substr(0, slash + 1) + "." + path_.substr(slash + 1) + ".tmp";
  std::string refusedName;
  platform::Refusal refused = platform::Refusal::None;
  platform::SystemError error;
  if (replaceWithText(path_, temp, cueSheetText(station_, fileName_, fileType_, tracks_), refusedName, refused,
                      error)) {
    _DEBUG(__LINE__, "tunro", 3, "Cue sheet %s: %zu tracks\n", path_.c_str(), tracks_.size());
    return;
  }
  // Said once for each sheet: it would come again at every title.
  if (std::exchange(failureNoted_, true)) return;
  if (refused != platform::Refusal::None) {
    sayRefused(refusedName, refused);
  } else {
    _DEBUG(__LINE__, "tunro", 1, "Unable to write the cue sheet %s: %s\n", path_.c_str(), error.text.c_str());
    std::fprintf(stderr, "Unable to write the cue sheet %s: %s\n", path_.c_str(), error.text.c_str());
  }
}
