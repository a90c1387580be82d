#include "titles.h"

#include "debug.h"
#include "tool.h"
#include "utf8.h"

namespace {
constexpr std::size_t kSongFieldBytes = 30;

bool isAsciiAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// One part of a CurrentSong being filled: characters are kept whole, and once one does
// not fit the part is full, so that a cut part is always a prefix of the source.
struct SongPart {
  std::string text;
  std::size_t characters = 0;
  bool full = false;

  void add(std::string_view character) {
    if (full) return;
    if (text.size() + character.size() > kSongFieldBytes) {
      full = true;
      return;
    }
    text.append(character);
    ++characters;
  }
};
}  // namespace

void appendMetaRead(std::string& text, std::string_view piece) {
  text.append(piece.substr(0, piece.find('\0')));
}

std::optional<std::string> getTitle(std::optional<std::string_view> block) {
  if (!block) return std::nullopt;
  std::string_view b = block->substr(0, block->find('\0'));
  if (b.empty()) return std::nullopt;
  if (b.find("StreamTitle") == std::string_view::npos) {
    _DEBUG(__LINE__, "tunro", 1,
           "Received a stream with metadata enabled, but at metaint interval, we only "
           "received binary crap. Please fix your stream.\n");
    return std::nullopt;
  }
  std::string raw;
  bool quoteSeen = false;
  bool copied = false;
  for (std::size_t i = 0; i < b.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(b[i]);
    const char next = i + 1 < b.size() ? b[i + 1] : '\0';
    if (quoteSeen && next != ';') {
      // The first byte of a UTF-8 character counts like a letter, so a title that starts
      // with a non-ASCII letter is kept.
      if (copied || isAsciiAlnum(c) || utf8SequenceLength(b, i) > 0) {
        raw.push_back(static_cast<char>(c));
        copied = true;
      }
    }
    if (c == '\'') {
      if (!quoteSeen) {
        quoteSeen = true;
      } else if (next == ';') {
        break;
      }
    }
  }
  return stripBadChar(raw);
}

std::optional<CurrentSong> getCurrentSong(const std::optional<std::string>& title) {
  if (!title) return std::nullopt;
  const std::string_view s = *title;
  SongPart artist;
  SongPart song;
  bool fillingArtist = true;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t seq = utf8SequenceLength(s, i);
    const std::string_view character = s.substr(i, seq == 0 ? 1 : seq);
    i += character.size();
    if (fillingArtist) {
      if (character == "-" && artist.characters >= 2) {
        if (!artist.text.empty() && artist.text.back() == ' ') artist.text.pop_back();
        fillingArtist = false;
      } else {
        artist.add(character);
      }
    } else if (!(character == " " && song.text.empty())) {
      song.add(character);
    }
  }
  CurrentSong result;
  if (!artist.text.empty()) result.artist = std::move(artist.text);
  if (!song.text.empty()) result.title = std::move(song.text);
  return result;
}
