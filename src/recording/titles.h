// Stream titles: the text of one in-band metadata block as the reader gathers it, the
// title taken from that text and made readable for tags, the status output and file
// names, and the split of a title into artist and title for the tags.
//
// A title goes through these steps, in order (getTitleAsSent): the bytes of the
// StreamTitle value; the charset (the one the settings name, or by default UTF-8 kept and
// anything else read as Windows-1252); the character references; the skip of leading
// characters that are neither letters nor digits; the cleaning of controls and hidden
// characters (stripControls). The result is valid UTF-8, the title as the station sent
// it, and the tags hold it. getTitle cleans it further of path characters
// (stripBadChar): that form is compared at song changes and shown on the console and to
// the front-end; file names are made of it by support/filename.h.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "stream/ogg.h"

// Appends to `text` the bytes of one read of a metadata block up to, not including, its
// first NUL byte (all of them when there is none): the NUL padding never reaches the text.
void appendMetaRead(std::string& text, std::string_view piece);

// The raw value of the StreamTitle key of a metadata block of «key='value';» pairs,
// found by its key wherever it stands. A value runs from the quote after '=' to the
// first «';» (every character inside kept, ';' and quotes included), or to the end of
// the block; a value written without quotes runs to the next ';'. The block ends at its
// first NUL byte. None when no pair has the key StreamTitle (case-sensitive).
std::optional<std::string_view> streamTitleValue(std::string_view block);

// The charset decision for one title: valid UTF-8 is kept as it is; a title whose only
// fault is a sequence cut off at its very end loses just that tail (when the tail holds
// more than its lead byte, or when the rest of the title has multi-byte characters, so
// that a Latin-1 "Café" is not taken for a cut one); anything else is read as
// Windows-1252. The result is valid UTF-8.
std::string titleToUtf8(std::string_view bytes);

// Decodes the numeric character references «&#N;» and «&#xH;» (1 to U+10FFFF, no
// surrogates) and «&amp;», «&lt;», «&gt;», «&quot;», «&apos;» in a UTF-8 text, in one
// pass. Anything else, a malformed or out-of-range reference included, stays as written.
std::string decodeCharacterReferences(std::string_view text);

// True for the letters and digits of every script: ASCII letters and digits, and every
// code point beyond ASCII outside the controls, spaces, punctuation, symbols, combining
// marks, emoji and private-use blocks.
bool isLetterOrDigit(char32_t code);

// `text` (UTF-8) from its first letter or digit on; empty when it has none.
std::string_view skipToLetterOrDigit(std::string_view text);

// The bytes of a title in UTF-8: read in the charset of `charset`, or by titleToUtf8
// when it is null (the setting "auto").
std::string titleBytesToUtf8(std::string_view bytes, const platform::CharsetConverter* charset);

// The stream title of a metadata block as the station sent it, after the steps above,
// its bytes read in `charset` (null: the automatic rule). None for an absent or empty
// block and for a block without a StreamTitle pair; for a block that does not hold
// "StreamTitle" at all, also logs the priority-1 notice about binary metadata. An empty
// result is a valid (empty) title.
std::optional<std::string> getTitleAsSent(std::optional<std::string_view> block,
                                          const platform::CharsetConverter* charset = nullptr);

// getTitleAsSent cleaned with stripBadChar: the title that song changes compare and the
// console shows.
std::optional<std::string> getTitle(std::optional<std::string_view> block,
                                    const platform::CharsetConverter* charset = nullptr);

// getTitleAsSent without the notice: the title as sent that a block will give, for a
// look ahead.
std::optional<std::string> titleAsSentAhead(std::optional<std::string_view> block,
                                            const platform::CharsetConverter* charset = nullptr);

// The same without the notice: the title a block will give, for a look ahead.
std::optional<std::string> titleOfBlock(std::optional<std::string_view> block,
                                        const platform::CharsetConverter* charset = nullptr);

// The station name (icy-name) as the tags hold it: valid UTF-8 kept, else read in
// `charset`, or by titleToUtf8 when it is null; then cleaned with stripControls, so that
// no control character or bidirectional mark of the server's text reaches a tag.
std::string stationNameAsSent(std::string_view name, const platform::CharsetConverter* charset = nullptr);

// stationNameAsSent cleaned like a title (stripBadChar): the station as the console and
// the name of the one file of a stream without titles show it.
std::string cleanStationName(std::string_view name, const platform::CharsetConverter* charset = nullptr);

// The title of an Ogg logical stream from its comment header: "ARTIST - TITLE", or the
// one of the two that is there, made readable like a stream title (the charset
// decision, the start, the cleaning). None when neither is there or nothing is left.
std::optional<std::string> oggStreamTitle(const std::optional<OggComments>& comments);

// A stream title split at its artist/title separator; absent parts when empty.
struct CurrentSong {
  std::optional<std::string> title;
  std::optional<std::string> artist;
};

// Splits `title` at the first '-' that follows at least two stored artist characters
// (one space before it is removed); leading spaces of the title part are skipped. A
// part is cut to its first `maxCharacters` characters; a separator after a full artist
// still splits. None when `title` is absent.
std::optional<CurrentSong> splitStreamTitle(const std::optional<std::string>& title,
                                            std::size_t maxCharacters);

// splitStreamTitle with parts of at most 30 characters, as the ID3v1 tag holds them.
std::optional<CurrentSong> getCurrentSong(const std::optional<std::string>& title);
