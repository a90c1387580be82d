// The server pool: the configured stream URLs, handed out in turn.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/tool.h"

// One entry of the pool, in configuration order.
struct UrlPoolEntry {
  std::unique_ptr<ServSettings> settings;  // never null in the pool
  std::string url;                         // the URL text as configured
};

// The pool: empty until the first usable URL has been added.
struct UrlPool {
  std::vector<UrlPoolEntry> entries;
  bool empty() const { return entries.empty(); }
};

// The process-wide pool and its cursor (only getSettings moves the cursor).
extern UrlPool serversPool;
extern int poolPosition;

// Parses `url` and appends it to `pool`. An unusable URL leaves the pool as it was
// and logs "Error parsing URL `%s'.\n" (priority 1); a usable one logs
// "%s was added to pool.\n" (priority 2). Returns true when the URL was added.
bool addPoolUrl(UrlPool& pool, const std::string& url);

// The number of entries minus one (N - 1), as the turn of getSettings counts it.
int getPoolLen(const UrlPool& pool);

// The entry at `position` counting from 0 (0 or less gives the first), or null.
const UrlPoolEntry* _getPool_pos(const UrlPool& pool, int position);

// The settings at the cursor (null when there is none), advancing the cursor and
// wrapping it to 0 after the last entry.
const ServSettings* getSettings(const UrlPool& pool, int& cursor);
