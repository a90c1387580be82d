#include "recording/savefolder.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/debug.h"

platform::FileLock lockSaveDirectory(const std::string& saveDirectory) {
  const std::string path = saveDirectory + kLockFileName;
  platform::FileLock lock;
  int error = 0;
  switch (platform::FileLock::acquire(path, lock, error)) {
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
             saveDirectory.c_str(), path.c_str(), std::strerror(error));
      std::fprintf(stderr, "Unable to create files in %s (%s: %s). Verify rights.\n",
                   saveDirectory.c_str(), path.c_str(), std::strerror(error));
      break;
  }
  std::exit(1);
}

bool holdSaveDirectory(platform::FileLock& lock, const std::string& saveDirectory) {
  if (!restoreDirectory(saveDirectory)) return false;
  const std::string path = saveDirectory + kLockFileName;
  if (lock.heldAt(path)) return true;
  platform::FileLock fresh;
  int error = 0;
  switch (platform::FileLock::acquire(path, fresh, error)) {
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
             saveDirectory.c_str(), path.c_str(), std::strerror(error));
      std::fprintf(stderr, "Unable to create files in %s (%s: %s). Verify rights.\n", saveDirectory.c_str(),
                   path.c_str(), std::strerror(error));
      return false;
  }
  return false;
}

void notePid(platform::FileLock& lock, long pid) {
  if (!lock.rewrite(std::to_string(pid) + "\n"))
    _DEBUG(__LINE__, "tunro", 2, "Could not write the process id into the lock file.\n");
}

bool restoreDirectory(const std::string& path) {
  if (platform::directoryExists(path)) return true;
  if (!platform::makeDirectory(path)) {
    const int error = errno;
    _DEBUG(__LINE__, "tunro", 1, "Unable to open %s for writing\n", path.c_str());
    _DEBUG(__LINE__, "tunro", 1, "Failed trying to create %s: %s\n", path.c_str(), std::strerror(error));
    std::fprintf(stderr, "Failed trying to create %s: %s\n", path.c_str(), std::strerror(error));
    return false;
  }
  _DEBUG(__LINE__, "tunro", 3, "Unable to open %s for writing\n", path.c_str());
  _DEBUG(__LINE__, "tunro", 3, "Created %s\n", path.c_str());
  return true;
}
