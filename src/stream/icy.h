// The stream's description: the record parsed from the ICY response headers of a
// connection (station name, content type, metadata interval, ...), and its parser.
// The parser works on the header text alone, never on a socket.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "recording/frames.h"

struct StreamInfo {
  std::string name;                         // icy-name; "No Name" when absent
  std::optional<std::string> genre;         // icy-genre
  std::optional<std::string> notice1;       // icy-notice1
  std::optional<std::string> notice2;       // icy-notice2
  std::string content_type;                 // content-type / Content-Type; "audio/mpeg" when absent
  std::optional<std::string> station_url;   // icy-url
  int server_kind = 0;                      // 1 when the Server header names Icecast
  int bitrate = 0;                          // icy-br
  int metaint = 0;                          // icy-metaint; 0 (no metadata) when absent or not a number
  int pub = 0;                              // icy-pub
  bool has_name = false;                    // an icy-name header was given
  bool chunked = false;                     // Transfer-Encoding: chunked
};

// What the content type of a connection means for the recording, decoded once per
// connection from the media type (parameters after ';' ignored, case ignored).
struct StreamFormat {
  std::string extension = "mp3";  // mp3, aac, ogg or flac
  bool knownType = true;          // false: a type not listed, recorded as "mp3"
  bool titlesInBand = false;      // metadata blocks (and titles) follow every metaint bytes
  bool id3Tag = true;             // files get an ID3v1 tag (MPEG audio types only)
  std::optional<FrameKind> frames;  // the frames a cut can fall between (MPEG audio, ADTS)
};

// audio/mpeg, audio/mp3, audio/mpeg3: mp3 with a tag; audio/aac, audio/aacp,
// audio/x-aac: aac; application/ogg, audio/ogg, audio/opus, audio/vorbis: ogg;
// audio/flac: flac; anything else mp3 without a tag. MPEG audio frames for the mp3
// types, ADTS frames for the aac ones, none for the others. Titles come in-band
// whenever `metaint` is above 0, whatever the type.
StreamFormat streamFormat(std::string_view contentType, int metaint);

// True when a Transfer-Encoding value names the chunked coding.
bool isChunked(const std::optional<std::string>& transferEncoding);

// The largest metadata interval accepted; a larger one is taken for a broken answer.
// Real servers use 8192 to 65536. (The recorder reads audio in small pieces whatever
// the interval, so the bound protects no buffer.)
inline constexpr int kMaxMetaint = 1 << 20;

// The leading decimal number of `text` as a C decimal conversion reads it (leading
// white space, an optional sign, digits), 0 when there is none; values beyond the
// range of int are clamped to it.
int icyDecimal(std::string_view text);

// Parses a header block ("key:value" lines, ending at the first empty line, CR LF or
// bare LF; names compared without regard to case) into a new record with the defaults
// filled in; logs the metaint in use (priority 3). A metaint of 0 means the stream has
// no metadata. None when given none, and none (logged, priority 1) when icy-metaint is
// negative or above kMaxMetaint.
// The record takes at most 50 lines. `beyond` holds the lines of a longer block past the
// text (a header block is kept to 4096 bytes for the record). icy-metaint and
// Transfer-Encoding, which decide how the stream's bytes are read, are also looked for
// in the lines past the 50th and in `beyond` when the record has none; so is the
// content type, which decides what the files are.
std::unique_ptr<StreamInfo> readicyheaders(std::optional<std::string> text, std::string_view beyond = {});

// Clears the record's strings; does nothing for null. The holder owns the record.
void free_icy_headers(StreamInfo* info);

// A debugging dump of the record on standard output; absent values print "(null)".
void print_icyheaders(const StreamInfo& info);
