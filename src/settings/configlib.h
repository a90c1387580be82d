// The configuration file library: reads a text file of «key = "value"» lines into an
// ordered list of key/value pairs, finds values by key (a key may occur several times),
// fills typed settings (string, integer, yes/no) with a default, an optional message and
// an optional fatal exit, and writes a list back in the same format.
//
// The file format: a line whose first character other than a space is not an ASCII letter
// is ignored (comments start with «//»). Spaces outside double quotes are dropped; quotes
// protect spaces, «//» and '=' («url = "http://h/s?a=1"»); an '=' outside quotes
// separates the key from the value; «//» after the last double quote starts a trailing
// comment. A CR directly before a line end (LF or the end of the file) is dropped; a CR
// anywhere else is an ordinary byte. A NUL byte ends the line's content. The last line is
// read also when the file does not end with a LF. The file is UTF-8, its byte-order mark
// left out, or UTF-16 of either byte order with its byte-order mark (as Windows editors
// save "Unicode" text); see decodeConfigText.
//
// The library knows nothing of which keys exist; that belongs to the command line module.
#pragma once

#include <cstddef>
#include <cstdio>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

// One key/value pair. Pairs made by the reader have a non-empty key and value, hold no
// double quote, and neither begins nor ends with a space; an '=' may stand in either
// when it was quoted in the file.
struct ConfEntry {
  std::string var;
  std::string val;
};

// The list of pairs in file order; a key may occur several times.
struct ConfList {
  std::vector<ConfEntry> entries;
};

// The position that _conf_getValue returns when there is nothing after the match.
inline constexpr std::size_t kConfEnd = static_cast<std::size_t>(-1);

// The text of a configuration file, read from its bytes.
struct ConfigText {
  std::string text;  // UTF-8, or the bytes as they are when they are neither (see `why`)
  std::string why;   // empty for UTF-8 and UTF-16; else why the bytes are neither
};

// Reads the bytes of a configuration file as text: UTF-16 with its byte-order mark (FF FE
// little-endian, FE FF big-endian) becomes UTF-8 (a unit that is no character, such as a
// surrogate without its pair or a last odd byte, is left out, and `why` says so); UTF-8
// loses its byte-order mark. Other bytes are kept as they are, and `why` says why they are
// neither: "its byte-order mark is UTF-32's", "line N holds a NUL byte" (UTF-16 or UTF-32
// without a byte-order mark), or "byte 0xHH on line N is not UTF-8".
ConfigText decodeConfigText(std::string_view bytes);

// The note that `why` gives for the file `path`: "Config file %s is neither UTF-8 nor
// UTF-16 (%s); save it as UTF-8.\n" (without the path and its blank when it is empty).
std::string configTextNote(const std::string& path, const std::string& why);

// Reads the file at `path` into a list (possibly empty). None when the file cannot be
// opened ("Unable to open config file. (%s: %s)\n" on stderr, with the path and the
// system's reason, "Is a directory" for a folder on every platform) or reading fails (see
// below). A file that is neither UTF-8 nor UTF-16 is read as it is, after its
// configTextNote on stderr (kept for the log too, see keepForLog).
std::optional<ConfList> parseConfig(const std::string& path);

// Reads a whole configuration from `in` (decodeConfigText, its note without a path on
// `messages`). Malformed lines print their message on `messages` (stderr; null: nowhere)
// and are left out. None when the stream fails before its end ("Error reading config
// file.\n" on stdout); nothing read is returned then.
std::optional<ConfList> parseConfig(std::istream& in, std::FILE* messages = stderr);

// Reads the pairs of a configuration's text (already decoded), as parseConfig does.
ConfList parseConfigText(std::string_view text, std::FILE* messages = stderr);

// Decides whether `line` (without its line end) is a setting line: 1 to accept, 0 to
// ignore. May shorten `line`: at its first NUL byte, and at a trailing «//» comment.
int _conf_is_valid_line(std::string& line);

// Splits an accepted line into a pair. None after "CONFIG ERROR: Incorrect Line. Should
// not start with '='\n" or "Invalid entry: variable defined, but without val.\n" (on
// `messages`: stderr; null: nowhere); none without a message for an empty line. Reads up
// to the first NUL byte.
std::optional<ConfEntry> _conf_parseLine(std::string_view line, std::FILE* messages = stderr);

// Appends `entry` to the list at `start` and returns `start`; with a null `start`
// prints "Error: config start is NULL.\n" on stderr and returns null.
ConfList* _conf_setValue(ConfList* start, ConfEntry entry);

// Appends a pair made of copies of `var` and `val` to `list`, creating an empty list when
// `list` holds none. Does nothing when `var` or `val` is null. Always appends, also when
// the key is already present (a lookup still finds the earlier pair first).
void conf_setValue(std::optional<ConfList>& list, const char* var, const char* val);

// 1 when both texts are non-null and byte for byte equal (case-sensitive), else 0.
int mystr_eq(const char* a, const char* b);
int mystr_eq(std::string_view a, std::string_view b);

// Looks `var` up from position `start`: on a match stores a copy of the value in `value`
// and returns the position after the match (kConfEnd when the match was the last pair).
// Without a match, or with `start` past the end, stores none and returns kConfEnd.
// Calling it again with the returned position visits every pair of that key in order.
std::size_t _conf_getValue(const ConfList& list, std::size_t start, std::string_view var,
                           std::optional<std::string>& value);

// Prints "var: `%s' val: `%s'\n" for each pair, in order, on stdout.
void _conf_printConfig(const ConfList& list);

// Empties the list.
void _conf_freeConfig(ConfList& list);

// Whether `entry` can be written so that reading the file gives the same pair back: what
// the reader can produce (see ConfEntry) and no line end or NUL byte.
bool _conf_is_writable(const ConfEntry& entry);

// Writes the list in the file format: the header lines "// Configuration file for Tunro
// written using GUI\n" and "// " + the maker's address, then one empty line before each
// run of equal keys and one «key = "value"» line per pair. A pair that would not read back
// the same is not written: "Config entry `%s' cannot be written, skipped.\n" on stderr.
// Returns false when a pair was skipped or the stream failed. The caller owns the stream.
bool _conf_writeConfig(std::ostream& out, const ConfList& list);
bool _conf_writeConfig(std::FILE* out, const ConfList& list);

// The value's leading decimal number: an optional sign and the digits that follow it at
// the very start; 0 when the value does not start that way. Saturates at the limits of int.
int conf_leadingNumber(std::string_view value);

// The typed setters look `var` up from the start of the list (the first occurrence counts).
// Key missing: `msg` (when not null) goes to stderr unchanged, the default is stored, and
// with `exitCode` above 0 "Will quit with exit code %d\n" follows on stderr and the process
// ends with that code (std::exit: buffered streams are flushed).

// Stores a copy of the value; when missing, a copy of `def`, or none when `def` is null.
void set_str_from_conf(const ConfList& list, const char* var, std::optional<std::string>& place,
                       const char* def, const char* msg, int exitCode);

// Stores the value's leading number (conf_leadingNumber), or `def` when missing.
void set_int_from_conf(const ConfList& list, const char* var, int& place, int def,
                       const char* msg, int exitCode);

// Stores 1 when the value's leading number is exactly 1 («1», «01», «1abc»), else 0
// («yes», «2»); `def` when missing.
void set_bool_from_conf(const ConfList& list, const char* var, int& place, int def,
                        const char* msg, int exitCode);
