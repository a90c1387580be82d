// The choice of a master playlist's variant by the `hlsvariant` setting: the highest
// bandwidth whose codecs can be recorded (the default), the lowest, or the nearest to a
// bandwidth in bit/s; and, when the variant's audio lives in an audio rendition
// (EXT-X-MEDIA TYPE=AUDIO with a URI), that rendition's playlist. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "stream/hls/m3u8.h"

namespace hls {

struct VariantChoice {
  enum Kind { Highest, Lowest, Bandwidth } kind = Highest;
  std::uint64_t bandwidth = 0;  // Bandwidth: bit/s
};

// The setting's value: "highest", "lowest" (any case), or a bandwidth in bit/s (a whole
// number above 0). None for anything else.
std::optional<VariantChoice> parseVariantChoice(std::string_view text);

// True when Tunro can record the audio a CODECS entry names: AAC (mp4a.40.2, .5, .29,
// .1 and the other mp4a.40 profiles ADTS carries) or MPEG audio (mp4a.40.34, mp4a.69,
// mp4a.6B, mp3).
bool isRecordableCodec(std::string_view codec);

// True when `variant` can be recorded: no CODECS (a playlist need not say), or at least
// one recordable audio codec among them.
bool isRecordable(const Variant& variant);

struct VariantPick {
  std::size_t variant = 0;     // index in master.variants
  std::string mediaUri;        // the media playlist to load for the audio
  std::optional<std::size_t> rendition;  // index in master.audio when the audio lives there
};

// The variant `choice` takes among the recordable variants of `master`; variants
// without video codecs are preferred to those with, when there are both. Highest: the
// largest BANDWIDTH; Lowest: the smallest; Bandwidth: the nearest to it (the higher of
// two as near). The first in playlist order among equals. Its audio rendition, when the
// variant names an AUDIO group with renditions that have a URI: the DEFAULT=YES one,
// else AUTOSELECT=YES, else the first. None when no variant can be recorded, with one
// line in `error` ("no variant with audio Tunro can record (codecs: ac-3, ec-3)").
std::optional<VariantPick> chooseVariant(const MasterPlaylist& master, const VariantChoice& choice, std::string& error);

}  // namespace hls
