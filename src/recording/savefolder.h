// The save directory as the recorder holds it: one recorder per folder (a lock file that
// is also the proof that the folder takes files), and folders made again when they vanish
// while recording.
#pragma once

#include <string>

#include "platform/platform.h"

// The lock file of a save directory (which ends with '/').
inline constexpr const char* kLockFileName = ".tunro.lock";

// Takes the lock of `saveDirectory`, creating its lock file. Ends the process with
// status 1 when another process holds it ("Another Tunro is already recording into %s
// (%s is locked). Exiting.\n") or when the file cannot be created ("Unable to create files
// in %s (%s: %s). Verify rights.\n"), each on stderr and in the log.
platform::FileLock lockSaveDirectory(const std::string& saveDirectory);

// Writes the process id into the lock file, for whoever wonders who holds it.
void notePid(platform::FileLock& lock, long pid);

// Before a file is opened in `saveDirectory`: makes the folder again when it was removed
// (restoreDirectory) and, when its lock file went with it, takes the lock again (writing
// the process id), so that a second recorder cannot take the folder meanwhile. False,
// said on stderr and in the log, when the folder cannot be made or another process
// holds the new lock ("Another Tunro is now recording into %s; no file is opened
// there.\n"): then no file may be opened.
bool holdSaveDirectory(platform::FileLock& lock, const std::string& saveDirectory);

// Makes sure that the folder `path` exists before a file is opened in it: a folder removed
// while recording is created again (one level, "Unable to open %s for writing\n" then
// "Created %s\n" in the log, priority 3). False, with the reason in the log (priority 1)
// and on stderr, when it cannot be created.
bool restoreDirectory(const std::string& path);
