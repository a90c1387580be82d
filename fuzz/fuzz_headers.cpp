// Feeds an arbitrary answer to the header scanner, then its block to the record parser
// and the echo, and traps when a limit is passed or server text escapes the cleaning.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "stream/http.h"
#include "stream/icy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view answer(reinterpret_cast<const char*>(data), size);
  HeaderScanner scanner;
  bool statusDone = false, done = false;
  for (const char c : answer) {
    const HeaderScanner::Step step = scanner.feed(c);
    if (step == HeaderScanner::Step::StatusDone) statusDone = true;
    // Done and TooLong both end the scan, so no byte is fed after them. Input that runs out
    // earlier leaves a partial header, which must meet the same checks below.
    if (step == HeaderScanner::Step::Done || step == HeaderScanner::Step::TooLong) {
      done = true;
      break;
    }
    if (step != HeaderScanner::Step::More && step != HeaderScanner::Step::StatusDone) __builtin_trap();
    // Until StatusDone has been seen, the bytes belong to the status line, so the block must still
    // be empty.
    if (!statusDone && step == HeaderScanner::Step::More && !scanner.block().empty()) __builtin_trap();
  }
  if (scanner.statusLine().size() > HeaderScanner::kStatusArea) __builtin_trap();
  if (scanner.block().size() > HeaderScanner::kKeptBlock) __builtin_trap();
  if (scanner.wholeBlock().size() > HeaderScanner::kBlockLimit) __builtin_trap();
  (void)done;
  getHTTPCode(scanner.statusLine());
  for (const char c : reasonPhrase(scanner.statusLine()))
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) __builtin_trap();
  const std::string block(scanner.block());
  const auto info = readicyheaders(block);
  if (info && (info->metaint < 0 || info->metaint > kMaxMetaint)) __builtin_trap();
  // last is inclusive, so a known total must exceed it: 0 to 99 of 100 passes, 0 to 99 of 99
  // traps.
  if (info && info->content_range &&
      (info->content_range->last < info->content_range->first ||
       (info->content_range->total && *info->content_range->total <= info->content_range->last)))
    __builtin_trap();
  if (info && fileLength(*info) && (info->icy || info->chunked)) __builtin_trap();
  headerValue(scanner.wholeBlock(), "Location");

  const std::string echo = echoHeaderBlock(scanner.wholeBlock());
  // Starts true so that the marker is refused on the echo's first line too, not just after a line
  // break.
  bool lineStart = true;
  for (std::size_t i = 0; i < echo.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(echo[i]);
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F) __builtin_trap();
    if (lineStart && echo.compare(i, 9, "TUNROGUI:") == 0) __builtin_trap();
    lineStart = c == '\n';
  }
  // Takes the entire input, with any bytes after the header's end; unlike the echo, the result may
  // hold no line break.
  const std::string clean = cleanServerText(answer);
  for (const char c : clean)
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) __builtin_trap();
  // These are U+009B, a C1 control, and U+202E, which reverses display order. The loop above lets
  // them through, as their bytes are all 0x80 or more.
  if (clean.find("\xC2\x9B") != std::string::npos || clean.find("\xE2\x80\xAE") != std::string::npos)
    __builtin_trap();
  return 0;
}
