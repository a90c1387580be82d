// Interval files: in interval mode the recording is cut by the wall clock every
// `cutDelay` hours or minutes (intervalType) into files named after
// the slot in which they start, optionally inside one directory per weekday.
//
// The pure pieces (slots, the cut test, names, labels) take the local time as an
// argument; checkWeekBackup and cutInterval read the clock and touch the disk.
#pragma once

#include <ctime>
#include <string>

#include "platform/platform.h"
#include "recording/output.h"
#include "recording/savefolder.h"
#include "settings/cmdline.h"

// The start of the slot that holds `value` with slots of `step` (never 0): value minus
// value modulo step.
int getCloserInterval(int value, int step);

// The slot of the interval file being written: its local date and its start. The
// default (all -1) means no file has been cut yet, so the first boundary always cuts.
struct SlotMark {
  int hour = -1;    // the hour slot in hour mode, the hour in minute mode
  int minute = -1;  // the minute slot in minute mode, 0 in hour mode
  int year = -1;    // local date of the slot: years since 1900,
  int month = -1;   // month 0-11,
  int day = -1;     // day of the month 1-31

  bool operator==(const SlotMark&) const = default;
};

// The slot that holds the local time `local`: hour slots of `cutDelay` hours, or minute
// slots of `cutDelay` minutes within the hour.
// The last slot of the day or hour is shorter when cutDelay does not divide 24 or 60.
SlotMark slotOf(const std::tm& local, IntervalUnit intervalType, int cutDelay);

// True when the local time `local` lies outside the slot `mark`: another date, another
// hour slot or, in minute mode, another hour or minute slot.
bool mustCut(const SlotMark& mark, const std::tm& local, IntervalUnit intervalType, int cutDelay);

// The same for the current local time and the interval settings of `settings`.
bool mustCut(const SlotMark& mark, const CommandLine& settings);

// The time at which the slot `slot` began, given that `local` is the broken-down local
// time of `now` and lies in that slot. Clock changes count: after the clocks go back,
// a slot whose start is in the repeated hour began at its first pass.
std::time_t slotStartTime(std::time_t now, const std::tm& local, const SlotMark& slot);

// The interval file name: "%s%.2d.%s" (directory, hour slot, extension) in hour mode,
// "%s%.2d-%.2d.%s" (directory, hour, minute slot, extension) in minute mode.
std::string intervalFileName(const std::string& directory, const SlotMark& slot,
                             IntervalUnit intervalType, const std::string& extension);

// The start of the slot after `slot` (its date left as it is): `cutDelay` hours or
// minutes later, or the start of the next day or hour when the slot is the last one.
SlotMark slotEnd(const SlotMark& slot, IntervalUnit intervalType, int cutDelay);

// The day directory of the save directory (which ends with the separator) and a day
// name: "%s%s/", on Windows "%s%s\\".
std::string dayDirectory(const std::string& saveDirectory, const std::string& dayName);

// The tag label of the file that covered `ended` up to the start of `next`:
// "mavo %.2dh -> %.2dh" in hour mode, "mavo %.2dh%.2d -> %.2dh%.2d" in minute mode.
std::string intervalLabel(const SlotMark& ended, const SlotMark& next, IntervalUnit intervalType);

// Start-up: with weekBackup and mavoMode both on, makes sure that the directories of the
// seven weekdays from `now` on exist under saveDirectory, as ensureDirectory does, and
// ends the process as it does when one cannot be created.
void checkWeekBackup(const CommandLine& settings, std::time_t now);

// The same with the settings record cmdLine (which must be set) and the current time.
void checkWeekBackup();

// Makes sure that the directory `path` exists, creating one level of it when missing
// ("Sucessfully opened %s\n", or "Unable to open %s for writing\n" then "Created %s\n",
// all priority 3). When it cannot be created, logs "Unable to open %s for writing\n" and
// "Failed trying to create %s. Verify rights. (%s)\n" with the system's reason
// (priority 1, the second line also on stderr when `alsoOnStderr`) and ends the process
// with status -1 (std::exit: the log and the standard streams are flushed); the same,
// after sayRefused, when it is a link and `link` is Refused (the weekday folders).
void ensureDirectory(const std::string& path, bool alsoOnStderr, FolderLink link = FolderLink::Refused);

// The cut at a metadata boundary, at time `now` (local fields through platform::localTime):
// ends the open file with the label tag when mavoMeta is 1 and the content type is an
// MPEG audio type (streamFormat's id3Tag; station name as title and album), moves `mark`
// to the slot of `now` and opens its file in the day directory (weekBackup) or
// saveDirectory. A file of that name last modified since the slot's start is appended to
// ("Appending to %s\n"); an older one is erased ("Erasing %s\n") and a new one created
// ("Opening: %s\n"), which starts with an ID3v2 tag (TIT2 the slot's label, TALB the
// station) with id3v2 on an MPEG audio stream. The station name is taken as the station
// sent it (stationNameAsSent: UTF-8 or Windows-1252, controls dropped). Only a regular
// file is erased, appended to or emptied: a link, a folder or anything else of that name
// is refused (sayRefused) and left as it is; the slot's audio then goes into a new file
// named `fallbackStem` (made a name as a song's title is) and the extension, in the same
// folder ("Recording into %s instead.\n", priority 1 and on stderr), unless the stem is
// empty. With cutOnFrames the cut waits for the first frame header (AudioOutput::cut).
// When no file can be opened, no audio is written until the next cut (logged, priority
// 1).
// With `folderLock`, the save directory and its lock are held again first (holdSaveDirectory).
// `opened`, when given, receives the new file's name and whether it was appended to;
// it is left as it is when no file was opened.
struct IntervalOpened {
  std::string path;
  bool appended = false;
};
void cutInterval(std::time_t now, SlotMark& mark, AudioOutput& out, const CommandLine& settings,
                 const std::string& stationName, const std::string& contentType,
                 const std::string& extension, platform::FileLock* folderLock = nullptr,
                 IntervalOpened* opened = nullptr, const std::string& fallbackStem = "");

// The same at the current time.
void cutInterval(SlotMark& mark, AudioOutput& out, const CommandLine& settings,
                 const std::string& stationName, const std::string& contentType,
                 const std::string& extension, platform::FileLock* folderLock = nullptr,
                 IntervalOpened* opened = nullptr, const std::string& fallbackStem = "");
