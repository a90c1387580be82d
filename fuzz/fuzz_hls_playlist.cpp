// Feeds arbitrary bytes to the HLS playlist parser, then its result to the variant
// choice and to the reload state machine (the playlist, then the same shifted, as a
// live playlist's reloads), and traps when a URI, a sequence number, a choice or a
// segment handed out breaks its contract.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "stream/hls/live.h"
#include "stream/hls/m3u8.h"
#include "stream/hls/variant.h"

namespace {

void checkUri(const std::string& uri, bool mayBeEmpty) {
  if (uri.empty()) {
    if (!mayBeEmpty) __builtin_trap();
    return;
  }
  if (uri.rfind("http://", 0) != 0 && uri.rfind("https://", 0) != 0) __builtin_trap();
  for (const char c : uri)
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)hls::looksLikeHls(body);
  (void)hls::extinfTitle(body);
  (void)hls::dateRangeTitle(body);
  (void)hls::parseDateTime(body.substr(0, 40));
  if (const auto resolved = hls::resolveUri("http://h.example/a/b/c.m3u8?x", body.substr(0, 200)))
    checkUri(*resolved, false);
  std::string error;
  const auto playlist = hls::parsePlaylist(body, "https://h.example/live/index.m3u8", error);
  if (!playlist) {
    if (error.empty()) __builtin_trap();
    return 0;
  }
  if (playlist->master) {
    const auto& m = playlist->masterPlaylist;
    if (!playlist->media.segments.empty()) __builtin_trap();
    for (const auto& v : m.variants) checkUri(v.uri, false);
    for (const auto& r : m.audio) checkUri(r.uri, true);
    for (const auto kind : {hls::VariantChoice::Highest, hls::VariantChoice::Lowest, hls::VariantChoice::Bandwidth}) {
      const auto pick = hls::chooseVariant(m, {kind, 128000}, error);
      if (!pick) continue;
      if (pick->variant >= m.variants.size() || !hls::isRecordable(m.variants[pick->variant])) __builtin_trap();
      if (pick->rendition && *pick->rendition >= m.audio.size()) __builtin_trap();
      checkUri(pick->mediaUri, false);
    }
    return 0;
  }
  const auto& media = playlist->media;
  if (media.targetDuration == 0) __builtin_trap();
  for (std::size_t i = 0; i < media.segments.size(); ++i) {
    const auto& s = media.segments[i];
    if (s.sequence != media.mediaSequence + i) __builtin_trap();
    checkUri(s.uri, true);
    checkUri(s.key.uri, true);
    checkUri(s.mapUri, true);
    if (s.duration < 0) __builtin_trap();
  }
  (void)hls::refusedKey(media);
  // The playlist, then as it would be reloaded with its first segment gone and a new
  // one: each segment is handed out once, in increasing order.
  hls::LiveReload live;
  std::set<std::uint64_t> seen;
  hls::MediaPlaylist later = media;
  if (!later.segments.empty()) {
    later.segments.erase(later.segments.begin());
    later.mediaSequence += 1;
    hls::Segment next = media.segments.back();
    next.sequence += 1;
    later.segments.push_back(next);
    for (std::size_t i = 0; i < later.segments.size(); ++i) later.segments[i].sequence = later.mediaSequence + i;
  }
  std::int64_t now = 0;
  const hls::MediaPlaylist* loads[] = {&media, &later, &later};
  for (const hls::MediaPlaylist* load : loads) {
    const auto update = live.accept(*load, hls::Millis(now));
    std::uint64_t last = 0;
    for (std::size_t i = 0; i < update.fresh.size(); ++i) {
      const std::uint64_t n = update.fresh[i].sequence;
      if (i > 0 && n <= last) __builtin_trap();
      if (!update.restarted && !seen.insert(n).second) __builtin_trap();
      last = n;
    }
    if (const auto next = live.nextReload(); next && *next < hls::Millis(now)) __builtin_trap();
    now += 1000;
  }
  return 0;
}
