// A file recorded once.
#include "recording/wholefile.h"

#include <algorithm>

#include "stream/http.h"

namespace {

// True when the answer `info`, of `length` bytes in all (none: not known), is another
// version of the file than `fetch`: another length, or another validator where both
// have one (the ETag first, else the Last-Modified date).
bool anotherVersion(const FileFetch& fetch, const StreamInfo& info, std::optional<std::uint64_t> length) {
  if (length && *length != fetch.length) return true;
  if (fetch.etag && info.etag) return *fetch.etag != *info.etag;
  if (fetch.lastModified && info.last_modified) return *fetch.lastModified != *info.last_modified;
  return false;
}

}  // namespace

std::string FileFetch::ifRange() const {
  if (etag && usableIfRange(*etag)) return *etag;
  if (lastModified && usableIfRange(*lastModified)) return *lastModified;
  return {};
}

FileAnswer fileAnswer(const std::optional<FileFetch>& fetch, const StreamInfo& info, const ServSettings& server) {
  FileAnswer out;
  if (info.icy || info.chunked) return out;
  if (info.partial && fetch) {
    const std::optional<ContentRange>& range = info.content_range;
    if (anotherVersion(*fetch, info, range ? range->total : std::nullopt)) {
      out.changed = out.askAgain = true;
      return out;
    }
    const std::uint64_t start = range ? range->first : fetch->received;
    std::optional<std::uint64_t> end;
    if (range && range->total)
      end = range->total;
    else if (info.content_length)
      end = start + *info.content_length;
    else if (range)
      end = range->last + 1;
    if (!end) return out;  // no end in sight: the answer is taken for a stream
    out.fetch = *fetch;
    out.fetch->server = server;
    out.fetch->received = std::max(start, fetch->received);
    out.fetch->length = *end;
    if (start <= fetch->received)
      out.skip = fetch->received - start;
    else
      out.missing = start - fetch->received;
    return out;
  }
  const std::optional<std::uint64_t> length = fileLength(info);
  if (!length) return out;
  out.fetch = FileFetch{server, 0, *length, info.etag, info.last_modified};
  if (fetch && anotherVersion(*fetch, info, length)) {
    out.changed = true;
  } else if (fetch) {
    out.fetch->received = fetch->received;
    out.skip = std::min(fetch->received, *length);
  }
  return out;
}
