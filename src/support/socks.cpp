// The SOCKS5 handshake: requests and the parsers of the answers.
#include "support/socks.h"

namespace {

// Builds the client's messages of a SOCKS5 handshake and parses the proxy's answers, without any
// input or output of its own. The order is greeting, choice of method, the password exchange if
// that method was chosen, then the connect request and its reply. The parsers keep no state and
// read from the start of `bytes`: after NeedMore the same answer is parsed again with more bytes,
// and after Done `length` tells how many bytes it took.
constexpr unsigned char kVersion = 0x05;
constexpr unsigned char kPasswordVersion = 0x01;
constexpr unsigned char kConnect = 0x01;
constexpr unsigned char kIPv4 = 0x01;
constexpr unsigned char kDomain = 0x03;
constexpr unsigned char kIPv6 = 0x04;

unsigned char byteAt(std::string_view bytes, std::size_t i) { return static_cast<unsigned char>(bytes[i]); }

// High byte first, as the protocol wants it: 1080 is 0x0438 and goes out as 04 38.
void putPort(std::string& out, int port) {
  out += static_cast<char>((port >> 8) & 0xFF);
  out += static_cast<char>(port & 0xFF);
}

SocksAnswer answer(SocksAnswer::Status status, std::size_t length = 0, int code = 0) {
  SocksAnswer a;
  a.status = status;
  a.length = length;
  a.code = code;
  return a;
}

}  // namespace

std::string socksGreeting(const Proxy& proxy) {
  std::string out{static_cast<char>(kVersion)};
  // The byte after the version counts the methods that follow. With a user both are offered, so a
  // proxy that wants no password can still pick none.
  if (proxy.user) {
    out += '\x02';
    out += static_cast<char>(kSocksNoAuthentication);
    out += static_cast<char>(kSocksPassword);
  } else {
    out += '\x01';
    out += static_cast<char>(kSocksNoAuthentication);
  }
  return out;
}

std::string socksPasswordRequest(const Proxy& proxy) {
  // The length goes into one byte, so a longer text is cut: a size of 256 would be written as 0
  // and the proxy would misread what follows.
  const std::string user = proxy.user.value_or("").substr(0, 255);
  const std::string password = proxy.password.substr(0, 255);
  std::string out{static_cast<char>(kPasswordVersion)};
  out += static_cast<char>(user.size());
  out += user;
  out += static_cast<char>(password.size());
  out += password;
  return out;
}

// An empty result means that no request can be written: a port out of range, a name over 255
// bytes, or an address of neither 4 nor 16 bytes. A name wins over an address when both are set.
std::string socksConnectRequest(const SocksTarget& target, int port) {
  if (port < 1 || port > 65535) return "";
  std::string out{static_cast<char>(kVersion), static_cast<char>(kConnect), '\0'};
  if (!target.name.empty()) {
    if (target.name.size() > 255) return "";
    out += static_cast<char>(kDomain);
    out += static_cast<char>(target.name.size());
    out += target.name;
  } else if (target.address.size() == 4 || target.address.size() == 16) {
    out += static_cast<char>(target.address.size() == 4 ? kIPv4 : kIPv6);
    out.append(target.address.begin(), target.address.end());
  } else {
    return "";
  }
  putPort(out, port);
  return out;
}

SocksAnswer parseSocksChoice(std::string_view bytes, bool password) {
  if (bytes.empty()) return answer(SocksAnswer::NeedMore);
  // The version is judged before the second byte is there, so an answer in another protocol fails
  // at once instead of waiting for more.
  if (byteAt(bytes, 0) != kVersion) return answer(SocksAnswer::Malformed);
  if (bytes.size() < 2) return answer(SocksAnswer::NeedMore);
  const unsigned char method = byteAt(bytes, 1);
  if (method == 0xFF) return answer(SocksAnswer::Refused, 2, 0xFF);
  // The password method counts only if `password` says it was offered; a method outside the offer
  // is Malformed.
  if (method == kSocksNoAuthentication || (password && method == kSocksPassword))
    return answer(SocksAnswer::Done, 2, method);
  return answer(SocksAnswer::Malformed);
}

SocksAnswer parseSocksPasswordAnswer(std::string_view bytes) {
  if (bytes.empty()) return answer(SocksAnswer::NeedMore);
  // This exchange has its own version number, 1, not the 5 of the other messages.
  if (byteAt(bytes, 0) != kPasswordVersion) return answer(SocksAnswer::Malformed);
  if (bytes.size() < 2) return answer(SocksAnswer::NeedMore);
  const unsigned char status = byteAt(bytes, 1);
  return status == 0 ? answer(SocksAnswer::Done, 2) : answer(SocksAnswer::Refused, 2, status);
}

SocksAnswer parseSocksReply(std::string_view bytes) {
  if (bytes.empty()) return answer(SocksAnswer::NeedMore);
  if (byteAt(bytes, 0) != kVersion) return answer(SocksAnswer::Malformed);
  if (bytes.size() < 2) return answer(SocksAnswer::NeedMore);
  // A refusal is told by its code: what follows it does not matter.
  const unsigned char reply = byteAt(bytes, 1);
  if (reply != 0) return answer(SocksAnswer::Refused, 2, reply);
  if (bytes.size() < 4) return answer(SocksAnswer::NeedMore);
  if (byteAt(bytes, 2) != 0) return answer(SocksAnswer::Malformed);
  // The whole length is four header bytes, the address and two port bytes: 10 for IPv4, 22 for
  // IPv6. A domain has its own length byte, so a name of 9 bytes gives 4 + 1 + 9 + 2 = 16.
  std::size_t length = 0;
  switch (byteAt(bytes, 3)) {
    case kIPv4: length = 4 + 4 + 2; break;
    case kIPv6: length = 4 + 16 + 2; break;
    case kDomain:
      if (bytes.size() < 5) return answer(SocksAnswer::NeedMore);
      length = 4 + 1 + byteAt(bytes, 4) + 2;
      break;
    default: return answer(SocksAnswer::Malformed);
  }
  // More bytes than `length` are no error; they are left out of the count, so the caller can tell
  // them from the reply.
  if (bytes.size() < length) return answer(SocksAnswer::NeedMore);
  return answer(SocksAnswer::Done, length);
}

std::string socksReplyReason(int code) {
  switch (code) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "reply " + std::to_string(code);
  }
}
