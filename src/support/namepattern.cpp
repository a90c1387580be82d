// Patterns of song file names.
#include "support/namepattern.h"

#include <algorithm>
#include <cstdio>

#include "support/filename.h"
#include "support/utf8.h"

namespace {

using Kind = NamePiece::Kind;

std::optional<Kind> tokenKind(char letter) {
  switch (letter) {
    case 'S': return Kind::Station;
    case 'A': return Kind::Artist;
    case 'T': return Kind::Title;
    case 't': return Kind::WholeTitle;
    case 'N': return Kind::Number;
    case 'D': return Kind::Date;
    case 'H': return Kind::Hour;
    case 'M': return Kind::Minute;
    default: return std::nullopt;
  }
}

bool isText(Kind kind) {
  return kind == Kind::Station || kind == Kind::Artist || kind == Kind::Title || kind == Kind::WholeTitle;
}

std::string_view trimTrailing(std::string_view s) {
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.remove_suffix(1);
  return s;
}

// Appends a character of the pattern to the literal at the end of `part`.
void appendLiteral(std::vector<NamePiece>& part, std::string_view text) {
  if (part.empty() || part.back().kind != Kind::Literal) part.push_back({Kind::Literal, ""});
  part.back().text += text;
}

// The reason a part cannot be a name, or empty when it can.
std::string partFault(const std::vector<NamePiece>& part) {
  std::string literal;
  bool tokens = false;
  for (const NamePiece& piece : part) {
    if (piece.kind == Kind::Literal) {
      // The pattern's own text is kept as written, so it must be a name already.
      if (fileNameCharacters(piece.text) != piece.text)
        return "`" + piece.text + "' holds a character that some disk refuses in a name";
      literal += piece.text;
    } else {
      tokens = true;
    }
  }
  if (!tokens && trimTrailing(literal).empty())
    return "a folder or file name in it is empty or only dots and spaces";
  return "";
}

std::string twoDigits(int n) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%02d", n);
  return digits;
}

// The text of a token for a name, cleaned; not yet cut.
std::string tokenText(const NamePiece& piece, const NameValues& v) {
  const auto cleaned = [](const std::string& text, const char* unknown) {
    std::string clean(trimTrailing(fileNameCharacters(text)));
    return clean.empty() && unknown != nullptr ? std::string(unknown) : clean;
  };
  char text[48];
  switch (piece.kind) {
    case Kind::Literal: return piece.text;
    case Kind::Station: return cleaned(v.station, nullptr);
    case Kind::Artist: return cleaned(v.artist, kUnknownArtist);
    case Kind::Title: return cleaned(v.title, kUnknownTitle);
    case Kind::WholeTitle: return cleaned(v.wholeTitle, nullptr);
    case Kind::Number:
      std::snprintf(text, sizeof text, "%.4d", v.number);
      return text;
    case Kind::Date:
      std::snprintf(text, sizeof text, "%04d-%02d-%02d", v.year, v.month, v.day);
      return text;
    case Kind::Hour: return twoDigits(v.hour);
    case Kind::Minute: return twoDigits(v.minute);
  }
  return "";
}

// Cuts the texts `cut` so that together they take at most `room` bytes: a limit is
// found that the longest ones are cut to, so that short texts stay whole and the room
// is shared among the long ones.
void shareRoom(std::vector<std::string*>& cut, std::size_t room) {
  std::size_t total = 0;
  for (const std::string* text : cut) total += text->size();
  if (total <= room) return;
  std::vector<std::size_t> lengths;
  for (const std::string* text : cut) lengths.push_back(text->size());
  std::sort(lengths.begin(), lengths.end());
  std::size_t left = room, limit = 0;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    const std::size_t share = left / (lengths.size() - i);
    if (lengths[i] > share) {
      limit = share;
      break;
    }
    left -= lengths[i];
  }
  for (std::string* text : cut)
    if (text->size() > limit) *text = std::string(trimTrailing(std::string_view(*text).substr(0, utf8CutLength(*text, limit))));
}

// One part of the path, its texts cut to `limit` bytes in all. `file` parts get the
// version and the extension.
std::string expandPart(const std::vector<NamePiece>& part, const NameValues& values, bool file,
                       std::string_view extension, int version, std::size_t limit) {
  std::vector<std::string> texts;
  texts.reserve(part.size());
  for (const NamePiece& piece : part) texts.push_back(tokenText(piece, values));
  const std::string suffix = file && version > 1 ? " (" + std::to_string(version) + ")" : "";
  std::size_t fixed = suffix.size();
  if (file && !extension.empty()) fixed += 1 + extension.size();
  std::vector<std::string*> cut;
  for (std::size_t i = 0; i < part.size(); ++i) {
    if (isText(part[i].kind))
      cut.push_back(&texts[i]);
    else
      fixed += texts[i].size();
  }
  shareRoom(cut, limit > fixed ? limit - fixed : 0);
  std::string name;
  for (const std::string& text : texts) name += text;
  // A name that begins with a dot is hidden on Linux and macOS: no song's text may make
  // one (a pattern's own text is kept as written).
  if (part.empty() || part.front().kind != Kind::Literal) name.erase(0, name.find_first_not_of('.'));
  if (!file) name = std::string(trimTrailing(name));
  if (name.empty()) name = "_";
  name += suffix;
  std::string_view stem = std::string_view(name).substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  if (isReservedDeviceName(stem)) name.insert(stem.size(), "_");
  if (file && !extension.empty()) {
    name += '.';
    name += extension;
  }
  return name;
}

std::string expandPart(const std::vector<NamePiece>& part, const NameValues& values, bool file,
                       std::string_view extension, int version) {
  const std::string name = expandPart(part, values, file, extension, version, kMaxFileNameBytes);
  // The '_' after a device name ("CON.Long title...") takes one byte of the texts.
  if (name.size() <= kMaxFileNameBytes) return name;
  return expandPart(part, values, file, extension, version, kMaxFileNameBytes - 1);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// True when `rest`, what follows the texts of a part, ends that part: nothing after a
// folder's; after a file's, a version " (N)" or none, then a dot and an extension.
bool endsPart(std::string_view rest, bool file) {
  if (!file) return rest.empty();
  if (rest.size() > 3 && rest.substr(0, 2) == " (") {
    std::size_t i = 2;
    while (i < rest.size() && isDigit(rest[i])) ++i;
    if (i > 2 && i < rest.size() && rest[i] == ')') rest.remove_prefix(i + 1);
  }
  return rest.size() >= 2 && rest.front() == '.';
}

// The lengths that `piece` may take of `name` from `at` on (in increasing order) for
// `each` to look at; each returns true to stop.
template <typename Each>
void pieceLengths(const NamePiece& piece, std::string_view name, std::size_t at, Each each) {
  const std::string_view rest = name.substr(at);
  // `form` with each '9' a digit.
  const auto shaped = [&](std::string_view form) {
    if (rest.size() < form.size()) return false;
    for (std::size_t i = 0; i < form.size(); ++i)
      if (form[i] == '9' ? !isDigit(rest[i]) : rest[i] != form[i]) return false;
    return true;
  };
  switch (piece.kind) {
    case Kind::Literal:
      if (rest.substr(0, piece.text.size()) == piece.text) each(piece.text.size());
      return;
    case Kind::Station:
    case Kind::Artist:
    case Kind::Title:
    case Kind::WholeTitle:
      for (std::size_t n = 0; n <= rest.size(); ++n)
        if (each(n)) return;
      return;
    case Kind::Number: {
      std::size_t run = 0;
      while (run < rest.size() && isDigit(rest[run])) ++run;
      for (std::size_t n = 4; n <= run; ++n)
        if (each(n)) return;
      return;
    }
    case Kind::Date:
      if (shaped("9999-99-99")) each(10);
      return;
    case Kind::Hour:
    case Kind::Minute:
      if (shaped("99")) each(2);
      return;
  }
}

}  // namespace

bool hasNumber(const NamePattern& pattern) {
  for (const auto& part : pattern.parts)
    for (const NamePiece& piece : part)
      if (piece.kind == Kind::Number) return true;
  return false;
}

NamePartMatch matchNamePart(const NamePattern& pattern, std::size_t part, std::string_view name) {
  NamePartMatch result;
  if (part >= pattern.parts.size()) return result;
  const std::vector<NamePiece>& pieces = pattern.parts[part];
  const bool file = part + 1 == pattern.parts.size();
  const std::size_t count = pieces.size(), length = name.size();
  // done[i][j]: the pieces from i on can take the name from j on to its end.
  std::vector<std::vector<char>> done(count + 1, std::vector<char>(length + 1, 0));
  for (std::size_t j = 0; j <= length; ++j) done[count][j] = endsPart(name.substr(j), file);
  for (std::size_t i = count; i-- > 0;) {
    if (isText(pieces[i].kind)) {
      // Any text: the rest can take the name from j on or from further on.
      for (std::size_t j = length + 1; j-- > 0;) done[i][j] = done[i + 1][j] || (j < length && done[i][j + 1]);
      continue;
    }
    for (std::size_t j = 0; j <= length; ++j)
      pieceLengths(pieces[i], name, j, [&](std::size_t n) { return (done[i][j] = done[i + 1][j + n]) != 0; });
  }
  if (!done[0][0]) return result;
  result.matches = true;
  // One way through: the shortest texts, the longest numbers.
  std::size_t at = 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t taken = 0;
    pieceLengths(pieces[i], name, at, [&](std::size_t n) {
      if (done[i + 1][at + n]) taken = n;
      return done[i + 1][at + n] && pieces[i].kind != Kind::Number;
    });
    if (pieces[i].kind == Kind::Number && !result.number) {
      const std::string_view digits = name.substr(at, taken);
      const std::size_t first = std::min(digits.find_first_not_of('0'), digits.size());
      if (digits.size() - first <= 9) {
        int n = 0;
        for (const char c : digits) n = n * 10 + (c - '0');
        if (n <= kMostSongNumber) result.number = n;
      }
    }
    at += taken;
  }
  return result;
}

std::string defaultSongName(bool useNumbers) { return useNumbers ? "%N_%t" : "%t"; }

std::optional<NamePattern> parseNamePattern(std::string_view pattern, std::string& error) {
  NamePattern parsed;
  parsed.parts.emplace_back();
  bool naming = false;  // a token that tells songs apart
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    std::vector<NamePiece>& part = parsed.parts.back();
    if (c == '/') {
      parsed.parts.emplace_back();
      continue;
    }
    if (c != '%') {
      appendLiteral(part, pattern.substr(i, 1));
      continue;
    }
    if (i + 1 == pattern.size()) {
      error = "a '%' at its end names no token";
      return std::nullopt;
    }
    const char letter = pattern[++i];
    if (letter == '%') {
      appendLiteral(part, "%");
      continue;
    }
    const std::optional<Kind> kind = tokenKind(letter);
    if (!kind) {
      // The whole character, for a message the user can read.
      const std::size_t length = std::max<std::size_t>(1, utf8SequenceLength(pattern, i));
      error = "unknown token %" + std::string(pattern.substr(i, length));
      return std::nullopt;
    }
    naming = naming || *kind == Kind::WholeTitle || *kind == Kind::Title || *kind == Kind::Number ||
             *kind == Kind::Date;
    part.push_back({*kind, ""});
  }
  if (!naming) {
    error = "it holds none of %t, %T, %N and %D, so every song would get the same name";
    return std::nullopt;
  }
  for (const auto& part : parsed.parts) {
    error = partFault(part);
    if (!error.empty()) return std::nullopt;
  }
  return parsed;
}

std::string expandNamePattern(const NamePattern& pattern, const NameValues& values,
                              std::string_view extension, int version) {
  std::string path;
  for (std::size_t i = 0; i < pattern.parts.size(); ++i) {
    const bool file = i + 1 == pattern.parts.size();
    path += expandPart(pattern.parts[i], values, file, extension, version);
    if (!file) path += '/';
  }
  return path;
}
