// The ID3v1 tag: the 128 bytes appended to an MP3 song or interval file just before it
// is closed. The callers decide when a tag is written and which texts go into it.
#pragma once

#include <array>
#include <optional>
#include <string>

// The tag: "TAG", then title, artist and album in 30-byte fields, four zero bytes of
// year, the 30-byte comment "by Tunro " and the maker's address, genre byte 1. A field
// holds its text's first 30 bytes (cut before a UTF-8 sequence that would not fit,
// stopping at a NUL byte) padded with zeros; an absent or empty text gives 30 zeros.
// Never fails.
std::array<unsigned char, 128> GetId3v1(const std::optional<std::string>& title,
                                        const std::optional<std::string>& artist,
                                        const std::optional<std::string>& album);
