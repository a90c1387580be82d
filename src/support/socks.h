// The SOCKS5 handshake (RFC 1928, with the user name and password of RFC 1929) as pure
// functions over bytes: the requests Tunro sends to a SOCKS proxy and the parsers of its
// answers. The connection (stream/mynet.h) sends each request and reads the answer until
// its parser is done; after a successful reply the connection is a plain tunnel to the
// station.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "support/proxy.h"

// The longest answer of the handshake: a reply with a domain name of 255 bytes.
inline constexpr std::size_t kSocksLongestAnswer = 4 + 1 + 255 + 2;

// The methods of signing in that a greeting offers and a choice names.
inline constexpr unsigned char kSocksNoAuthentication = 0x00;
inline constexpr unsigned char kSocksPassword = 0x02;

// The greeting: version 5 and the methods offered, no authentication, and the user
// name and password when `proxy` has a user.
std::string socksGreeting(const Proxy& proxy);

// The user name and password request (version 1). The parser of proxy URLs keeps both
// at most 255 bytes.
std::string socksPasswordRequest(const Proxy& proxy);

// Where the tunnel goes: a host name that the proxy resolves (socks5h), or the 4 or 16
// bytes of an IPv4 or IPv6 address, in network order.
struct SocksTarget {
  std::string name;
  std::vector<unsigned char> address;
};

// The CONNECT request to `target` and `port` (1 to 65535); empty when a name is empty
// or longer than 255 bytes, or an address is neither 4 nor 16 bytes.
std::string socksConnectRequest(const SocksTarget& target, int port);

// What the bytes read so far of one answer say.
struct SocksAnswer {
  enum Status {
    NeedMore,   // the answer is not complete: read more
    Done,       // it is, and says yes: `length` bytes are the answer's
    Refused,    // it is, and says no: `code` says why
    Malformed,  // these bytes are no answer of a SOCKS5 proxy
  };
  Status status = NeedMore;
  std::size_t length = 0;  // Done: the bytes of the answer
  int code = 0;            // Done with a choice: the method; Refused: the reply or status code
};

// The proxy's choice of method, after a greeting that offered `password` too: Done with
// the method chosen; Refused (code 0xFF) when it takes none of them; Malformed for
// another version or a method that was not offered.
SocksAnswer parseSocksChoice(std::string_view bytes, bool password);

// The answer to the user name and password: Done when its status is 0, else Refused
// with that status; Malformed for a version other than 1.
SocksAnswer parseSocksPasswordAnswer(std::string_view bytes);

// The reply to CONNECT, whose bound address may be of any type: Done (reply 0) once all
// of it has come, `length` its size; Refused with the reply code; Malformed for another
// version, a reserved byte that is not 0 or an unknown address type.
SocksAnswer parseSocksReply(std::string_view bytes);

// The meaning of a reply code: "general SOCKS server failure", "connection not allowed
// by ruleset", "network unreachable", "host unreachable", "connection refused", "TTL
// expired", "command not supported", "address type not supported", else "reply N".
std::string socksReplyReason(int code);
