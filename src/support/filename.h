// File names that every disk takes (FAT, exFAT, NTFS, ext4, ...) on every platform, made
// from outside text: stream titles, station names, the weekday names of the locale.
// Pure functions over UTF-8 text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The longest file name of the usual file systems, in bytes.
inline constexpr std::size_t kMaxFileNameBytes = 255;

// `text` with the characters that some disk refuses in a name mapped or dropped: first
// stripBadChar (controls, hidden characters and stray bytes dropped, '/' and '\' dropped,
// '|' to 'l', '`' to '\''), then '"' becomes '\'', ':' becomes '-', and '*', '?', '<'
// and '>' are dropped, and so are the invisible format characters that would make two
// names look alike (U+200B ZERO WIDTH SPACE, U+200E and U+200F the left-to-right and
// right-to-left marks, U+061C ARABIC LETTER MARK, U+FEFF the byte order mark).
std::string fileNameCharacters(std::string_view text);

// True when `stem` (the part of a name before its first dot, trailing spaces aside) is a
// device name that Windows reserves in every folder: CON, PRN, AUX, NUL, COM1 to COM9,
// LPT1 to LPT9 (and COM and LPT with a superscript digit ¹, ², ³), in any case.
bool isReservedDeviceName(std::string_view stem);

// The file name `prefix` + `text` + "." + `extension` (no dot when `extension` is empty),
// which every disk takes. `text` goes through fileNameCharacters and loses its trailing
// dots and spaces; when the whole name would pass kMaxFileNameBytes it is cut on a whole
// character, `prefix` and `extension` kept whole (the cut loses trailing dots and spaces
// too). A name whose part before its first dot is a reserved device name gets '_' right
// after the device name ("CON.mp3" gives "CON_.mp3"). A name that would be empty before
// its extension is "_". `prefix` and `extension` are the program's own (digits, "mp3").
std::string diskSafeName(std::string_view prefix, std::string_view text, std::string_view extension);
