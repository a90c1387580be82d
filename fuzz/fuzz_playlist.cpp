// Feeds arbitrary bytes to the playlist reader and traps when an entry breaks its contract.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "stream/playlist.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const PlaylistEntries got = parsePlaylist(body);
  if (got.hls && !got.urls.empty()) __builtin_trap();
  for (const auto& url : got.urls) {
    if (url.find("://") == std::string::npos || url.size() > body.size()) __builtin_trap();
    for (const char c : url)
      if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) __builtin_trap();
    // Entries are slices of the body, never made up.
    if (body.find(url) == std::string_view::npos) __builtin_trap();
  }
  (void)startsLikePlaylist(body);
  (void)classifyAnswer(body, body);
  return 0;
}
