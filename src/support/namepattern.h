// Patterns of song file names (the songname key): "%A/%T", "%S/%D/%H-%M %t", and the
// default "%N_%t" or "%t". A pattern is parsed once into its parts (one per folder, the
// last for the file) and put together for each song from the song's texts, every text
// made a name that every disk takes (support/filename.h), so that no title can make a
// folder of its own, climb out of the save directory or pass 255 bytes. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One piece of a pattern's part: text as written, or a token.
struct NamePiece {
  enum class Kind {
    Literal,     // `text`, as the pattern writes it (%% gives '%')
    Station,     // %S
    Artist,      // %A
    Title,       // %T
    WholeTitle,  // %t
    Number,      // %N
    Date,        // %D
    Hour,        // %H
    Minute,      // %M
  };
  Kind kind = Kind::Literal;
  std::string text;
};

// A parsed pattern: the parts between its '/', the folders first, the file last.
struct NamePattern {
  std::vector<std::vector<NamePiece>> parts;
};

// The pattern that gives the names of files without a songname key: "%N_%t" with
// numbers, "%t" without.
std::string defaultSongName(bool useNumbers);

// Parses `pattern`. None when it cannot name songs, with the reason in `error` (one
// sentence, no line end): an unknown token ("unknown token %x"; a '%' at the end is one
// too), none of %t, %T, %N and %D (every song would get the same name), a part that is
// empty or only dots and spaces (a '/' at the start or the end, two together, "." or
// ".."), or text that some disk refuses in a name (\ | ` " : * ? < >, a control or
// hidden character, bytes that are not UTF-8).
std::optional<NamePattern> parseNamePattern(std::string_view pattern, std::string& error);

// The texts of one song, as the tokens take them. The texts may hold anything: they are
// cleaned here.
struct NameValues {
  std::string station;     // %S
  std::string artist;      // %A: empty when the title has none
  std::string title;       // %T: empty when the title has none
  std::string wholeTitle;  // %t
  int number = 0;          // %N: at least 4 digits
  int year = 0, month = 0, day = 0, hour = 0, minute = 0;  // %D, %H, %M: when the song began
};

// What an empty %A or %T (after cleaning) stands for, so that no name is left as
// " - .mp3" and no folder is without a name.
inline constexpr const char* kUnknownArtist = "Unknown artist";
inline constexpr const char* kUnknownTitle = "Unknown title";

// The path of a song below the save directory: the parts joined with '/', the last one
// followed by "." and `extension` (none when it is empty). Each token's text goes
// through fileNameCharacters and loses its trailing dots and spaces; an empty %A or %T
// is kUnknownArtist or kUnknownTitle. A part that would pass kMaxFileNameBytes is cut
// in its texts (%S %A %T %t) on whole characters, the longest cut first, so that the
// rest of the part (numbers, dates, the pattern's own text, the extension and the
// version) is kept whole. A part that begins with a token loses its leading dots, so
// that no song's text makes a hidden name; a folder loses its trailing dots and spaces;
// a part left empty is "_"; a part whose stem is a reserved device name gets '_' after
// it. A
// `version` above 1 adds " (N)" after the file's stem: "Name (2).mp3".
std::string expandNamePattern(const NamePattern& pattern, const NameValues& values,
                              std::string_view extension, int version = 1);

// The most a song number read back from a name may be; a name with a larger one is not
// taken for a song's (the numbers that follow it must stay ints).
inline constexpr int kMostSongNumber = 999999999;

// What a name found on the disk is to the part `part` of `pattern` (a folder's part, or
// the file's when it is the last): whether the part can make it (its own text as
// written, any text for %S %A %T %t, at least four digits for %N, digits for %D %H %M;
// the file's name followed by an optional version " (N)" and its extension, ".EXT" or
// ".EXT.part"), and the song number that its %N holds, none when the part has no %N or
// the number passes kMostSongNumber. A folder's name is matched whole.
struct NamePartMatch {
  bool matches = false;
  std::optional<int> number;
};
NamePartMatch matchNamePart(const NamePattern& pattern, std::size_t part, std::string_view name);

// True when `pattern` holds the song number (%N) in any part.
bool hasNumber(const NamePattern& pattern);
