/*
 * Computes SHA-256 over text or bytes through OpenSSL's EVP interface. A Sha256 object sets up its
 * context on construction, takes input in any number of update calls and yields the digest once
 * through finish; the one-shot functions run that same sequence on a temporary. OpenSSL failures
 * end the process instead of reaching the caller.
 */
#include "kelvanto/base/sha256.hpp"

#include <openssl/evp.h>

#include <cstdlib>

namespace kelvanto::base {

struct Sha256::Context {
  EVP_MD_CTX* ctx = nullptr;
  ~Context() { EVP_MD_CTX_free(ctx); }
};

namespace {

// EVP only fails on allocation failure or misuse; neither leaves a hash worth returning.
void require(int ok) {
  if (ok != 1) std::abort();
}

}  // namespace

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  context_->ctx = EVP_MD_CTX_new();
  if (context_->ctx == nullptr) std::abort();
  require(EVP_DigestInit_ex(context_->ctx, EVP_sha256(), nullptr));
}

Sha256::~Sha256() = default;
// A moved-from object has no context_, so it may only be destroyed or assigned to.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

Sha256& Sha256::update(std::span<const std::uint8_t> bytes) {
  require(EVP_DigestUpdate(context_->ctx, bytes.data(), bytes.size()));
  return *this;
}

Sha256& Sha256::update(std::string_view bytes) {
  require(EVP_DigestUpdate(context_->ctx, bytes.data(), bytes.size()));
  return *this;
}

// Finalizing closes the EVP context and nothing here initializes it again, so no update or second
// finish may follow on the same object.
Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  require(EVP_DigestFinal_ex(context_->ctx, digest.data(), &length));
  return digest;
}

std::string Sha256::finish_hex() {
  return to_hex(finish());
}

Sha256Digest sha256(std::string_view bytes) {
  return Sha256().update(bytes).finish();
}

std::string sha256_hex(std::string_view bytes) {
  return to_hex(sha256(bytes));
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    // High nibble first: 0xAF gives 10 and 15, so "af".
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace kelvanto::base
