#include "recording/outfile.h"

OutputFile OutputFile::createExclusive(const std::string& path) {
  return OutputFile(platform::openFile(path, platform::OpenMode::CreateExclusive));
}

OutputFile OutputFile::createTruncate(const std::string& path) {
  return OutputFile(platform::openFile(path, platform::OpenMode::CreateTruncate));
}

OutputFile OutputFile::openAppend(const std::string& path) {
  return OutputFile(platform::openFile(path, platform::OpenMode::Append));
}
