// Song files: one file per stream title, tagged when the song ends.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include "platform/platform.h"
#include "recording/capture.h"
#include "recording/savefolder.h"
#include "recording/stats.h"
#include "recording/titles.h"
#include "settings/cmdline.h"
#include "support/debug.h"
#include "support/id3.h"
#include "support/tool.h"
#include "support/utf8.h"

namespace {
constexpr std::size_t kMaxNameBytes = 255;  // longest file name of the usual file systems
}

std::string stationRecordingTitle(const std::string& station, const std::tm& start) {
  char when[64];
  std::snprintf(when, sizeof when, " %04d-%02d-%02d %02d-%02d-%02d", start.tm_year + 1900,
                start.tm_mon + 1, start.tm_mday, start.tm_hour, start.tm_min, start.tm_sec);
  return cleanStationName(station) + when;
}

std::string songFileName(const std::string& directory, const std::string& title,
                         const std::string& extension, bool useNumbers, int number) {
  std::string prefix;
  if (useNumbers) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%.4d_", number);
    prefix = digits;
  }
  const std::string suffix = "." + extension;
  std::string_view kept = title;
  const std::size_t fixed = prefix.size() + suffix.size();
  if (fixed + kept.size() > kMaxNameBytes)
    kept = kept.substr(0, utf8CutLength(kept, kMaxNameBytes > fixed ? kMaxNameBytes - fixed : 0));
  return directory + prefix + std::string(kept) + suffix;
}

namespace {

// What the finished song's file gets when it is closed: its ID3v1 tag for MP3 streams,
// unless it is an incomplete song.
AudioOutput::Ending songEnding(const CaptureState& state) {
  AudioOutput::Ending ending;
  // The one file of a stream without titles has no song to name in a tag.
  if (state.songIncomplete || state.stationFile || !state.stream.format.id3Tag) return ending;
  const std::optional<CurrentSong> song = getCurrentSong(state.currentTitle);
  const auto tag = GetId3v1(song ? song->title : std::nullopt,
                            song ? song->artist : std::nullopt,
                            cleanStationName(state.stream.info->name));
  ending.tail.assign(tag.begin(), tag.end());
  return ending;
}

// The ID3v2 tag of a song file: the title split without a length limit, the station as
// album, the number when files are numbered, and the whole title.
std::vector<unsigned char> songId3v2(const CaptureState& state, const std::string& title) {
  const std::optional<CurrentSong> song =
      splitStreamTitle(title, std::numeric_limits<std::size_t>::max());
  Id3v2Texts texts;
  texts.title = song->title;
  texts.artist = song->artist;
  texts.album = cleanStationName(state.stream.info->name);
  if (cmdLine->useNumbers != 0) texts.track = std::to_string(state.songNumber);
  texts.streamTitle = title;
  return GetId3v2(texts);
}

// Creates the file of the song `title`; in the incomplete/ folder when it is the song
// joined at start-up and incomplete songs are set apart. The one file of a stream
// without titles (`stationFile`) gets no ID3v2 tag.
OutputFile openSong(CaptureState& state, const std::string& title, bool joined,
                    bool stationFile) {
  const CommandLine& settings = *cmdLine;
  const bool apart = settings.incomplete != 0 && joined;
  const std::string directory =
      apart ? incompleteDirectory(settings.saveDirectory) : settings.saveDirectory;
  const std::string name = songFileName(directory, title, state.extension,
                                        settings.useNumbers != 0, state.songNumber);
  state.songPath = name;
  state.songIncomplete = apart;
  if (!holdSaveDirectory(state.folderLock, settings.saveDirectory)) return OutputFile();
  if (apart && !restoreDirectory(directory)) return OutputFile();
  platform::Refusal refused = platform::Refusal::None;
  OutputFile file = OutputFile::createExclusive(name, &refused);
  const int err = errno;
  if (file.isOpen()) {
    _DEBUG(__LINE__, "tunro", 3, "New file opened: %s\n", name.c_str());
    if (settings.id3v2 != 0 && !apart && !stationFile && state.stream.format.id3Tag) {
      const std::vector<unsigned char> tag = songId3v2(state, title);
      file.write(tag.data(), tag.size());  // a lost tag costs only the tag
    }
  } else if (refused != platform::Refusal::None) {
    // A link of that name is never followed: that song is not recorded either.
    sayRefused(name, refused);
  } else if (err == EEXIST) {
    // Never truncated, never appended to: that song is not recorded.
    _DEBUG(__LINE__, "tunro", 3, "File already exists %s.\n", name.c_str());
  } else {
    _DEBUG(__LINE__, "tunro", 1, "Unable to create %s: %s\n", name.c_str(), std::strerror(err));
    std::fprintf(stderr, "Unable to create %s: %s\n", name.c_str(), std::strerror(err));
  }
  return file;
}

// True when the two titles agree over the length of the shorter one.
bool sameSong(const std::string& a, const std::string& b) {
  const std::size_t n = std::min(a.size(), b.size());
  return a.compare(0, n, b, 0, n) == 0;
}

}  // namespace

std::string incompleteDirectory(const std::string& saveDirectory) {
  return saveDirectory + "incomplete/";
}

void songInterrupted(CaptureState& state) {
  const CommandLine& settings = *cmdLine;
  if (settings.incomplete == 0 || settings.mavoMode != 0 || state.songIncomplete ||
      state.stationFile || !state.outputFile.currentOpen())
    return;
  const std::size_t slash = state.songPath.find_last_of('/');
  const std::string folder = incompleteDirectory(settings.saveDirectory);
  const std::string target = folder + state.songPath.substr(slash + 1);
  // The folder may have gone with a save directory removed while recording.
  if (!restoreDirectory(folder)) return;
  if (!platform::renameNoReplace(state.songPath, target)) {
    const int err = errno;
    _DEBUG(__LINE__, "tunro", 1, "Unable to move %s to %s: %s\n", state.songPath.c_str(),
           target.c_str(), std::strerror(err));
    return;
  }
  _DEBUG(__LINE__, "tunro", 3, "Moved %s to %s\n", state.songPath.c_str(), target.c_str());
  state.songPath = target;
  state.songIncomplete = true;
}

void handleTitle(CaptureState& state) {
  CommandLine& settings = *cmdLine;
  std::string title = std::move(*state.newTitle);
  state.newTitle.reset();

  if (title.find(settings.nextTitle) != std::string::npos) {
    state.announcedTitle = std::move(title);
    return;
  }
  if (settings.mavoMode != 0 && settings.cueSheet != 0) state.cue.title(title, platform::now());
  // The first title always starts a song: before it, the current title is only the
  // placeholder (or the name of a station file), which a title may begin like.
  if ((state.joinedSong || !sameSong(title, state.currentTitle)) && settings.mavoMode == 0) {
    const bool joined = std::exchange(state.joinedSong, false);
    if (settings.skipSongs > 0) {
      --settings.skipSongs;
      _DEBUG(__LINE__, "tunro", 3, "Skipping song `%s' (left %d songs to skip)\n", title.c_str(),
             settings.skipSongs);
    } else {
      ++tunroStats.songsPlayed;
      ++state.songNumber;
      AudioOutput::Ending ending = songEnding(state);
      OutputFile next = openSong(state, title, joined, false);
      state.stationFile = false;
      const std::optional<FrameKind> frames =
          settings.cutOnFrames != 0 ? state.stream.format.frames : std::nullopt;
      state.outputFile.cut(std::move(ending), std::move(next), frames);
    }
  }
  state.currentTitle = std::move(title);
}

void openStationFile(CaptureState& state, const std::string& station) {
  if (state.stationFileTried) return;
  state.stationFileTried = true;
  _DEBUG(__LINE__, "tunro", 1, "No titles in this stream: recording into one file.\n");
  std::tm start{};
  if (!platform::localTime(start_time, start)) return;
  ++state.songNumber;
  std::string title = stationRecordingTitle(station, start);
  OutputFile file = openSong(state, title, false, true);
  state.stationFile = file.isOpen();
  // What the front-end shows as the title: the file being recorded.
  if (state.stationFile) state.currentTitle = std::move(title);
  state.outputFile.cut({}, std::move(file), std::nullopt);
}
