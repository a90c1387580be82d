// UTF-8 helpers for titles and file names: which bytes form a valid multi-byte
// sequence, and where a text may be cut without splitting one.
#pragma once

#include <cstddef>
#include <string_view>

// The length (2 to 4) of the valid multi-byte UTF-8 sequence that starts at s[i],
// or 0 when s[i] does not start one (ASCII, a stray continuation byte, an overlong
// form, a surrogate, a code point above U+10FFFF or a sequence cut short).
std::size_t utf8SequenceLength(std::string_view s, std::size_t i);

// The largest n <= maxBytes such that s.substr(0, n) does not end inside a valid
// multi-byte sequence. Bytes that belong to no valid sequence count one each.
std::size_t utf8CutLength(std::string_view s, std::size_t maxBytes);
