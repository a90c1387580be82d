// The tags of MP3 recordings: the 128-byte ID3v1 tag appended to a song or interval
// file just before it is closed, and the ID3v2.4 tag that can open one. The callers
// decide when a tag is written and which texts go into it.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

// The ID3v1 tag: "TAG", then title, artist and album in 30-byte fields, four zero bytes
// of year, the 30-byte comment "by Tunro " and the maker's address, and the genre byte
// 255 (none). A text ends at its first NUL byte. A field holds its text's first 30
// characters in ISO-8859-1, the only charset of ID3v1 (as every reader reads the tag),
// each character it lacks (Cyrillic, the euro sign, a control) as '?'. A text that is not
// valid UTF-8 is read as Windows-1252. Fields are padded with zeros; an absent or empty
// text gives 30 zeros. With `trackless` the comment is cut to its first 28 bytes and the
// last two stay zero, so that no reader takes the last byte for a track number (ID3v1.1).
// Never fails.
std::array<unsigned char, 128> GetId3v1(const std::optional<std::string>& title,
                                        const std::optional<std::string>& artist,
                                        const std::optional<std::string>& album, bool trackless = false);

// The texts of an ID3v2 tag; absent or empty ones give no frame.
struct Id3v2Texts {
  std::optional<std::string> title;        // TIT2
  std::optional<std::string> artist;       // TPE1
  std::optional<std::string> album;        // TALB
  std::optional<std::string> track;        // TRCK
  std::optional<std::string> streamTitle;  // TXXX with the description "StreamTitle"
};

// An ID3v2.4 tag holding the texts in UTF-8 text frames (encoding byte 3), in the
// order TIT2, TPE1, TALB, TRCK, TXXX; no padding, no flags, sizes as syncsafe integers.
// A text ends at its first NUL byte; one that is not valid UTF-8 is read as
// Windows-1252. Never cut. Empty when no text gives a frame. Never fails.
std::vector<unsigned char> GetId3v2(const Id3v2Texts& texts);
