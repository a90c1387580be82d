// Feeds arbitrary bytes, as a SOCKS5 proxy could answer, to the parsers of the
// handshake, whole and a byte at a time, and traps when an answer breaks its contract:
// a length beyond the bytes or beyond the longest answer, a parser that wants more after
// the longest answer, or an answer that changes once it is complete.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "support/socks.h"

namespace {

void check(SocksAnswer (*parse)(std::string_view), std::string_view bytes) {
  SocksAnswer settled;
  bool done = false;
  for (std::size_t n = 0; n <= bytes.size(); ++n) {
    const SocksAnswer a = parse(bytes.substr(0, n));
    if (a.status == SocksAnswer::NeedMore) {
      if (done || n > kSocksLongestAnswer) __builtin_trap();
      continue;
    }
    if (a.length > n || a.length > kSocksLongestAnswer) __builtin_trap();
    if (a.status == SocksAnswer::Done && a.length == 0) __builtin_trap();
    // More bytes after a complete answer do not change it.
    if (done && (a.status != settled.status || a.length != settled.length || a.code != settled.code)) __builtin_trap();
    settled = a;
    done = true;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, 600));
  check([](std::string_view b) { return parseSocksChoice(b, true); }, bytes);
  check([](std::string_view b) { return parseSocksChoice(b, false); }, bytes);
  check(parseSocksPasswordAnswer, bytes);
  check(parseSocksReply, bytes);
  (void)socksReplyReason(bytes.empty() ? 0 : static_cast<unsigned char>(bytes[0]));
  return 0;
}
