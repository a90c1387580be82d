// The check of the test certificates' ECDSA signatures: both numbers of full length.
#include "tests/support/certificates.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One DER element (the length in the long form from 128 bytes on).
std::string element(unsigned char tag, const std::string& contents) {
  std::string out(1, static_cast<char>(tag));
  const std::size_t n = contents.size();
  if (n < 0x80) {
    out += static_cast<char>(n);
  } else {
    out += static_cast<char>(0x82);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xff);
  }
  return out + contents;
}

// A number of `bytes` bytes whose first byte is `first`, as the contents of an INTEGER.
std::string number(std::size_t bytes, unsigned char first) {
  std::string n(bytes, '\x5a');
  n[0] = static_cast<char>(first);
  return (first & 0x80) != 0 ? std::string(1, '\0') + n : n;
}

// A certificate's frame around the signature SEQUENCE { INTEGER r, INTEGER s }.
std::string certificate(const std::string& r, const std::string& s) {
  const std::string tbs = element(0x30, std::string(300, '\x01'));
  const std::string algorithm = element(0x30, element(0x06, "\x2a\x86\x48\xce\x3d\x04\x03\x02"));
  const std::string signature = element(0x30, element(0x02, r) + element(0x02, s));
  return element(0x30, tbs + algorithm + element(0x03, std::string(1, '\0') + signature));
}

struct SignatureCase {
  const char* what;
  std::string der;
  bool full;
};

TEST(SignatureNumbersFull, Table) {
  const std::string full = number(32, 0x7f);
  const SignatureCase cases[] = {
      {"both 32 bytes", certificate(full, full), true},
      {"both 32 bytes after DER's zero byte", certificate(number(32, 0xea), number(32, 0x80)), true},
      // 33 bytes of DER, but a number of 31 bytes
      {"r of 31 bytes after DER's zero byte", certificate(number(31, 0xea), full), false},
      {"r of 31 bytes", certificate(number(31, 0x20), full), false},
      {"s of 31 bytes", certificate(full, number(31, 0x4e)), false},
      {"s of 30 bytes", certificate(full, number(30, 0x01)), false},
      {"r of 33 bytes", certificate(number(33, 0x01), full), false},
      {"cut short", certificate(full, full).substr(0, 350), false},
      {"nothing", "", false},
  };
  for (const SignatureCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.full, testsupport::signatureNumbersFull(c.der, 32));
  }
}

}  // namespace
