// HLS playlists (RFC 8216): the parser of master and media playlists, the resolution of
// their relative URIs against the playlist's final URL, the recognition of an HLS answer,
// the titles that #EXTINF lines carry, and what a segment's key asks (its method, key
// format and IV). Pure functions over the bytes of a body; fetching them, and what to do
// with what they say, belongs to the callers (variant.h chooses a variant, live.h decides
// the reloads of a live playlist). A playlist is outside input: it is bounded (1 MiB,
// 100,000 lines), and every URI it names is made absolute http or https, or left out.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hls {

// The largest playlist read, and the most lines: a larger one is refused whole.
inline constexpr std::size_t kMaxPlaylistBytes = 1024 * 1024;
inline constexpr std::size_t kMaxPlaylistLines = 100000;

// True when `contentType` (parameters and ASCII case ignored) is one of the types HLS
// playlists are served with: application/vnd.apple.mpegurl, application/x-mpegurl,
// audio/mpegurl, audio/x-mpegurl.
bool isHlsContentType(std::string_view contentType);

// True when `body` (its first bytes will do) is an HLS playlist: "#EXTM3U" on its first
// line (after a UTF-8 byte-order mark), and a line of an HLS tag (#EXT-X-...) among the
// lines given. An extended M3U of stream URLs (#EXTINF lines only) is not one.
bool looksLikeHls(std::string_view body);

// True when an answer of content type `contentType` whose body starts with `head` is an
// HLS playlist: its content says so (looksLikeHls), whatever the type, which servers get
// wrong both ways ("audio/x-mpegurl" for plain M3U files, "text/plain" or
// "application/octet-stream" for HLS).
bool isHlsAnswer(std::string_view contentType, std::string_view head);

// `reference` resolved against `base` (an absolute http or https URL) as RFC 3986 says:
// an absolute reference as it is, "//host/path", "/path", "path", "?query", "../path"
// with its dot segments removed; the fragment dropped. None when the result is not an
// http or https URL with a host, or holds a space or a control character (a URI goes
// into a request line as it is).
std::optional<std::string> resolveUri(std::string_view base, std::string_view reference);

// A byte range of a resource (EXT-X-BYTERANGE, the BYTERANGE of EXT-X-MAP).
struct ByteRange {
  std::uint64_t length = 0;
  std::uint64_t offset = 0;
};

// ---- master playlists

struct Variant {                          // EXT-X-STREAM-INF and the URI line after it
  std::string uri;                        // absolute
  std::uint64_t bandwidth = 0;            // BANDWIDTH, bit/s
  std::uint64_t averageBandwidth = 0;     // AVERAGE-BANDWIDTH; 0 when absent
  std::vector<std::string> codecs;        // CODECS, split at commas; empty when absent
  std::string audioGroup;                 // AUDIO: the GROUP-ID of its audio renditions
};

struct Rendition {                        // EXT-X-MEDIA with TYPE=AUDIO
  std::string groupId;                    // GROUP-ID
  std::string name;                       // NAME
  std::string language;                   // LANGUAGE
  std::string uri;                        // absolute; empty: the audio is in the variant's stream
  bool isDefault = false;                 // DEFAULT=YES
  bool autoselect = false;                // AUTOSELECT=YES
};

struct MasterPlaylist {
  std::vector<Variant> variants;          // in playlist order
  std::vector<Rendition> audio;           // in playlist order
};

// ---- media playlists

enum class KeyMethod { None, Aes128, SampleAes, Other };

struct Key {                              // EXT-X-KEY, for the segments after it
  KeyMethod method = KeyMethod::None;
  std::string methodName = "NONE";        // METHOD as written
  std::string uri;                        // absolute; empty when absent or unresolvable
  std::optional<std::array<unsigned char, 16>> iv;  // IV (0x and 32 hex digits)
  std::string keyFormat = "identity";     // KEYFORMAT
};

struct Segment {
  std::uint64_t sequence = 0;             // its media sequence number
  std::uint64_t discontinuitySequence = 0;
  bool discontinuity = false;             // EXT-X-DISCONTINUITY before it
  std::string uri;                        // absolute; empty when it cannot be resolved
  double duration = 0;                    // EXTINF, seconds
  std::string title;                      // the #EXTINF title (extinfTitle), maybe empty
  std::optional<ByteRange> range;         // EXT-X-BYTERANGE
  Key key;                                // the EXT-X-KEY in force
  std::string mapUri;                     // the EXT-X-MAP in force (absolute); empty: none
  std::optional<ByteRange> mapRange;
  std::string programDateTime;            // EXT-X-PROGRAM-DATE-TIME before it, as written
};

struct DateRange {                        // EXT-X-DATERANGE
  std::string id;                         // ID
  std::string startDate;                  // START-DATE, as written
  std::optional<std::int64_t> startMs;    // START-DATE in ms since 1970 (UTC), when it reads
  std::string title;                      // dateRangeTitle of its attributes; may be empty
  std::uint64_t nextSequence = 0;         // the sequence of the segment after the tag
};

struct MediaPlaylist {
  std::uint64_t targetDuration = 0;       // EXT-X-TARGETDURATION, seconds (at least 1)
  std::uint64_t mediaSequence = 0;        // EXT-X-MEDIA-SEQUENCE: the first segment's number
  std::uint64_t discontinuitySequence = 0;  // EXT-X-DISCONTINUITY-SEQUENCE
  bool endList = false;                   // EXT-X-ENDLIST: no segment will be added
  std::string playlistType;               // EXT-X-PLAYLIST-TYPE: "VOD", "EVENT" or empty
  std::vector<Segment> segments;          // in playlist order, numbered from mediaSequence
  std::vector<DateRange> dateRanges;      // in playlist order
};

struct Playlist {
  bool master = false;                    // which of the two it is
  MasterPlaylist masterPlaylist;
  MediaPlaylist media;
};

// Parses `body`, the playlist fetched from `finalUrl` (after redirects), against which
// its URIs resolve. None with one line in `error` when it is no playlist (no #EXTM3U),
// larger than kMaxPlaylistBytes or longer than kMaxPlaylistLines, both a master and a
// media playlist, or a media playlist without EXT-X-TARGETDURATION. Lines end at LF, a
// CR before it dropped. Unknown tags, comments and malformed attributes are passed over;
// a variant or a rendition whose URI cannot be resolved is left out; a segment whose URI
// cannot be resolved keeps its place and its number, with an empty uri.
std::optional<Playlist> parsePlaylist(std::string_view body, std::string_view finalUrl, std::string& error);

// The title of an #EXTINF line's text after the duration (`10,Artist - Title` gives
// "Artist - Title"). The key/value form some networks use, `title="…",artist="…"` after
// the comma or `title="…" artist="…"` before it (backslash escapes in the values), gives
// "artist - title", or the one of them that is there. White space trimmed; empty when
// there is no title.
std::string extinfTitle(std::string_view afterColon);

// A title of an artist and a title, both trimmed of white space: "artist - title", or
// the one of them that is not empty (empty when both are).
std::string joinTitle(std::string_view artist, std::string_view title);

// The title of an EXT-X-DATERANGE's attribute list: the value of an attribute named
// TITLE or ending in -TITLE (X-TITLE, X-COM-EXAMPLE-TITLE), with one named ARTIST or
// ending in -ARTIST as "artist - title". Empty when there is none.
std::string dateRangeTitle(std::string_view attributes);

// ISO 8601 date and time (RFC 3339: "2026-03-01T12:00:00.250Z", "+01:00") in
// milliseconds since 1970 (UTC). None when it does not read as one.
std::optional<std::int64_t> parseDateTime(std::string_view text);

// Why the segments of `media` cannot be recorded: one line naming the first key whose
// method is SAMPLE-AES ("SAMPLE-AES encryption is not supported") or other than NONE and
// AES-128, or whose KEYFORMAT is not "identity", or an AES-128 key without a URI. None
// when every key can be used.
std::optional<std::string> refusedKey(const MediaPlaylist& media);

// The IV of `segment` under AES-128: its key's IV, else its media sequence number as a
// 16-byte big-endian integer.
std::array<unsigned char, 16> segmentIv(const Segment& segment);

// The key of a key URI's answer: exactly 16 bytes. None for any other length.
std::optional<std::array<unsigned char, 16>> keyBytes(std::string_view body);

}  // namespace hls
