// Feeds arbitrary metadata blocks to the title extraction and traps when a title breaks
// its contract: valid UTF-8, no control, C1 or bidi character, no path separator,
// starting with a letter or digit, and split into tag fields that fit their limits; the
// title as sent differs from it by its path characters only, and the look ahead without
// the notice gives the same title. The file name made of it takes every disk: at most
// 255 bytes, valid UTF-8, none of the characters a disk refuses, no trailing dot or
// space, no reserved device name. The frame-header search runs on the same bytes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "recording/frames.h"
#include "recording/titles.h"
#include "support/filename.h"
#include "support/id3.h"
#include "support/tool.h"
#include "support/utf8.h"

namespace {
bool clean(std::string_view title) {
  for (std::size_t i = 0; i < title.size();) {
    const std::optional<Utf8Char> c = utf8Decode(title, i);
    if (!c) return false;
    const char32_t code = c->code;
    if (code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == '/' || code == '\\' ||
        (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069))
      return false;
    i += c->length;
  }
  return true;
}

bool diskSafe(std::string_view name) {
  if (name.empty() || name.size() > kMaxFileNameBytes || !isValidUtf8(name)) return false;
  for (const char c : name)
    if (static_cast<unsigned char>(c) < 0x20 || std::string_view("\"*:<>?/\\|").find(c) != std::string_view::npos)
      return false;
  const std::string_view stem = name.substr(0, name.find('.'));
  return !isReservedDeviceName(stem) && name.back() != '.' && name.back() != ' ';
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view block(reinterpret_cast<const char*>(data), size);
  const std::optional<std::string> title = getTitle(block);
  if (titleOfBlock(block) != title) __builtin_trap();  // the look ahead gives the same title
  const std::optional<std::string> asSent = getTitleAsSent(block);
  if (title.has_value() != asSent.has_value() || (asSent && stripBadChar(*asSent) != *title)) __builtin_trap();
  if (title) {
    if (!clean(*title)) __builtin_trap();
    if (!diskSafe(diskSafeName("", *title, ""))) __builtin_trap();
    const std::string named = diskSafeName("0001_", *asSent, "mp3");
    if (!diskSafe(named) || named.compare(0, 5, "0001_") != 0 || named.compare(named.size() - 4, 4, ".mp3") != 0)
      __builtin_trap();
    if (!title->empty()) {
      const std::optional<Utf8Char> first = utf8Decode(*title, 0);
      if (!first || !isLetterOrDigit(first->code)) __builtin_trap();
    }
    const std::optional<CurrentSong> song = getCurrentSong(title);
    if (!song) __builtin_trap();
    const auto tag = GetId3v1(song->title, song->artist, title);
    if (tag[0] != 'T' || tag[127] != 255) __builtin_trap();
    const std::vector<unsigned char> v2 = GetId3v2({song->title, song->artist, {}, {}, title});
    if (!title->empty() && v2.size() < 10 + 10 + 13 + title->size()) __builtin_trap();
  }
  const std::span<const unsigned char> bytes(data, size);
  for (const FrameKind kind : {FrameKind::Mpeg, FrameKind::Adts}) {
    const FrameSearch found = findFrameStart(kind, bytes, 8192, true);
    if (found.result == FrameSearch::NeedMore) __builtin_trap();
    if (found.result == FrameSearch::Found &&
        (found.offset >= 8192 || frameLength(kind, bytes.subspan(found.offset)) == 0))
      __builtin_trap();
  }
  return 0;
}
