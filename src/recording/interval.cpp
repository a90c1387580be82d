#include "recording/interval.h"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "platform/platform.h"
#include "recording/savefolder.h"
#include "recording/streamformat.h"
#include "recording/titles.h"
#include "support/debug.h"
#include "support/id3.h"
#include "support/mytime.h"
#include "support/namepattern.h"

namespace {
constexpr IntervalUnit kHourMode = IntervalUnit::Hours;
constexpr IntervalUnit kMinuteMode = IntervalUnit::Minutes;

// "%.2d": at least two digits.
std::string twoDigits(int value) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%.2d", value);
  return digits;
}

// The directory of the cut at `now`: the weekday directory of the UTC date with
// weekBackup, else the save directory.
std::string cutDirectory(const CommandLine& settings, std::time_t now) {
  if (!settings.weekBackup) return settings.saveDirectory;
  if (std::optional<std::string> day = getDayName(now))
    return dayDirectory(settings.saveDirectory, *day);
  _DEBUG(__LINE__, "tunro", 1, "No weekday name, recording into %s\n",
         settings.saveDirectory.c_str());
  return settings.saveDirectory;
}
}  // namespace

int getCloserInterval(int value, int step) { return value - value % step; }

SlotMark slotOf(const std::tm& local, IntervalUnit intervalType, int cutDelay) {
  SlotMark slot;
  slot.year = local.tm_year;
  slot.month = local.tm_mon;
  slot.day = local.tm_mday;
  if (intervalType == kHourMode) {
    slot.hour = getCloserInterval(local.tm_hour, cutDelay);
    slot.minute = 0;
  } else {
    slot.hour = local.tm_hour;
    slot.minute = getCloserInterval(local.tm_min, cutDelay);
  }
  return slot;
}

bool mustCut(const SlotMark& mark, const std::tm& local, IntervalUnit intervalType, int cutDelay) {
  // The whole slot is compared, date included: after an outage of whole hours or days
  // the file of the old slot must not run on into the new one.
  return !(slotOf(local, intervalType, cutDelay) == mark);
}

bool mustCut(const SlotMark& mark, const CommandLine& settings) {
  return mustCut(mark, getLocalTime(), settings.intervalType, settings.cutDelay);
}

std::time_t slotStartTime(std::time_t now, const std::tm& local, const SlotMark& slot) {
  // The clock fields of the slot's start on the same date, converted back: across a
  // change of the clocks the slot is an hour longer or shorter than its fields say.
  // When the clocks go back, the start's fields can name two instants; the slot began
  // at the first, so that a file written since then is continued, not erased.
  std::optional<std::time_t> start;
  for (const int dst : {1, 0}) {
    std::tm t = local;
    t.tm_hour = slot.hour;
    t.tm_min = slot.minute;
    t.tm_sec = 0;
    t.tm_isdst = dst;
    const std::time_t when = platform::localToTime(t);
    // mktime moves fields that do not exist with that dst flag; such a guess is no start.
    const bool exact = t.tm_hour == slot.hour && t.tm_min == slot.minute && t.tm_mday == local.tm_mday;
    if (when != static_cast<std::time_t>(-1) && exact && when <= now && (!start || when < *start))
      start = when;
  }
  if (start) return *start;
  // The start fell into the hour skipped when the clocks went forward: counting the
  // fields back errs early, which keeps a file of this slot rather than erasing it.
  const long into = (local.tm_hour - slot.hour) * 3600L + (local.tm_min - slot.minute) * 60L +
                    local.tm_sec;
  return now - static_cast<std::time_t>(into);
}

std::string intervalFileName(const std::string& directory, const SlotMark& slot,
                             IntervalUnit intervalType, const std::string& extension) {
  if (intervalType == kHourMode) return directory + twoDigits(slot.hour) + "." + extension;
  return directory + twoDigits(slot.hour) + "-" + twoDigits(slot.minute) + "." + extension;
}

std::string dayDirectory(const std::string& saveDirectory, const std::string& dayName) {
  return saveDirectory + dayName + platform::pathSeparator();
}

SlotMark slotEnd(const SlotMark& slot, IntervalUnit intervalType, int cutDelay) {
  SlotMark end = slot;
  if (intervalType == kHourMode) {
    end.hour = slot.hour + cutDelay < 24 ? slot.hour + cutDelay : 0;
  } else if (slot.minute + cutDelay < 60) {
    end.minute = slot.minute + cutDelay;
  } else {
    end.hour = (slot.hour + 1) % 24;
    end.minute = 0;
  }
  return end;
}

std::string intervalLabel(const SlotMark& ended, const SlotMark& next, IntervalUnit intervalType) {
  if (intervalType == kHourMode)
    return "mavo " + twoDigits(ended.hour) + "h -> " + twoDigits(next.hour) + "h";
  return "mavo " + twoDigits(ended.hour) + "h" + twoDigits(ended.minute) + " -> " +
         twoDigits(next.hour) + "h" + twoDigits(next.minute);
}

void checkWeekBackup(const CommandLine& settings, std::time_t now) {
  if (!settings.weekBackup || !settings.mavoMode) return;
  for (int i = 0; i < 7; ++i) {
    const std::time_t t = now + static_cast<std::time_t>(i) * 86400;
    const std::optional<std::string> day = getDayName(t);
    if (!day) continue;  // getDayName falls back to English, so this does not happen
    const std::string path = dayDirectory(settings.saveDirectory, *day);
    ensureDirectory(path, true);
  }
}

void ensureDirectory(const std::string& path, bool alsoOnStderr, FolderLink link) {
  const platform::EntryKind kind = platform::entryKind(path);
  if (link == FolderLink::Refused && kind == platform::EntryKind::Link) {
    sayRefused(path, platform::Refusal::Link);
    std::exit(-1);
  }
  if (link == FolderLink::Followed ? platform::directoryExists(path) : kind == platform::EntryKind::Folder) {
    _DEBUG(__LINE__, "tunro", 3, "Sucessfully opened %s\n", path.c_str());
    return;
  }
  // A folder that is missing and then made is no error: the first start of every
  // recorder makes its folders.
  if (!platform::makeDirectory(path)) {
    const platform::SystemError error = platform::lastError();
    _DEBUG(__LINE__, "tunro", 1, "Unable to open %s for writing\n", path.c_str());
    _DEBUG(__LINE__, "tunro", 1, "Failed trying to create %s. Verify rights. (%s)\n", path.c_str(),
           error.text.c_str());
    if (alsoOnStderr)
      std::fprintf(stderr, "Failed trying to create %s. Verify rights. (%s)\n", path.c_str(), error.text.c_str());
    std::exit(-1);
  }
  _DEBUG(__LINE__, "tunro", 3, "Unable to open %s for writing\n", path.c_str());
  _DEBUG(__LINE__, "tunro", 3, "Created %s\n", path.c_str());
}

void checkWeekBackup() { checkWeekBackup(*cmdLine, platform::now()); }

void cutInterval(std::time_t now, SlotMark& mark, AudioOutput& out, const CommandLine& settings,
                 const std::string& stationName, const std::string& contentType,
                 const std::string& extension, platform::FileLock* folderLock, IntervalOpened* opened,
                 const std::string& fallbackStem) {
  const std::tm local = getLocalTime(now);
  const SlotMark next = slotOf(local, settings.intervalType, settings.cutDelay);
  const StreamFormat format = streamFormat(contentType, 0);
  const bool mpeg = format.id3Tag;
  const std::optional<FrameKind> frames = settings.cutOnFrames != 0 ? format.frames : std::nullopt;
  const std::string station = stationNameAsSent(stationName);

  AudioOutput::Ending ending;
  if (settings.mavoMeta == 1 && out.currentOpen() && mpeg) {
    const auto tag = GetId3v1(station, intervalLabel(mark, next, settings.intervalType), station, settings.id3v2 != 0);
    ending.tail.assign(tag.begin(), tag.end());
  }

  const std::string directory = cutDirectory(settings, now);
  mark = next;
  if (settings.intervalType != kHourMode && settings.intervalType != kMinuteMode) {
    std::fputs("Internal Error: unknown interval type.\n", stderr);
    out.cut(std::move(ending), OutputFile(), frames);
    return;
  }
  std::string name = intervalFileName(directory, next, settings.intervalType, extension);
  // A folder removed while recording is made again, the weekday folder inside it too.
  const bool saveFolder = folderLock != nullptr
                              ? holdSaveDirectory(*folderLock, settings.saveDirectory)
                              : restoreDirectory(settings.saveDirectory, FolderLink::Followed);
  if (!saveFolder ||
      (directory != settings.saveDirectory && !restoreDirectory(directory))) {
    out.cut(std::move(ending), OutputFile(), frames);
    return;
  }

  // A file written since this slot began holds this slot's recording from before a
  // restart: it is continued, not replaced. Older files of that name are replaced.
  // Only a regular file of that name is the slot's: anything else is left as it is, and
  // a link is never gone through.
  bool append = false;
  platform::Refusal refused = platform::Refusal::None;
  switch (platform::entryKind(name)) {
    case platform::EntryKind::Missing:
      break;
    case platform::EntryKind::File:
      if (const std::optional<std::time_t> modified = platform::modificationTime(name)) {
        append = *modified >= slotStartTime(now, local, next);
        if (!append) {
          _DEBUG(__LINE__, "tunro", 3, "Erasing %s\n", name.c_str());
          platform::removeFile(name, &refused);
        }
      }
      break;
    case platform::EntryKind::Link:
      refused = platform::Refusal::Link;
      break;
    case platform::EntryKind::Folder:
    case platform::EntryKind::Other:
      refused = platform::Refusal::NotRegular;
      break;
  }
  OutputFile file;
  if (refused == platform::Refusal::None) {
    if (append) {
      _DEBUG(__LINE__, "tunro", 3, "Appending to %s\n", name.c_str());
      file = OutputFile::openAppend(name, &refused);
    } else {
      _DEBUG(__LINE__, "tunro", 3, "Opening: %s\n", name.c_str());
      file = OutputFile::createTruncate(name, &refused);
    }
  }
  if (refused != platform::Refusal::None) {
    sayRefused(name, refused);
    // The slot's name is in the way: its audio goes into a file of the fallback name.
    if (!fallbackStem.empty()) {
      std::string error;
      NameValues values;
      values.wholeTitle = fallbackStem;
      name = directory + expandNamePattern(*parseNamePattern("%t", error), values, extension);
      append = false;
      refused = platform::Refusal::None;
      file = OutputFile::createExclusive(name, &refused);
      if (refused != platform::Refusal::None) {
        sayRefused(name, refused);
      } else if (file.isOpen()) {
        _DEBUG(__LINE__, "tunro", 1, "Recording into %s instead.\n", name.c_str());
        std::fprintf(stderr, "Recording into %s instead.\n", name.c_str());
      }
    }
  }
  if (refused == platform::Refusal::None && !file.isOpen()) {
    const platform::SystemError err = platform::lastError();
    _DEBUG(__LINE__, "tunro", 1, "Unable to open %s: %s\n", name.c_str(), err.text.c_str());
    std::fprintf(stderr, "Unable to open %s: %s\n", name.c_str(), err.text.c_str());
  } else if (file.isOpen() && !append && settings.id3v2 != 0 && mpeg) {
    Id3v2Texts texts;
    texts.title = intervalLabel(next, slotEnd(next, settings.intervalType, settings.cutDelay),
                                settings.intervalType);
    texts.album = station;
    const std::vector<unsigned char> tag = GetId3v2(texts);
    file.writeTag(tag.data(), tag.size());  // a lost tag costs only the tag
  }
  if (opened != nullptr && file.isOpen()) *opened = {name, append};
  out.cut(std::move(ending), std::move(file), frames);
}

void cutInterval(SlotMark& mark, AudioOutput& out, const CommandLine& settings,
                 const std::string& stationName, const std::string& contentType,
                 const std::string& extension, platform::FileLock* folderLock, IntervalOpened* opened,
                 const std::string& fallbackStem) {
  cutInterval(platform::now(), mark, out, settings, stationName, contentType, extension, folderLock, opened,
              fallbackStem);
}
