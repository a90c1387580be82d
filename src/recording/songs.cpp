// Song files: one file per stream title, tagged when the song ends.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "platform/platform.h"
#include "platform/platform_decoder.h"
#include "recording/capture.h"
#include "recording/savefolder.h"
#include "recording/stats.h"
#include "recording/titles.h"
#include "settings/cmdline.h"
#include "stream/http.h"
#include "stream/mynet.h"
#include "support/debug.h"
#include "support/filename.h"
#include "support/id3.h"
#include "support/tool.h"
#include "support/utf8.h"

namespace {
// The most of a station name that a file name takes, so that the time after it stays.
constexpr std::size_t kStationNameBytes = 200;
}  // namespace

std::string stationRecordingTitle(const std::string& station, const std::tm& start,
                                  const platform::CharsetConverter* charset) {
  char when[64];
  std::snprintf(when, sizeof when, " %04d-%02d-%02d %02d-%02d-%02d", start.tm_year + 1900,
                start.tm_mon + 1, start.tm_mday, start.tm_hour, start.tm_min, start.tm_sec);
  const std::string name = fileNameCharacters(cleanStationName(station, charset));
  return name.substr(0, utf8CutLength(name, kStationNameBytes)) + when;
}

std::string stationForNames(const CaptureState& state) {
  const StreamInfo& info = *state.stream.info;
  // A name that cleaning leaves empty names nothing: the host does.
  const bool named =
      info.has_name && !fileNameCharacters(cleanStationName(info.name, state.charset())).empty();
  return named ? info.name : currentServer().host;
}

std::string songFileName(const std::string& directory, const std::string& title,
                         const std::string& extension, bool useNumbers, int number) {
  std::string prefix;
  if (useNumbers) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%.4d_", number);
    prefix = digits;
  }
  return directory + diskSafeName(prefix, title, extension);
}

namespace {

// What the finished song's file gets when it is closed: its ID3v1 tag for MP3 streams,
// unless it is an incomplete song.
AudioOutput::Ending songEnding(const CaptureState& state) {
  AudioOutput::Ending ending;
  // The one file of a stream without titles has no song to name in a tag.
  if (state.songIncomplete || state.stationFile || !state.stream.format.id3Tag) return ending;
  const std::optional<CurrentSong> song = getCurrentSong(state.currentTitleAsSent);
  const auto tag = GetId3v1(song ? song->title : std::nullopt,
                            song ? song->artist : std::nullopt,
                            stationNameAsSent(state.stream.info->name, state.charset()));
  ending.tail.assign(tag.begin(), tag.end());
  return ending;
}

// The ID3v2 tag of a song file: the title (as sent) split without a length limit, the
// station as album, the number when files are numbered, and the whole title.
std::vector<unsigned char> songId3v2(const CaptureState& state, const std::string& title) {
  const std::optional<CurrentSong> song =
      splitStreamTitle(title, std::numeric_limits<std::size_t>::max());
  Id3v2Texts texts;
  texts.title = song->title;
  texts.artist = song->artist;
  texts.album = stationNameAsSent(state.stream.info->name, state.charset());
  if (cmdLine->useNumbers != 0) texts.track = std::to_string(state.songNumber);
  texts.streamTitle = title;
  return GetId3v2(texts);
}

// Creates `name` for a song, never over an existing file nor through a link of that
// name; logs what came of it. The error of a failed creation is in `error`, and
// `refused` says when the name was refused (a link, or not a regular file).
OutputFile createSongFile(const std::string& name, int& error, platform::Refusal& refused) {
  OutputFile file = OutputFile::createExclusive(name, &refused);
  error = errno;
  if (file.isOpen()) {
    _DEBUG(__LINE__, "tunro", 3, "New file opened: %s\n", name.c_str());
  } else if (refused != platform::Refusal::None) {
    // A link of that name is never followed: that song is not recorded, as for a file
    // that exists.
    sayRefused(name, refused);
  } else if (error == EEXIST) {
    // Never truncated, never appended to: that song is not recorded.
    _DEBUG(__LINE__, "tunro", 3, "File already exists %s.\n", name.c_str());
  } else {
    _DEBUG(__LINE__, "tunro", 1, "Unable to create %s: %s\n", name.c_str(), std::strerror(error));
    std::fprintf(stderr, "Unable to create %s: %s\n", name.c_str(), std::strerror(error));
  }
  return file;
}

// Creates the file of the song `title` (getTitle's form; `asSent` for its tag); in the
// incomplete/ folder when it is the song joined at start-up and incomplete songs are set
// apart. The one file of a stream without titles (`stationFile`) gets no ID3v2 tag. When
// the song's name cannot be created (a disk that refuses it, a path too long), the song
// goes into a file named after the station and the time, in the same folder.
OutputFile openSong(CaptureState& state, const std::string& title, const std::string& asSent,
                    bool joined, bool stationFile) {
  const CommandLine& settings = *cmdLine;
  const bool apart = settings.incomplete != 0 && joined;
  const std::string directory =
      apart ? incompleteDirectory(settings.saveDirectory) : settings.saveDirectory;
  std::string name = songFileName(directory, title, state.extension,
                                  settings.useNumbers != 0, state.songNumber);
  state.songPath = name;
  state.songIncomplete = apart;
  if (!holdSaveDirectory(state.folderLock, settings.saveDirectory)) return OutputFile();
  if (apart && !restoreDirectory(directory)) return OutputFile();
  int error = 0;
  platform::Refusal refused = platform::Refusal::None;
  OutputFile file = createSongFile(name, error, refused);
  std::tm now{};
  if (!file.isOpen() && error != EEXIST && refused == platform::Refusal::None && !stationFile &&
      platform::localTime(platform::now(), now)) {
    name = directory + diskSafeName("", stationRecordingTitle(stationForNames(state), now, state.charset()),
                                    state.extension);
    file = createSongFile(name, error, refused);
    if (file.isOpen()) {
      _DEBUG(__LINE__, "tunro", 1, "Recording into %s instead.\n", name.c_str());
      std::fprintf(stderr, "Recording into %s instead.\n", name.c_str());
      state.songPath = name;
    }
  }
  if (file.isOpen() && settings.id3v2 != 0 && !apart && !stationFile && state.stream.format.id3Tag) {
    const std::vector<unsigned char> tag = songId3v2(state, asSent);
    file.write(tag.data(), tag.size());  // a lost tag costs only the tag
  }
  return file;
}

// What the tuning of song cuts cannot do on this stream, said once in the log: search a
// stream that is no MPEG audio, or move the cuts of one whose rate is not known.
void noteSplitLimits(CaptureState& state) {
  const CommandLine& settings = *cmdLine;
  const StreamReader& stream = state.stream;
  if (settings.splitSilence > 0 && stream.format.frames != FrameKind::Mpeg && !state.silenceNoted) {
    state.silenceNoted = true;
    _DEBUG(__LINE__, "tunro", 2, "No silence search in this stream (%s): song cuts fall as with cutonframes.\n",
           cleanServerText(stream.info->content_type).c_str());
  }
  if (settings.splitOffset != 0 && !stream.format.frames && stream.info->bitrate <= 0 && !state.offsetNoted) {
    state.offsetNoted = true;
    _DEBUG(__LINE__, "tunro", 2, "No bitrate for this stream: splitoffset cannot move its song cuts.\n");
  }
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
  std::string asSent = std::move(*state.newTitle);
  state.newTitle.reset();
  std::string title = stripBadChar(asSent);
  if (title.empty()) return;  // nothing left to tell a song by

  if (title.find(settings.nextTitle) != std::string::npos) {
    state.announcedTitle = std::move(title);
    return;
  }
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
      OutputFile next = openSong(state, title, asSent, joined, false);
      state.stationFile = false;
      // The silence search cuts on frames too, and where it cannot search it cuts as
      // cutonframes does.
      const std::optional<FrameKind> frames =
          settings.cutOnFrames != 0 || settings.splitSilence > 0 ? state.stream.format.frames : std::nullopt;
      noteSplitLimits(state);
      state.outputFile.cut(std::move(ending), std::move(next), frames);
    }
  }
  state.currentTitle = std::move(title);
  state.currentTitleAsSent = std::move(asSent);
}

FrameLevels decoderLevels() {
  struct Decoder {
    bool tried = false;
    std::optional<platform::Mp3Decoder> loaded;
  };
  auto decoder = std::make_shared<Decoder>();
  return [decoder](std::span<const unsigned char> frames, std::size_t count) -> std::optional<std::vector<double>> {
    std::string error;
    if (!decoder->tried) {
      decoder->tried = true;
      decoder->loaded = platform::Mp3Decoder::load(error);
      if (!decoder->loaded) {
        _DEBUG(__LINE__, "tunro", 1, "No silence search: %s. Song cuts fall as with cutonframes.\n", error.c_str());
        return std::nullopt;
      }
    }
    if (!decoder->loaded) return std::nullopt;
    std::optional<std::vector<double>> levels = decoder->loaded->frameLevels(frames, count, error);
    if (!levels) _DEBUG(__LINE__, "tunro", 1, "No silence search: %s. Song cuts fall as with cutonframes.\n", error.c_str());
    return levels;
  };
}

void openStationFile(CaptureState& state, const std::string& station) {
  if (state.stationFileTried) return;
  state.stationFileTried = true;
  _DEBUG(__LINE__, "tunro", 1, "No titles in this stream: recording into one file.\n");
  std::tm start{};
  if (!platform::localTime(start_time, start)) return;
  ++state.songNumber;
  std::string title = stationRecordingTitle(station, start, state.charset());
  OutputFile file = openSong(state, title, title, false, true);
  state.stationFile = file.isOpen();
  // What the front-end shows as the title: the file being recorded.
  if (state.stationFile) state.currentTitle = std::move(title);
  state.outputFile.cut({}, std::move(file), std::nullopt);
}
