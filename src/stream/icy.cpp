// The ICY header parser.
#include "stream/icy.h"

#include <cstdio>
#include <vector>

#include "stream/http.h"
#include "support/debug.h"

namespace {

constexpr std::size_t kMaxLines = 50;
constexpr std::size_t kLineArea = 1023;  // a longer line goes on as the next one
constexpr std::size_t kFieldArea = 511;  // characters kept of a key or a value

bool startsWith(std::string_view text, std::string_view prefix) {
  return startsWithIgnoreCase(text, prefix);
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Lines of the block, each without its line end, up to the empty line that ends it.
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::string line;
  bool cut = false;  // the last line was closed at kLineArea: its own line end follows
  for (const char c : text) {
    if (lines.size() == kMaxLines) break;
    if (cut && (c == '\r' || c == '\n')) {
      cut = c == '\r';
      continue;
    }
    cut = false;
    // A line that begins with CR or LF is the empty line that closes the block.
    if (line.empty() && (c == '\r' || c == '\n')) break;
    if (c == '\r') continue;
    if (c == '\n') {
      lines.push_back(std::move(line));
      line.clear();
      continue;
    }
    line += c;
    if (line.size() == kLineArea) {
      lines.push_back(std::move(line));
      line.clear();
      cut = true;
    }
  }
  // Text after the last line end is a line cut short: it is not taken.
  return lines;
}

// True when a header of the block is named icy-* or ice-* (any case), as radio servers
// name theirs.
bool hasIcyHeader(std::string_view block) {
  while (!block.empty()) {
    const std::size_t end = block.find('\n');
    const std::string_view line = block.substr(0, end);
    block = end == std::string_view::npos ? std::string_view() : block.substr(end + 1);
    if (line.empty() || line == "\r") break;  // the empty line ends the headers
    if (line.find(':') == std::string_view::npos) continue;
    if (startsWithIgnoreCase(line, "icy-") || startsWithIgnoreCase(line, "ice-")) return true;
  }
  return false;
}

void applyHeader(StreamInfo& info, std::string_view key, std::string value) {
  if (startsWith(key, "icy-notice1")) info.notice1 = std::move(value);
  else if (startsWith(key, "icy-notice2")) info.notice2 = std::move(value);
  else if (startsWith(key, "icy-name")) info.name = std::move(value);
  else if (startsWith(key, "icy-genre")) info.genre = std::move(value);
  else if (startsWith(key, "icy-url")) info.station_url = std::move(value);
  else if (startsWith(key, "icy-pub")) info.pub = icyDecimal(value);
  else if (startsWith(key, "icy-metaint")) info.metaint = icyDecimal(value);
  else if (startsWith(key, "icy-br")) info.bitrate = icyDecimal(value);
  else if (startsWith(key, "content-type")) info.content_type = std::move(value);
  else if (startsWith(key, "transfer-encoding")) info.chunked = isChunked(value);
  else if (startsWith(key, "Server")) {
    if (value.find("Icecast") != std::string::npos) info.server_kind = 1;
  }
}

}  // namespace

std::unique_ptr<StreamInfo> readicyheaders(std::optional<std::string> text, std::string_view beyond) {
  if (!text) return nullptr;
  auto info = std::make_unique<StreamInfo>();
  bool haveName = false, haveType = false;
  std::optional<std::string> metaintSent;  // the icy-metaint value as the server wrote it
  for (const std::string& line : splitLines(*text)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) continue;
    const std::size_t start = line.find_first_not_of(' ', colon + 1);
    if (start == std::string::npos) continue;
    const std::string_view key = std::string_view(line).substr(0, std::min(colon, kFieldArea));
    std::string value = line.substr(start, kFieldArea);
    if (startsWith(key, "icy-name")) haveName = true;
    if (startsWith(key, "content-type")) haveType = true;
    if (startsWith(key, "icy-metaint")) metaintSent = value;
    applyHeader(*info, key, std::move(value));
  }
  // How the stream's bytes are to be read must not depend on where the record stopped
  // taking lines: after kMaxLines lines, or where a long block was cut.
  const std::string_view complete = std::string_view(*text).substr(0, text->rfind('\n') + 1);
  const auto anywhere = [&](std::string_view name) {
    std::optional<std::string> value = headerValue(complete, name);
    return value ? value : headerValue(beyond, name);
  };
  if (info->metaint == 0)
    if (const auto value = anywhere("icy-metaint")) {
      info->metaint = icyDecimal(*value);
      metaintSent = value;
    }
  if (!info->chunked) info->chunked = isChunked(anywhere("Transfer-Encoding"));
  if (const auto length = anywhere("Content-Length")) info->content_length = parseDecimal(*length);
  if (const auto range = anywhere("Content-Range")) info->content_range = parseContentRange(*range);
  if (const auto tag = anywhere("ETag")) info->etag = tag->substr(0, kFieldArea);
  if (const auto date = anywhere("Last-Modified")) info->last_modified = date->substr(0, kFieldArea);
  info->icy = hasIcyHeader(complete) || hasIcyHeader(beyond);
  // So does the content type, and it decides what the files are (extension, tag, frames).
  if (!haveType) {
    if (const auto value = anywhere("Content-Type")) {
      info->content_type = value->substr(0, kFieldArea);
      haveType = true;
    }
  }
  info->has_name = haveName;
  if (!haveName) info->name = "No Name";
  if (!haveType) info->content_type = "audio/mpeg";
  if (info->metaint < 0 || info->metaint > kMaxMetaint) {
    // A negative or absurd interval is taken for a broken answer.
    // Named as sent too when it read as another number (one beyond the range of int).
    _DEBUG(__LINE__, "icy", 1, "Refusing icy-metaint: %d%s\n", info->metaint,
           sentAsNote(metaintSent.value_or(""), info->metaint).c_str());
    return nullptr;
  }
  if (info->metaint != 0)
    _DEBUG(__LINE__, "icy", 3, "Using metaint: %d\n", info->metaint);
  else
    _DEBUG(__LINE__, "icy", 3, "No metaint: the stream carries no metadata.\n");
  return info;
}

void free_icy_headers(StreamInfo* info) {
  if (info == nullptr) return;
  info->name.clear();
  info->genre.reset();
  info->notice1.reset();
  info->notice2.reset();
  info->station_url.reset();
  info->content_type.clear();
}

void print_icyheaders(const StreamInfo& info) {
  // Server text, cleaned as the echo of the header block is.
  const auto show = [](const std::optional<std::string>& s) { return s ? cleanServerText(*s) : "(null)"; };
  std::printf("metaint: %d\n", info.metaint);
  std::printf("bitrate: %d\n", info.bitrate);
  std::printf("icy-notice1: %s\n", show(info.notice1).c_str());
  std::printf("icy-notice2: %s\n", show(info.notice2).c_str());
  std::printf("icy-name: %s\n", cleanServerText(info.name).c_str());
  std::printf("icy-genre: %s\n", show(info.genre).c_str());
  std::printf("icy-url: %s\n", show(info.station_url).c_str());
  std::printf("content_type: %s\n", cleanServerText(info.content_type).c_str());
}

std::optional<std::uint64_t> fileLength(const StreamInfo& info) {
  if (info.icy || info.chunked) return std::nullopt;
  return info.content_length;
}

bool isChunked(const std::optional<std::string>& transferEncoding) {
  if (!transferEncoding) return false;
  // A list of codings; chunked is the last one when present.
  std::string_view rest = *transferEncoding;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    if (equalsIgnoreCase(trimBlanks(rest.substr(0, comma)), "chunked")) return true;
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return false;
}
