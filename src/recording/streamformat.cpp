// The meaning of a stream's content type for its files.
#include "recording/streamformat.h"

#include "support/tool.h"

namespace {

// Only the view shrinks, nothing is copied; text of blanks alone ends up empty, which the
// emptiness tests catch before front() or back().
std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

StreamFormat streamFormat(std::string_view contentType, int metaint) {
  struct Known {
    std::string_view type, extension;
    bool id3Tag;
    std::optional<FrameKind> frames;
  };
  constexpr auto kMpeg = FrameKind::Mpeg;
  constexpr auto kAdts = FrameKind::Adts;
  static constexpr Known kKnown[] = {
      {"audio/mpeg", "mp3", true, kMpeg},           {"audio/mp3", "mp3", true, kMpeg},
      {"audio/mpeg3", "mp3", true, kMpeg},          {"audio/aac", "aac", false, kAdts},
      {"audio/aacp", "aac", false, kAdts},          {"audio/x-aac", "aac", false, kAdts},
      {"application/ogg", "ogg", false, std::nullopt}, {"audio/ogg", "ogg", false, std::nullopt},
      {"audio/opus", "ogg", false, std::nullopt},   {"audio/vorbis", "ogg", false, std::nullopt},
      {"audio/flac", "flac", false, std::nullopt},
  };
  StreamFormat format;
  // Set ahead of the lookup, so that both returns carry it.
  format.titlesInBand = metaint > 0;
  // Cut first, then trimmed: "audio/aac ; x=1" gives "audio/aac". Without a ';' find returns npos
  // and substr keeps the whole text.
  const std::string_view type = trimBlanks(contentType.substr(0, contentType.find(';')));
  for (const Known& k : kKnown) {
    if (!equalsIgnoreCase(type, k.type)) continue;
    format.extension = k.extension;
    format.id3Tag = k.id3Tag;
    format.frames = k.frames;
    // Follows from the extension, so a new row with "ogg" needs no flag of its own.
    format.ogg = k.extension == "ogg";
    return format;
  }
  // The extension stays "mp3" and the frames none by default; the tag defaults to true and must be
  // cleared here.
  format.knownType = false;
  format.id3Tag = false;
  return format;
}
