// AES-128 in CBC mode with PKCS7 padding, decryption only: the segments of HLS streams
// encrypted with EXT-X-KEY METHOD=AES-128. No cryptography of our own: the TLS module
// does it (OpenSSL's EVP on POSIX, BCrypt on Windows; platform_tls_module.h), loaded at
// the first use as for the first https connection. Bytes are fed in any pieces; the
// last block is held back until finish(), which checks and removes the padding.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct TunroAes;
struct TunroTlsInterface;

namespace platform {

class TlsModule;

class AesDecryptor {
 public:
  AesDecryptor(AesDecryptor&&) noexcept;
  AesDecryptor& operator=(AesDecryptor&&) noexcept;
  AesDecryptor(const AesDecryptor&) = delete;
  AesDecryptor& operator=(const AesDecryptor&) = delete;
  ~AesDecryptor();

  // A decryption with `key` and `iv`. None with one line in `error` when the TLS module
  // cannot be loaded ("cannot load the TLS module: ...") or refuses the key.
  static std::optional<AesDecryptor> aes128Cbc(const std::array<unsigned char, 16>& key,
                                               const std::array<unsigned char, 16>& iv, std::string& error);

  // Decrypts the next bytes of ciphertext and appends the plaintext they complete to
  // `out` (the last whole block is kept back for finish()). False with `error` on a
  // failure of the module; the decryption is then of no further use.
  bool update(std::span<const unsigned char> in, std::vector<unsigned char>& out, std::string& error);
  // The end of the ciphertext: appends the last block without its padding. False with
  // `error` when the ciphertext was not a whole number of blocks or its padding is
  // wrong (a wrong key, most often).
  bool finish(std::vector<unsigned char>& out, std::string& error);

 private:
  struct Free {
    const TunroTlsInterface* api;
    void operator()(TunroAes* aes) const;
  };
  AesDecryptor(std::shared_ptr<const TlsModule> module, TunroAes* aes);
  // Declared in this order: the decryption is freed before the module may be unloaded.
  std::shared_ptr<const TlsModule> module_;
  std::unique_ptr<TunroAes, Free> aes_;
};

}  // namespace platform
