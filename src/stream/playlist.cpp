/*
 * Decides whether an HTTP answer is a playlist and extracts the stream URLs from its body.
 * classifyAnswer judges by content type and mount, and startsLikePlaylist looks at the first bytes
 * where that leaves doubt. parsePlaylist then walks the body once, collecting numbered entries and
 * plain lines side by side, and picks one set at the end. The functions keep no state between
 * calls.
 */
#include "stream/playlist.h"

#include <algorithm>
#include <charconv>

#include "support/tool.h"

namespace {

std::string_view trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view withoutBom(std::string_view s) {
  return s.substr(0, 3) == "\xEF\xBB\xBF" ? s.substr(3) : s;
}

// An http or https URL with no space or control character: the entry becomes a request
// line, and a stray CR in it would let the playlist write headers of its own.
bool isStreamUrl(std::string_view entry) {
  if (!startsWithIgnoreCase(entry, "http://") && !startsWithIgnoreCase(entry, "https://")) return false;
  return std::none_of(entry.begin(), entry.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    // Without the unsigned cast, bytes from 0x80 up could be negative and be refused as control
    // characters.
    return u <= 0x20 || u == 0x7f;
  });
}

// Calls `line` for each line of `body` (LF ends a line, a CR before it is dropped).
template <typename F>
void forEachLine(std::string_view body, F line) {
  // A last line without LF is still given, while an LF at the very end adds no empty line.
  while (!body.empty()) {
    const std::size_t end = body.find('\n');
    std::string_view l = body.substr(0, end);
    body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    line(l);
  }
}

// "FileN=value": N and the value; false for any other line.
bool plsFileLine(std::string_view line, unsigned long& number, std::string_view& value) {
  line = trim(line);
  if (!startsWithIgnoreCase(line, "file")) return false;
  const std::size_t equals = line.find('=');
  if (equals == std::string_view::npos) return false;
  // The prefix "file" takes the first four characters, so `equals` is at least 4.
  const std::string_view digits = trim(line.substr(4, equals - 4));
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // The whole text must be a number: "File12 = x" gives 12, while "File=", "File1x=" and a number
  // too large for the type are refused.
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  value = trim(line.substr(equals + 1));
  return true;
}

}  // namespace

AnswerKind classifyAnswer(std::string_view contentType, std::string_view mount) {
  const std::string_view type = trim(contentType.substr(0, contentType.find(';')));
  for (const char* playlist : {"audio/x-scpls", "audio/x-mpegurl", "audio/mpegurl", "application/x-mpegurl",
                               "application/vnd.apple.mpegurl"})
    if (equalsIgnoreCase(type, playlist)) return AnswerKind::Playlist;
  // The mount is consulted only when the type is no playlist type, and before the vague types, so
  // text/plain for "/a.pls?x=1" is a Playlist.
  const std::string_view path = mount.substr(0, mount.find('?'));
  for (const char* suffix : {".pls", ".m3u", ".m3u8"})
    if (endsWithIgnoreCase(path, suffix)) return AnswerKind::Playlist;
  if (startsWithIgnoreCase(type, "text/") || equalsIgnoreCase(type, "application/octet-stream"))
    return AnswerKind::MaybePlaylist;
  return AnswerKind::Stream;
}

bool startsLikePlaylist(std::string_view head) {
  const std::string_view s = trim(withoutBom(head));
  return startsWithIgnoreCase(s, "[playlist]") || s.substr(0, 7) == "#EXTM3U";
}

PlaylistEntries parsePlaylist(std::string_view body) {
  body = withoutBom(body);
  PlaylistEntries result;
  bool pls = startsWithIgnoreCase(trim(body), "[playlist]");
  std::vector<std::pair<unsigned long, std::string>> files;
  std::vector<std::string> lines;
  forEachLine(body, [&](std::string_view line) {
    if (line.substr(0, 7) == "#EXT-X-") result.hls = true;
    unsigned long number = 0;
    std::string_view value;
    if (plsFileLine(line, number, value)) {
      // Set even when the value is refused below, so such a body is still read as .pls and its
      // plain lines are not used.
      pls = true;
      if (isStreamUrl(value)) files.emplace_back(number, std::string(value));
    }
    const std::string_view entry = trim(line);
    if (!entry.empty() && entry.front() != '#' && isStreamUrl(entry)) lines.emplace_back(entry);
  });
  // Any URLs gathered so far are dropped, since `result.urls` is filled only below.
  if (result.hls) return result;
  if (pls) {
    // Numbers are compared as numbers, so File2 comes before File10; entries with the same number
    // keep their order in the body.
    std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& file : files) result.urls.push_back(std::move(file.second));
  } else {
    result.urls = std::move(lines);
  }
  return result;
}
