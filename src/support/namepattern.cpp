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

}  // namespace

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
