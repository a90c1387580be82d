// The reader of ID3v2 tags as HLS carries them for timed metadata (in the ID3 PES of a
// TS segment, at the start of a packed audio segment): the title and artist (TIT2,
// TPE1), the user texts (TXXX), the private frames (PRIV) with the transport stream
// timestamp of packed audio (com.apple.streaming.transportStreamTimestamp), and the
// title a stream's tag gives, in that order of preference. ID3v2.2, 2.3 and 2.4; the
// text encodings ISO-8859-1, UTF-16 with its byte-order mark, UTF-16BE and UTF-8, all
// given in UTF-8; unsynchronisation, of the whole tag or of a frame. Pure, and bounded:
// a tag larger than kMaxId3Tag is refused, and nothing is read past the bytes given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hls {

// The largest tag read.
inline constexpr std::size_t kMaxId3Tag = 1024 * 1024;

// The owner of the PRIV frame that gives the timestamp of a packed audio segment.
inline constexpr std::string_view kTransportTimestampOwner = "com.apple.streaming.transportStreamTimestamp";

// The size of the ID3v2 tag at the start of `bytes` (header, body, and the footer of
// v2.4 when its flag is set), from its 10-byte header: "ID3", a version byte of 2, 3 or
// 4, a revision byte below 0xFF, a syncsafe size. 0 when the bytes do not start with
// such a header (fewer than 10 bytes included). The tag may be longer than the bytes.
std::size_t id3TagSize(std::span<const unsigned char> bytes);

struct Id3Tag {
  std::optional<std::string> title;   // TIT2 (TT2 in v2.2)
  std::optional<std::string> artist;  // TPE1 (TP1)
  std::vector<std::pair<std::string, std::string>> userTexts;  // TXXX: description, value
  std::vector<std::pair<std::string, std::vector<unsigned char>>> privates;  // PRIV: owner, data
  // The 33-bit PTS of the transportStreamTimestamp PRIV frame (8 bytes, big-endian).
  std::optional<std::uint64_t> transportTimestamp;
};

// Reads the tag at the start of `bytes`. None with one line in `error` when there is no
// tag, when it is larger than the bytes or than kMaxId3Tag, or when its frames cannot be
// walked. Frames that are compressed or encrypted are passed over, as are unknown ones
// and those that end past the tag; text values end at their first NUL.
std::optional<Id3Tag> readId3(std::span<const unsigned char> bytes, std::string& error);

// The stream title a tag gives: "TPE1 - TIT2" (or the one of them that is there); else
// the TXXX whose description is "title" or "StreamTitle" (any case), with a TXXX
// "artist" joined the same way; else a PRIV frame whose owner holds "title" (any case)
// and whose data is UTF-8 text. Texts trimmed of white space; empty when none.
std::string id3Title(const Id3Tag& tag);

}  // namespace hls
