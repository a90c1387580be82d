// The choice of a variant and of its audio rendition.
#include "stream/hls/variant.h"

#include <charconv>

#include "support/tool.h"

namespace hls {

namespace {

// Codecs that carry pictures: a variant with one of them holds video.
bool isVideoCodec(std::string_view codec) {
  // Matched as prefixes, because a CODECS entry usually carries a profile after the name:
  // "avc1.64001f" counts through "avc1".
  for (const char* video : {"avc1", "avc3", "hvc1", "hev1", "vp09", "vp08", "av01", "dvh1", "dvhe", "mp4v"})
    if (startsWithIgnoreCase(codec, video)) return true;
  return false;
}

bool hasVideo(const Variant& v) {
  for (const std::string& c : v.codecs)
    if (isVideoCodec(c)) return true;
  return false;
}

}  // namespace

std::optional<VariantChoice> parseVariantChoice(std::string_view text) {
  if (equalsIgnoreCase(text, "highest")) return VariantChoice{VariantChoice::Highest, 0};
  if (equalsIgnoreCase(text, "lowest")) return VariantChoice{VariantChoice::Lowest, 0};
  std::uint64_t bandwidth = 0;
  // from_chars skips no blanks and takes no sign for an unsigned type, so " 128000" and "+128000"
  // are refused. "128k" stops at the k, which the `end` test catches, and a number beyond 64 bits
  // sets `ec`.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), bandwidth);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || bandwidth == 0) return std::nullopt;
  return VariantChoice{VariantChoice::Bandwidth, bandwidth};
}

bool isRecordableCodec(std::string_view codec) {
  if (equalsIgnoreCase(codec, "mp3") || equalsIgnoreCase(codec, "mp4a.69") || equalsIgnoreCase(codec, "mp4a.6b") ||
      equalsIgnoreCase(codec, "mp4a.40.34"))
    return true;
  // mp4a.40.N: the AAC profiles an ADTS header can name (1 to 4), and HE-AAC (5) and
  // HE-AAC v2 (29), whose core is AAC LC.
  if (!startsWithIgnoreCase(codec, "mp4a.40.")) return false;
  // The prefix is 8 characters long, so "mp4a.40.29" leaves "29". "mp4a.40.34" has already been
  // accepted above, since 34 would fail the range test below.
  const std::string_view number = codec.substr(8);
  unsigned type = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), type);
  if (number.empty() || ec != std::errc() || end != number.data() + number.size()) return false;
  return (type >= 1 && type <= 5) || type == 29;
}

bool isRecordable(const Variant& variant) {
  if (variant.codecs.empty()) return true;
  // One match is enough: a variant with "avc1.64001f" and "mp4a.40.2" passes for its audio, and
  // hasVideo judges the pictures separately.
  for (const std::string& c : variant.codecs)
    if (isRecordableCodec(c)) return true;
  return false;
}

std::optional<VariantPick> chooseVariant(const MasterPlaylist& master, const VariantChoice& choice, std::string& error) {
  // Settled before the choice, since one recordable variant without video rules out those with
  // video, whatever their bandwidth. A variant without CODECS counts as one without video here.
  bool audioOnly = false;
  for (const Variant& v : master.variants)
    if (isRecordable(v) && !hasVideo(v)) audioOnly = true;
  std::optional<std::size_t> best;
  // Bandwidths are unsigned, so the smaller is taken from the larger; a plain difference would
  // wrap around to a huge value.
  const auto distance = [&](const Variant& v) {
    return v.bandwidth > choice.bandwidth ? v.bandwidth - choice.bandwidth : choice.bandwidth - v.bandwidth;
  };
  for (std::size_t i = 0; i < master.variants.size(); ++i) {
    const Variant& v = master.variants[i];
    if (!isRecordable(v) || (audioOnly && hasVideo(v))) continue;
    // The first eligible variant is the one to beat. The comparisons below are strict, so among
    // equals the earlier one stays.
    if (!best) {
      best = i;
      continue;
    }
    const Variant& b = master.variants[*best];
    bool better = false;
    switch (choice.kind) {
      case VariantChoice::Highest: better = v.bandwidth > b.bandwidth; break;
      case VariantChoice::Lowest: better = v.bandwidth < b.bandwidth; break;
      case VariantChoice::Bandwidth:
        // With 100000 asked for, 96000 and 104000 are both 4000 away, and the second test takes
        // 104000 in whichever order they come.
        better = distance(v) < distance(b) || (distance(v) == distance(b) && v.bandwidth > b.bandwidth);
        break;
    }
    if (better) best = i;
  }
  if (!best) {
    std::string codecs;
    for (const Variant& v : master.variants)
      for (const std::string& c : v.codecs)
        if (codecs.find(c) == std::string::npos) codecs += (codecs.empty() ? "" : ", ") + c;
    error = master.variants.empty() ? "master playlist without variants"
                                    : "no variant with audio Tunro can record (codecs: " + codecs + ")";
    return std::nullopt;
  }
  const Variant& chosen = master.variants[*best];
  VariantPick pick{*best, chosen.uri, std::nullopt};
  if (!chosen.audioGroup.empty()) {
    std::optional<std::size_t> byDefault, byAutoselect, first;
    for (std::size_t i = 0; i < master.audio.size(); ++i) {
      const Rendition& r = master.audio[i];
      // A rendition without a URI has no playlist of its own to load. When no rendition of the
      // group has one, `mediaUri` stays the variant's own.
      if (r.groupId != chosen.audioGroup || r.uri.empty()) continue;
      if (!first) first = i;
      if (!byDefault && r.isDefault) byDefault = i;
      if (!byAutoselect && r.autoselect) byAutoselect = i;
    }
    pick.rendition = byDefault ? byDefault : byAutoselect ? byAutoselect : first;
    if (pick.rendition) pick.mediaUri = master.audio[*pick.rendition].uri;
  }
  return pick;
}

}  // namespace hls
