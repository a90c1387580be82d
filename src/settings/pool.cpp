/*
 * Turns configured URLs into parsed settings as they are added, so a bad one is refused then and
 * getSettings only has to pick an entry and move the caller's cursor.
 */
#include "settings/pool.h"

#include "support/debug.h"
#include "support/tool.h"

UrlPool serversPool;
int poolPosition = 0;

bool addPoolUrl(UrlPool& pool, const std::string& url) {
  auto settings = parseURL(url);
  if (!settings) {
    _DEBUG(__LINE__, "pool", 1, "Error parsing URL `%s'.\n", url.c_str());
    return false;
  }
  pool.entries.push_back(UrlPoolEntry{std::move(settings), url});
  _DEBUG(__LINE__, "pool", 2, "%s was added to pool.\n", url.c_str());
  return true;
}

// An empty pool gives -1, so getSettings then returns null and leaves the cursor at 0.
int getPoolLen(const UrlPool& pool) { return static_cast<int>(pool.entries.size()) - 1; }

const UrlPoolEntry* _getPool_pos(const UrlPool& pool, int position) {
  const std::size_t index = position <= 0 ? 0 : static_cast<std::size_t>(position);
  return index < pool.entries.size() ? &pool.entries[index] : nullptr;
}

const ServSettings* getSettings(const UrlPool& pool, int& cursor) {
  // Picked before the cursor moves: with three entries, cursor 2 yields the last one, then 3 > 2
  // wraps.
  const UrlPoolEntry* entry = _getPool_pos(pool, cursor);
  // Compared in 64 bits: a cursor at INT_MAX must wrap, not overflow.
  if (static_cast<long long>(cursor) + 1 > getPoolLen(pool))
    cursor = 0;
  else
    ++cursor;
  return entry != nullptr ? entry->settings.get() : nullptr;
}
