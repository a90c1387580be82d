// UTF-8 helpers for titles, file names and tags: which bytes form a valid multi-byte
// sequence, where a text may be cut without splitting one, decoding and encoding of
// code points, and the Windows-1252 reading of texts that are not UTF-8.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The length (2 to 4) of the valid multi-byte UTF-8 sequence that starts at s[i],
// or 0 when s[i] does not start one (ASCII, a stray continuation byte, an overlong
// form, a surrogate, a code point above U+10FFFF or a sequence cut short).
std::size_t utf8SequenceLength(std::string_view s, std::size_t i);

// The largest n <= maxBytes such that s.substr(0, n) does not end inside a valid
// multi-byte sequence. Bytes that belong to no valid sequence count one each.
std::size_t utf8CutLength(std::string_view s, std::size_t maxBytes);

// The length in bytes of the longest prefix of `s` that a terminal shows in at most
// `columns` columns, made of whole characters: a character takes one column, or two
// for the wide ones (the ideographs, kana and Hangul of East Asian scripts, their
// fullwidth forms, and emoji). Others count one, combining marks too, so that a cut is
// never wider than the columns it is given. Bytes of no valid sequence count one each.
std::size_t utf8ColumnsCut(std::string_view s, std::size_t columns);

// One character of a UTF-8 text: its code point and its length in bytes.
struct Utf8Char {
  char32_t code;
  std::size_t length;
};

// The character that starts at s[i] (an ASCII byte or a valid multi-byte sequence);
// none when s[i] starts neither or i is past the end.
std::optional<Utf8Char> utf8Decode(std::string_view s, std::size_t i);

// True when every byte of `s` belongs to an ASCII character or a valid sequence.
bool isValidUtf8(std::string_view s);

// The length of the longest prefix of `s` that is valid UTF-8.
std::size_t utf8ValidPrefix(std::string_view s);

// True when `s` is the beginning of a valid multi-byte sequence that lacks its last
// byte or bytes (a lead byte, then fewer continuation bytes than it announces).
bool isCutUtf8Sequence(std::string_view s);

// True for the characters beyond ASCII that no text shown to the user may carry: the C1
// controls U+0080 to U+009F (one of them is a one-byte CSI) and the bidirectional
// overrides and isolates U+202A to U+202E and U+2066 to U+2069 (which make
// "song\u202E3pm.exe" look like another name).
bool isHiddenCharacter(char32_t code);

// Appends the UTF-8 form of `code` (at most U+10FFFF, no surrogate) to `out`.
void appendUtf8(std::string& out, char32_t code);

// The text `bytes` read as Windows-1252, in UTF-8. Its five unassigned bytes (0x81,
// 0x8D, 0x8F, 0x90, 0x9D) give the C1 controls of the same value, as in ISO-8859-1.
std::string windows1252ToUtf8(std::string_view bytes);
