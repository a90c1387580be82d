// HTTP proxies for the stream connections: the proxy URL «http://[user:password@]host:port»
// and its parser, the no_proxy list that sends some hosts around the proxy, the choice
// of the proxy for one server, and the Basic Proxy-Authorization line. Pure functions:
// the settings read the configuration and the environment, the connection uses the
// result (the requests themselves are written in stream/http.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/tool.h"

// What a proxy speaks: HTTP (absolute-form requests and CONNECT tunnels), or SOCKS5,
// with the station's name resolved by Tunro (socks5) or by the proxy (socks5h), as curl
// spells them.
enum class ProxyKind { Http, Socks5, Socks5h };

// One proxy. Its password is sent to the proxy only, and never shown (shownProxy).
struct Proxy {
  std::string host;                     // name or address (IPv6 without brackets)
  int port = 1080;                      // 1080 when the URL gives none, as curl takes it
  std::optional<std::string> user;      // with the password: Basic authentication
  std::string password;
  ProxyKind kind = ProxyKind::Http;
  bool operator==(const Proxy&) const = default;
};

// Which proxy each connection takes: plain http stations the `http` one (absolute-form
// requests), https stations the `https` one (a CONNECT tunnel); none: a direct connection.
// The hosts of the `noProxy` list are always reached directly.
struct ProxySettings {
  std::optional<Proxy> http;
  std::optional<Proxy> https;
  std::string noProxy;
  bool operator==(const ProxySettings&) const = default;
};

// Parses «[SCHEME://][user[:password]@]host[:port][/]»: the scheme, when written, is
// http, socks5 or socks5h (any case; none is http); user and password are
// percent-decoded (a password with '@' or ':' is written %40, %3A), and for SOCKS at most
// 255 bytes each; the host is a name or an address (IPv6 in brackets); the port, 1 to
// 65535, is 1080 when absent. A path after the port is ignored. None for anything else:
// another scheme (https, socks4), an empty host or user, a bad port, a bad percent
// escape, a space or a control character anywhere.
std::optional<Proxy> parseProxyUrl(std::string_view text);

// True when `host` is on the `list` of a no_proxy variable: entries separated by commas
// (blanks around them ignored), "*" alone matches every host; a name matches itself and
// every name below it («example.com» and «.example.com» both match «radio.example.com»),
// ASCII case ignored; an address matches itself (an IPv6 one written with or without
// brackets), and an IPv4 range «a.b.c.d/n» the IPv4 addresses in it.
bool noProxyMatches(std::string_view list, std::string_view host);

// The proxy of a connection to `server`: `settings.https` for an https server, else
// `settings.http`; null when that one is not set or the host is on the noProxy list.
const Proxy* proxyFor(const ProxySettings& settings, const ServSettings& server);

// The proxy as the log shows it: "http://host:port" (or "socks5://", "socks5h://"),
// never the user or the password.
std::string shownProxy(const Proxy& proxy);

// Standard base64 (RFC 4648, with '=' padding) of `bytes`.
std::string base64Encode(std::string_view bytes);

// "Proxy-Authorization: Basic BASE64(user:password)\r\n" when the proxy has a user,
// else empty.
std::string proxyAuthorization(const Proxy& proxy);

// True when `host` can be sent to a proxy as it is, for the proxy to resolve: letters,
// digits, '-', '.', '_', and for an IPv6 address hex digits, ':', '.' and a zone after
// '%'; not empty. Nothing that would change the request line it stands in.
bool usableProxyHost(std::string_view host);
