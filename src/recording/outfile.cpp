/*
 * Opens output files in three modes through platform::openFile and moves each resulting descriptor
 * into the OutputFile that owns it.
 */
#include "recording/outfile.h"

OutputFile OutputFile::createExclusive(const std::string& path, platform::Refusal* refused) {
  return OutputFile(platform::openFile(path, platform::OpenMode::CreateExclusive, refused));
}

OutputFile OutputFile::createTruncate(const std::string& path, platform::Refusal* refused) {
  // A successful open already discards the old content, before any write.
  return OutputFile(platform::openFile(path, platform::OpenMode::CreateTruncate, refused));
}

OutputFile OutputFile::openAppend(const std::string& path, platform::Refusal* refused) {
  return OutputFile(platform::openFile(path, platform::OpenMode::Append, refused));
}
