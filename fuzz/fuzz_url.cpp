// Feeds arbitrary bytes to the URL parser and traps when a parsed URL breaks its contract.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "support/tool.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto s = parseURL(text);
  if (!s) return 0;
  if (text.find("://") == std::string_view::npos) __builtin_trap();
  if (s->mp.empty() || s->mp.front() != '/') __builtin_trap();
  if (s->port <= 0 || s->port > 65535 || s->host.empty()) __builtin_trap();
  if (s->host.find('/') != std::string::npos) __builtin_trap();
  // Only an address in brackets may hold colons.
  if (s->host.find(':') != std::string::npos && text.find('[') == std::string_view::npos) __builtin_trap();
  if (s->scheme != "http" && s->scheme != "https") __builtin_trap();
  if (s->host.size() + s->mp.size() > text.size()) __builtin_trap();
  return 0;
}
