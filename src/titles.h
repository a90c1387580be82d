// Stream titles: the text of one in-band metadata block as the reader gathers it, the
// title taken from that text and cleaned for use in file names, and the split of a
// title into artist and title for the ID3v1 tag.
//
// Titles may hold UTF-8: valid multi-byte sequences are kept whole, other bytes of
// 0x80 and above are dropped by the cleaning.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// Appends to `text` the bytes of one read of a metadata block up to, not including, its
// first NUL byte (all of them when there is none): the NUL padding never reaches the text.
void appendMetaRead(std::string& text, std::string_view piece);

// The stream title of a metadata block: the first quoted value of the block, wherever
// "StreamTitle" stands, without its leading characters that are neither ASCII letters
// nor digits nor the start of a UTF-8 character, ending at the first quote followed by
// ';' (else at the end of the block; the block ends at its first NUL byte). A character
// directly followed by ';' is never copied. The result is cleaned with stripBadChar.
// None for an absent or empty block; for a block without "StreamTitle" also logs the
// priority-1 notice about binary metadata. An empty result is a valid (empty) title.
std::optional<std::string> getTitle(std::optional<std::string_view> block);

// A stream title split at its artist/title separator; each part at most 30 bytes,
// absent when empty.
struct CurrentSong {
  std::optional<std::string> title;
  std::optional<std::string> artist;
};

// Splits `title` at the first '-' that follows at least two stored artist characters
// (one space before it is removed); leading spaces of the title part are skipped. A part
// longer than 30 bytes is cut to a whole character. None when `title` is absent.
std::optional<CurrentSong> getCurrentSong(const std::optional<std::string>& title);
