// AES-128-CBC decryption through the TLS module, the same on every platform.
#include "platform/platform_aes.h"

#include <algorithm>

#include "platform/platform_tls.h"
#include "platform/platform_tls_module.h"

namespace platform {

namespace {

constexpr std::size_t kReasonSize = 512;
constexpr std::size_t kBlock = 16;
// The most ciphertext given to the module in one call.
constexpr std::size_t kStep = 64 * 1024;

}  // namespace

// The table travels with the pointer, so the module that made the cipher context also frees it;
// update and finish reach the module through the same deleter.
void AesDecryptor::Free::operator()(TunroAes* aes) const { api->aesFree(aes); }

// The table is read from module_, as the parameter is already moved from; module_ must therefore
// be initialised before aes_.
AesDecryptor::AesDecryptor(std::shared_ptr<const TlsModule> module, TunroAes* aes)
    : module_(std::move(module)), aes_(aes, Free{&tlsInterface(*module_)}) {}
AesDecryptor::AesDecryptor(AesDecryptor&&) noexcept = default;
AesDecryptor& AesDecryptor::operator=(AesDecryptor&&) noexcept = default;
AesDecryptor::~AesDecryptor() = default;

std::optional<AesDecryptor> AesDecryptor::aes128Cbc(const std::array<unsigned char, 16>& key,
                                                    const std::array<unsigned char, 16>& iv, std::string& error) {
  std::shared_ptr<const TlsModule> module = processTlsModule(error);
  if (!module) return std::nullopt;
  char reason[kReasonSize] = "";
  TunroAes* aes = tlsInterface(*module).aesNew(key.data(), iv.data(), reason, sizeof reason);
  if (aes == nullptr) {
    error = std::string("cannot decrypt with AES-128: ") + reason;
    return std::nullopt;
  }
  return AesDecryptor(std::move(module), aes);
}

// Appends the plaintext to `out`, keeping what it holds. Input of 100000 bytes goes in as steps of
// 65536 and 34464. The cipher state carries over between steps and calls, so pieces must come in
// stream order.
bool AesDecryptor::update(std::span<const unsigned char> in, std::vector<unsigned char>& out, std::string& error) {
  const TunroTlsInterface& api = *aes_.get_deleter().api;
  while (!in.empty()) {
    const std::span<const unsigned char> step = in.first(std::min(in.size(), kStep));
    const std::size_t had = out.size();
    // One block more than the input, since a block held back earlier may come out with this step.
    out.resize(had + step.size() + kBlock);
    std::size_t written = 0;
    char reason[kReasonSize] = "";
    if (api.aesUpdate(aes_.get(), step.data(), step.size(), out.data() + had, &written, reason, sizeof reason) !=
        kTunroTlsDone) {
      // Drops only this step's room; plaintext of earlier steps stays in `out`.
      out.resize(had);
      error = std::string("AES-128 decryption failed: ") + reason;
      return false;
    }
    out.resize(had + written);
    in = in.subspan(step.size());
  }
  return true;
}

// Call once, after the last update: the held-back block is released here without its padding,
// giving 0 to 15 bytes. Ciphertext that is not whole blocks, or has bad padding, fails.
bool AesDecryptor::finish(std::vector<unsigned char>& out, std::string& error) {
  const TunroTlsInterface& api = *aes_.get_deleter().api;
  const std::size_t had = out.size();
  out.resize(had + kBlock);
  std::size_t written = 0;
  char reason[kReasonSize] = "";
  if (api.aesFinish(aes_.get(), out.data() + had, &written, reason, sizeof reason) != kTunroTlsDone) {
    out.resize(had);
    error = std::string("AES-128 decryption failed: ") + reason;
    return false;
  }
  out.resize(had + written);
  return true;
}

}  // namespace platform
