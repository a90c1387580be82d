// The save directory as the recorder holds it: one recorder per folder (a lock file that
// is also the proof that the folder takes files), folders made again when they vanish
// while recording, and the refusal of links in it: the save directory may be shared with
// other users, so no name in it is taken through a symbolic link (platform.h).
#pragma once

#include <optional>
#include <string>

#include "platform/platform.h"

// The lock file of a save directory (which ends with the separator).
inline constexpr const char* kLockFileName = ".tunro.lock";

// Whether a folder may be a symbolic link. The save directory is the path the user chose
// and may be one; the folders that Tunro makes inside it (the weekday folders,
// incomplete/) may not, so that nobody who can write into the save directory can send
// the recording elsewhere.
enum class FolderLink { Followed, Refused };

// Says that `path` was refused (platform::Refusal), in the log (priority 1) and on
// stderr: "Refusing %s: it is a symbolic link.\n" or "Refusing %s: it is not a regular
// file.\n".
void sayRefused(const std::string& path, platform::Refusal why);

// Takes the lock of `saveDirectory`, creating its lock file. Ends the process with
// status 1 when another process holds it ("Another Tunro is already recording into %s
// (%s is locked). Exiting.\n"), when the file cannot be created ("Unable to create files
// in %s (%s: %s). Verify rights.\n") or when the lock file is a link or not a regular
// file (sayRefused), each on stderr and in the log.
platform::FileLock lockSaveDirectory(const std::string& saveDirectory);

// Writes the process id into the lock file, for whoever wonders who holds it.
void notePid(platform::FileLock& lock, long pid);

// Before a file is opened in `saveDirectory`: makes the folder again when it was removed
// (restoreDirectory) and, when its lock file went with it, takes the lock again (writing
// the process id), so that a second recorder cannot take the folder meanwhile. False,
// said on stderr and in the log, when the folder cannot be made, another process holds
// the new lock ("Another Tunro is now recording into %s; no file is opened there.\n") or
// the lock file is refused (sayRefused): then no file may be opened.
bool holdSaveDirectory(platform::FileLock& lock, const std::string& saveDirectory);

// Makes sure that the folder `path` exists before a file is opened in it: a folder removed
// while recording is created again (one level, "Unable to open %s for writing\n" then
// "Created %s\n" in the log, priority 3). False, with the reason in the log (priority 1)
// and on stderr, when it cannot be created, or when it is a link and `link` is Refused
// (sayRefused).
bool restoreDirectory(const std::string& path, FolderLink link = FolderLink::Refused);

// Makes the folders of `relative`, a path below the folder `base` (which ends with the
// separator), its folders joined by platform::pathSeparator() and its last part a file's name, where they are missing: one level at a time, each
// "Created %s\n" in the log (priority 3). None of them may be a link. False when one
// cannot be made ("Failed trying to create %s: %s\n"), or is a link (sayRefused, and
// `refused` set), both in the log and on stderr: then no file may be opened there.
bool makeFolders(const std::string& base, const std::string& relative, bool& refused);

// Where the log file `logFile` lies against the save directory `saveDirectory`: the
// folders from the save directory to the log's folder ("" when the log is right in the
// save directory, "logs/" for SAVEDIR/logs/tunro.log), or none when the log is elsewhere.
// Paths are compared as written: '/' separates their parts ('\\' too where `backslash`),
// empty and "." parts are left out and ".." takes the part before it back; a relative path
// is never inside an absolute one, nor the other way round.
std::optional<std::string> logFolderInSaveDirectory(const std::string& saveDirectory, const std::string& logFile,
                                                    bool backslash);
