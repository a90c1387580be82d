// What the content type of a connection means for the recording: the files' extension,
// whether titles come in-band, whether MP3 tags are written, and the audio frames a
// cut can fall between.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "recording/frames.h"

// What the content type of a connection means for the recording, decoded once per
// connection from the media type (parameters after ';' ignored, case ignored).
struct StreamFormat {
  std::string extension = "mp3";  // mp3, aac, ogg or flac
  bool knownType = true;          // false: a type not listed, recorded as "mp3"
  bool titlesInBand = false;      // metadata blocks (and titles) follow every metaint bytes
  bool id3Tag = true;             // files get an ID3v1 tag (MPEG audio types only)
  std::optional<FrameKind> frames;  // the frames a cut can fall between (MPEG audio, ADTS)
  bool ogg = false;               // read as Ogg pages (the Ogg types)
};

// audio/mpeg, audio/mp3, audio/mpeg3: mp3 with a tag; audio/aac, audio/aacp,
// audio/x-aac: aac; application/ogg, audio/ogg, audio/opus, audio/vorbis: ogg;
// audio/flac: flac; anything else mp3 without a tag. MPEG audio frames for the mp3
// types, ADTS frames for the aac ones, none for the others; Ogg pages for the ogg ones. Titles come in-band
// whenever `metaint` is above 0, whatever the type.
StreamFormat streamFormat(std::string_view contentType, int metaint);

