// A file recorded once.
#include "recording/wholefile.h"

#include <algorithm>

// Rules out ICY and chunked answers first, then places a partial one against the bytes already
// received; a partial answer without a fetch falls through to fileLength.
FileAnswer fileAnswer(const std::optional<FileFetch>& fetch, const StreamInfo& info, const ServSettings& server) {
  FileAnswer out;
  if (info.icy || info.chunked) return out;
  if (info.partial && fetch) {
    const std::optional<ContentRange>& range = info.content_range;
    const std::uint64_t start = range ? range->first : fetch->received;
    std::optional<std::uint64_t> end;
    if (range && range->total)
      end = range->total;
    else if (info.content_length)
      end = start + *info.content_length;
    else if (range)
      end = range->last + 1;
    if (!end) return out;  // no end in sight: the answer is taken for a stream
    // With 1000 bytes received, a start of 800 skips 200 and keeps the count at 1000; a start of
    // 1200 leaves 200 missing and counts from 1200.
    out.fetch = FileFetch{server, std::max(start, fetch->received), *end};
    if (start <= fetch->received)
      out.skip = fetch->received - start;
    else
      out.missing = start - fetch->received;
    return out;
  }
  const std::optional<std::uint64_t> length = fileLength(info);
  if (!length) return out;
  out.fetch = FileFetch{server, 0, *length};
  if (fetch) {
    out.fetch->received = fetch->received;
    // Held at the new length: 1000 received of a file now 900 long skips 900, and complete() is
    // already true.
    out.skip = std::min(fetch->received, *length);
  }
  return out;
}
