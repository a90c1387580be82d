// The capture loop's state and the steps that run at a metadata boundary: the
// metadata read and the title handling that opens and closes song files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "icy.h"
#include "interval.h"
#include "outfile.h"

// Everything the loop keeps for the whole run; it survives reconnections.
struct CaptureState {
  std::unique_ptr<StreamInfo> info;           // headers of the current connection
  std::int64_t tempsize = 0;                  // audio bytes since the last boundary
  std::int64_t nextsize = 512;                // bytes the next read asks for
  OutputFile outputFile;                      // song or interval file, or none
  std::string extension = "mp3";
  std::uint64_t metaCount = 0;                // boundaries passed since start-up
  std::uint64_t uptime = 0;                   // seconds from start_time to current_time
  std::time_t nextStatsTime = 0;
  std::string currentTitle = "please.delete";
  std::optional<std::string> announcedTitle;
  std::optional<std::string> newTitle;
  int songNumber = 0;
  SlotMark mark;
  std::size_t statusWidth = 80;
  std::FILE* log = nullptr;                   // the log stream (a file or stdout)
};

// Times of the run, in seconds since the epoch.
extern std::time_t start_time;
extern std::time_t current_time;

// The extension of a content type: "mp3", "aac" for audio/aacp, "ogg" for application/ogg.
std::string extensionFor(const std::string& contentType);

// True when `text` begins with `prefix` (case-sensitive).
bool startsWith(const std::string& text, const char* prefix);

// Waits at most 10 s until server_socket has something to read.
bool serverReadable();

// Reads one metadata block from server_socket: its length byte L, then 16 x L bytes
// (L from 0 to 255). Returns the block's text without NUL padding, or none: when L is
// 0 (the connection stays open) or on a failure, which closes the connection.
// Waits at most 10 s for each read.
std::optional<std::string> readMeta();

// The song file name: "%s%s.%s", or "%s%.4d_%s.%s" with numbers. A name too long for
// the file system (255 bytes) is shortened in its title part, at a UTF-8 boundary.
std::string songFileName(const std::string& directory, const std::string& title,
                         const std::string& extension, bool useNumbers, int number);

// The title handling of a boundary with a non-empty newTitle: announcements, song
// changes (skipping, tagging and closing the finished song, opening the next one).
void handleTitle(CaptureState& state);
