// Feeds arbitrary bytes to the proxy URL parser and the no_proxy list, and traps when a
// parsed proxy breaks its contract.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "support/proxy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The first line is a no_proxy list, the rest a host looked up in it.
  const std::size_t cut = text.find('\n');
  if (cut != std::string_view::npos) (void)noProxyMatches(text.substr(0, cut), text.substr(cut + 1));
  const auto proxy = parseProxyUrl(text);
  if (!proxy) return 0;
  if (proxy->port < 1 || proxy->port > 65535 || !usableProxyHost(proxy->host)) __builtin_trap();
  if (proxy->user && proxy->user->empty()) __builtin_trap();
  // The authorization line is one line, whatever the credentials hold.
  const std::string auth = proxyAuthorization(*proxy);
  if (!auth.empty() && auth.find('\n') != auth.size() - 1) __builtin_trap();
  if (shownProxy(*proxy).find('@') != std::string::npos) __builtin_trap();
  // SOCKS credentials fit their length bytes.
  if (proxy->kind != ProxyKind::Http && (proxy->user.value_or("").size() > 255 || proxy->password.size() > 255))
    __builtin_trap();
  return 0;
}
