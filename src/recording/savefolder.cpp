/*
 * Guards the save directory with a lock file, makes missing folders and works out where a log file
 * lies below it. The state shared between calls is the caller's lock object: lockSaveDirectory()
 * yields it or ends the process, and holdSaveDirectory() later checks it and replaces it if
 * needed, reporting trouble by its result. Folder checks go through restoreDirectory() for a
 * single folder and makeFolders() for a chain of them. logFolderInSaveDirectory() stands apart, as
 * it compares path text and touches no disk.
 */
#include "recording/savefolder.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "support/debug.h"

// Each reason other than Link, None included, is worded as "not a regular file", so call this only
// once something has been refused.
void sayRefused(const std::string& path, platform::Refusal why) {
  const char* reason = why == platform::Refusal::Link ? "it is a symbolic link" : "it is not a regular file";
  _DEBUG(__LINE__, "tunro", 1, "Refusing %s: %s.\n", path.c_str(), reason);
  std::fprintf(stderr, "Refusing %s: %s.\n", path.c_str(), reason);
}

platform::FileLock lockSaveDirectory(const std::string& saveDirectory) {
  const std::string path = saveDirectory + kLockFileName;
  platform::FileLock lock;
  platform::SystemError error;
  // Filled in by acquire() and read in the Refused case alone.
  platform::Refusal refused = platform::Refusal::None;
  switch (platform::FileLock::acquire(path, lock, error, &refused)) {
    case platform::FileLock::Outcome::Locked:
      _DEBUG(__LINE__, "tunro", 3, "Locked %s\n", path.c_str());
      return lock;
    case platform::FileLock::Outcome::Busy:
      _DEBUG(__LINE__, "tunro", 1, "Another Tunro is already recording into %s (%s is locked). Exiting.\n",
             saveDirectory.c_str(), path.c_str());
      std::fprintf(stderr, "Another Tunro is already recording into %s (%s is locked). Exiting.\n",
                   saveDirectory.c_str(), path.c_str());
      break;
    case platform::FileLock::Outcome::Failed:
      // Creating this file is the test that the folder takes files at all: a folder that
      // can be opened but not written would otherwise record nothing, for ever.
      _DEBUG(__LINE__, "tunro", 1, "Unable to create files in %s (%s: %s). Verify rights.\n",
             saveDirectory.c_str(), path.c_str(), error.text.c_str());
      std::fprintf(stderr, "Unable to create files in %s (%s: %s). Verify rights.\n",
                   saveDirectory.c_str(), path.c_str(), error.text.c_str());
      break;
    case platform::FileLock::Outcome::Refused:
      sayRefused(path, refused);
      break;
  }
  // The three failing outcomes break out of the switch to here, so the caller never receives a
  // lock that is not held.
  std::exit(1);
}

bool holdSaveDirectory(platform::FileLock& lock, const std::string& saveDirectory) {
  // The folder has to exist before the lock is looked at, since the lock file is created inside
  // it.
  if (!restoreDirectory(saveDirectory, FolderLink::Followed)) return false;
  const std::string path = saveDirectory + kLockFileName;
  // The usual way out: the lock is still the one at this path, so nothing is taken again or
  // rewritten.
  if (lock.heldAt(path)) return true;
  // A separate object takes the new lock, so that a failed attempt leaves the caller's lock object
  // as it was.
  platform::FileLock fresh;
  platform::SystemError error;
  platform::Refusal refused = platform::Refusal::None;
  switch (platform::FileLock::acquire(path, fresh, error, &refused)) {
    case platform::FileLock::Outcome::Locked:
      _DEBUG(__LINE__, "tunro", 3, "Locked %s\n", path.c_str());
      lock = std::move(fresh);
      notePid(lock, platform::processId());
      return true;
    case platform::FileLock::Outcome::Busy:
      _DEBUG(__LINE__, "tunro", 1, "Another Tunro is now recording into %s; no file is opened there.\n",
             saveDirectory.c_str());
      std::fprintf(stderr, "Another Tunro is now recording into %s; no file is opened there.\n",
                   saveDirectory.c_str());
      return false;
    case platform::FileLock::Outcome::Failed:
      _DEBUG(__LINE__, "tunro", 1, "Unable to create files in %s (%s: %s). Verify rights.\n",
             saveDirectory.c_str(), path.c_str(), error.text.c_str());
      std::fprintf(stderr, "Unable to create files in %s (%s: %s). Verify rights.\n", saveDirectory.c_str(),
                   path.c_str(), error.text.c_str());
      return false;
    case platform::FileLock::Outcome::Refused:
      sayRefused(path, refused);
      return false;
  }
  return false;
}

void notePid(platform::FileLock& lock, long pid) {
  // A failure is logged and nothing more: the process id is a note for people, and the lock is
  // held without it.
  if (!lock.rewrite(std::to_string(pid) + "\n"))
    _DEBUG(__LINE__, "tunro", 2, "Could not write the process id into the lock file.\n");
}

bool restoreDirectory(const std::string& path, FolderLink link) {
  // Followed asks only whether a directory is there, while Refused looks at the kind of the entry
  // itself, so that a link can be told from a folder.
  if (link == FolderLink::Followed) {
    if (platform::directoryExists(path)) return true;
  } else {
    const platform::EntryKind kind = platform::entryKind(path);
    if (kind == platform::EntryKind::Folder) return true;
    if (kind == platform::EntryKind::Link) {
      sayRefused(path, platform::Refusal::Link);
      return false;
    }
  }
  if (!platform::makeDirectory(path)) {
    // Read before anything is logged or printed, because those calls can overwrite the system's
    // last error.
    const platform::SystemError error = platform::lastError();
    _DEBUG(__LINE__, "tunro", 1, "Unable to open %s for writing\n", path.c_str());
    _DEBUG(__LINE__, "tunro", 1, "Failed trying to create %s: %s\n", path.c_str(), error.text.c_str());
    std::fprintf(stderr, "Failed trying to create %s: %s\n", path.c_str(), error.text.c_str());
    return false;
  }
  _DEBUG(__LINE__, "tunro", 3, "Unable to open %s for writing\n", path.c_str());
  _DEBUG(__LINE__, "tunro", 3, "Created %s\n", path.c_str());
  return true;
}

bool makeFolders(const std::string& base, const std::string& relative, bool& refused) {
  refused = false;
  const char separator = platform::pathSeparator();
  // Each separator found ends one folder's name. With '/' as separator, "Mon/incomplete/a.mp3"
  // gives base + "Mon/" and then base + "Mon/incomplete/"; "a.mp3" has no separator after it and
  // is never made. A name without separators makes nothing and gives true.
  for (std::size_t slash = relative.find(separator); slash != std::string::npos;
       slash = relative.find(separator, slash + 1)) {
    const std::string folder = base + relative.substr(0, slash + 1);
    const platform::EntryKind kind = platform::entryKind(folder);
    if (kind == platform::EntryKind::Folder) continue;
    if (kind == platform::EntryKind::Link) {
      sayRefused(folder, platform::Refusal::Link);
      // Set for a link only; a folder that could not be made also gives false but leaves this
      // false, so the caller can tell the two apart.
      refused = true;
      return false;
    }
    if (!platform::makeDirectory(folder)) {
      const platform::SystemError error = platform::lastError();
      _DEBUG(__LINE__, "tunro", 1, "Failed trying to create %s: %s\n", folder.c_str(), error.text.c_str());
      std::fprintf(stderr, "Failed trying to create %s: %s\n", folder.c_str(), error.text.c_str());
      return false;
    }
    _DEBUG(__LINE__, "tunro", 3, "Created %s\n", folder.c_str());
  }
  return true;
}

namespace {

// The parts of a path as written, "." and empty ones left out, ".." taking one back.
std::vector<std::string> pathParts(std::string_view path, bool backslash) {
  std::vector<std::string> parts;
  const auto separator = [backslash](char c) { return c == '/' || (backslash && c == '\\'); };
  for (std::size_t i = 0; i < path.size();) {
    std::size_t end = i;
    while (end < path.size() && !separator(path[end])) ++end;
    const std::string_view part = path.substr(i, end - i);
    // A ".." with no named part before it is kept, since there is nothing to take back:
    // "a/../../b" becomes "..", "b", while "a/./b/../c" becomes "a", "c".
    if (part == ".." && !parts.empty() && parts.back() != "..")
      parts.pop_back();
    else if (!part.empty() && part != ".")
      parts.emplace_back(part);
    // Steps over the separator; after the last part this passes the end of the path, which the
    // loop condition allows for.
    i = end + 1;
  }
  return parts;
}

}  // namespace

std::optional<std::string> logFolderInSaveDirectory(const std::string& saveDirectory, const std::string& logFile,
                                                    bool backslash) {
  const auto absolute = [backslash](const std::string& path) {
    return !path.empty() && (path[0] == '/' || (backslash && path[0] == '\\'));
  };
  if (logFile.empty() || absolute(saveDirectory) != absolute(logFile)) return std::nullopt;
  const std::vector<std::string> save = pathParts(saveDirectory, backslash);
  std::vector<std::string> log = pathParts(logFile, backslash);
  // A path such as "a/.." has no parts left, and pop_back() on an empty vector is undefined.
  if (log.empty()) return std::nullopt;
  log.pop_back();  // the file's own name
  // Whole parts are compared, so "/rec/radio2/x.log" is not inside "/rec/radio". The size test
  // comes first because std::equal would otherwise read past the end of the log's parts.
  if (log.size() < save.size() || !std::equal(save.begin(), save.end(), log.begin())) return std::nullopt;
  std::string below;
  // For "/rec/radio/" and "/rec/radio/logs/tunro.log" two parts match and "logs" remains, giving
  // "logs/". The result is joined with '/' even where backslashes separated the parts.
  for (std::size_t i = save.size(); i < log.size(); ++i) below += log[i] + "/";
  return below;
}
