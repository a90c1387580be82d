// AES-128-CBC through the TLS module: OpenSSL's on Linux, BCrypt's under Wine.
#include "platform/platform_aes.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Runs the whole cycle of one decryptor: create, update for each piece, finish. A failure at any
// step returns early with `error` set by that step and `good` false. `piece` must not be 0, or the
// loop would never advance.
std::vector<unsigned char> decrypt(const std::string& cipher, std::size_t piece, std::string& error, bool& good) {
  const std::array<unsigned char, 16> key{0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                          0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
  std::array<unsigned char, 16> iv{};
  for (unsigned i = 0; i < 16; ++i) iv[i] = static_cast<unsigned char>(i);
  auto aes = platform::AesDecryptor::aes128Cbc(key, iv, error);
  std::vector<unsigned char> out;
  good = false;
  if (!aes) return out;
  for (std::size_t at = 0; at < cipher.size(); at += piece) {
    // substr cuts the last piece to what is left: 80 bytes in pieces of 33 go in as 33, 33 and 14.
    const std::string_view step = std::string_view(cipher).substr(at, piece);
    if (!aes->update({reinterpret_cast<const unsigned char*>(step.data()), step.size()}, out, error)) return out;
  }
  good = aes->finish(out, error);
  return out;
}

std::string hex(const char* digits) {
  std::string bytes;
  // Takes two digits at a time; a single digit left at the end is dropped.
  for (const char* p = digits; p[0] && p[1]; p += 2) bytes += static_cast<char>(std::stoi(std::string(p, 2), nullptr, 16));
  return bytes;
}

// NIST SP 800-38A F.2.2 (CBC-AES128.Decrypt): four blocks, then a block of PKCS7 padding
// made with the same key (openssl enc -aes-128-cbc).
const std::string kCipher = hex(
    "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b273bed6b8e3c1743b7116e69e222295163ff1caa1681fac09"
    "120eca307586e1a78cb82807230e1321d3fae00d18cc2012");
const std::string kPlain = hex(
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17"
    "ad2b417be66c3710");

// The sizes fall below, on and above the 16-byte block, so the decryptor must carry partial blocks
// from one update to the next.
TEST(PlatformAes, DecryptsInAnyPiecesAndRemovesThePadding) {
  for (const std::size_t piece : {std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{33}, kCipher.size()}) {
    SCOPED_TRACE(piece);
    std::string error;
    bool good = false;
    const auto out = decrypt(kCipher, piece, error, good);
    ASSERT_TRUE(good) << error;
    EXPECT_EQ(kPlain, std::string(out.begin(), out.end()));
  }
}

TEST(PlatformAes, RefusesABadEnd) {
  struct Case {
    const char* what;
    std::string cipher;
  };
  std::string badPadding = kCipher;
  // Index 80 - 17 = 63 is the last byte of the fourth cipher block. CBC XORs that block into the
  // next one's plaintext, so the last padding byte turns from 0x10 into 0x11, more than a block
  // can hold.
  badPadding[badPadding.size() - 17] ^= 0x01;  // the padding block's plaintext changes
  const Case cases[] = {
      {"not whole blocks", kCipher.substr(0, kCipher.size() - 3)},
      {"nothing", ""},
      {"wrong padding", badPadding},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    // Starts as true so that only decrypt can make it false.
    bool good = true;
    decrypt(c.cipher, 16, error, good);
    EXPECT_FALSE(good);
    EXPECT_NE(std::string::npos, error.find("AES-128 decryption failed: ")) << error;
  }
}

}  // namespace
