// Song files: one file per stream title, tagged when the song ends.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "capture.h"
#include "cmdline.h"
#include "debug.h"
#include "id3.h"
#include "platform.h"
#include "tool.h"
#include "savefolder.h"
#include "stats.h"
#include "titles.h"
#include "utf8.h"

namespace {
constexpr std::size_t kMaxNameBytes = 255;  // longest file name of the usual file systems
}

std::string stationRecordingTitle(const std::string& station, const std::tm& start) {
  char when[64];
  std::snprintf(when, sizeof when, " %04d-%02d-%02d %02d-%02d-%02d", start.tm_year + 1900,
                start.tm_mon + 1, start.tm_mday, start.tm_hour, start.tm_min, start.tm_sec);
  return stripBadChar(station) + when;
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

// Appends the finished song's tag (MP3 streams only) and closes its file.
void closeSong(CaptureState& state) {
  if (!state.outputFile.isOpen()) return;
  // The one file of a stream without titles has no song to name in a tag.
  if (state.stream.format.id3Tag && !state.stationFile) {
    const std::optional<CurrentSong> song = getCurrentSong(state.currentTitle);
    const auto tag = GetId3v1(song ? song->title : std::nullopt,
                              song ? song->artist : std::nullopt, state.stream.info->name);
    state.outputFile.write(tag.data(), tag.size());
  }
  state.outputFile.close();
  state.stationFile = false;
}

// Opens the file of `title`; true when it is open.
bool openSong(CaptureState& state, const std::string& title) {
  const CommandLine& settings = *cmdLine;
  const std::string name = songFileName(settings.saveDirectory, title, state.extension,
                                        settings.useNumbers != 0, state.songNumber);
  if (!holdSaveDirectory(state.folderLock, settings.saveDirectory)) return false;
  state.outputFile = OutputFile::createExclusive(name);
  if (state.outputFile.isOpen()) {
    _DEBUG(__LINE__, "tunro", 3, "New file opened: %s\n", name.c_str());
  } else if (errno == EEXIST) {
    // Never truncated, never appended to: that song is not recorded.
    _DEBUG(__LINE__, "tunro", 3, "File already exists %s.\n", name.c_str());
  } else {
    const int error = errno;
    _DEBUG(__LINE__, "tunro", 1, "Unable to create %s: %s\n", name.c_str(), std::strerror(error));
    std::fprintf(stderr, "Unable to create %s: %s\n", name.c_str(), std::strerror(error));
  }
  return state.outputFile.isOpen();
}

// True when the two titles agree over the length of the shorter one.
bool sameSong(const std::string& a, const std::string& b) {
  const std::size_t n = std::min(a.size(), b.size());
  return a.compare(0, n, b, 0, n) == 0;
}

}  // namespace

void handleTitle(CaptureState& state) {
  CommandLine& settings = *cmdLine;
  std::string title = std::move(*state.newTitle);
  state.newTitle.reset();

  if (title.find(settings.nextTitle) != std::string::npos) {
    state.announcedTitle = std::move(title);
    return;
  }
  if (!sameSong(title, state.currentTitle) && settings.mavoMode == 0) {
    if (settings.skipSongs > 0) {
      --settings.skipSongs;
      _DEBUG(__LINE__, "tunro", 3, "Skipping song `%s' (left %d songs to skip)\n", title.c_str(),
             settings.skipSongs);
    } else {
      ++tunroStats.songsPlayed;
      ++state.songNumber;
      closeSong(state);
      openSong(state, title);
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
  state.stationFile = openSong(state, stationRecordingTitle(station, start));
}
