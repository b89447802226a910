/*
 * Checks a minisign signature over a message held in memory, using libsodium. The public key and
 * the signature each arrive as base64 of a whole minisign file, so each is decoded twice: once for
 * the file's text, then again for the line that holds the binary record. Both records must carry
 * the same key id before any signature is checked. The message signature is checked first and the
 * one over the trusted comment second; success means that both held.
 */
#include "kelvanto/app/update_channel/minisign.hpp"

#include <sodium.h>

#include <array>
#include <optional>
#include <vector>

namespace kelvanto::app::update_channel {
namespace {

constexpr std::size_t kKeyIdBytes = 8;
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

std::optional<std::vector<unsigned char>> from_base64(std::string_view text) {
  // Three spare bytes cover a length that is no multiple of four: 56 characters get 45 bytes and
  // fill 42.
  std::vector<unsigned char> bytes(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, the decoder stops at the first foreign character and still reports
  // success, so the end is compared too. No character is ignored: a trailing newline makes the
  // value invalid.
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  bytes.resize(length);
  return bytes;
}

// The lines of a minisign file, without their line ends.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, so the decoded buffer has to outlive them. A final line end adds
  // no empty line, but an empty line in the middle is kept and counts towards the indexes.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::unexpected<std::string> failure(std::string_view text) {
  return std::unexpected(std::string(text));
}

}  // namespace

std::expected<void, std::string> verify_minisign(std::string_view public_key, std::string_view signature,
                                                 std::string_view message) {
  if (sodium_init() < 0) return failure("the signature library could not be initialised");
  const auto key_file = from_base64(public_key);
  if (!key_file) return failure("the public key is not valid base64");
  const auto key_lines = lines_of({reinterpret_cast<const char*>(key_file->data()), key_file->size()});
  if (key_lines.size() < 2) return failure("the public key file is incomplete");
  const auto key = from_base64(key_lines[1]);
  // Two algorithm bytes, eight key id bytes and the 32-byte key make 42 bytes. The size is tested
  // before the indexing that relies on it.
  if (!key || key->size() != 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES || (*key)[0] != 'E' ||
      (*key)[1] != 'd')
    return failure("the public key is not a minisign Ed25519 key");

  const auto sig_file = from_base64(signature);
  if (!sig_file) return failure("the signature is not valid base64");
  const auto sig_lines = lines_of({reinterpret_cast<const char*>(sig_file->data()), sig_file->size()});
  if (sig_lines.size() < 4 || !sig_lines[2].starts_with(kTrustedPrefix))
    return failure("the signature file is incomplete");
  const auto sig = from_base64(sig_lines[1]);
  if (!sig || sig->size() != 2 + kKeyIdBytes + crypto_sign_BYTES)
    return failure("the signature is malformed");
  // `ED` signs a 64-byte BLAKE2b digest of the message, `Ed` the message itself.
  const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  if (!prehashed && !((*sig)[0] == 'E' && (*sig)[1] == 'd'))
    return failure("the signature algorithm is not supported");
  // Comparing the ids first tells a wrong key apart from an altered message.
  if (!std::equal(sig->begin() + 2, sig->begin() + 2 + kKeyIdBytes, key->begin() + 2))
    return failure("the signature was made with a different key");

  const unsigned char* pk = key->data() + 2 + kKeyIdBytes;
  const unsigned char* signature_bytes = sig->data() + 2 + kKeyIdBytes;
  int verified = -1;
  if (prehashed) {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), nullptr, 0);
    verified = crypto_sign_verify_detached(signature_bytes, digest.data(), digest.size(), pk);
  } else {
    verified = crypto_sign_verify_detached(
        signature_bytes, reinterpret_cast<const unsigned char*>(message.data()), message.size(), pk);
  }
  if (verified != 0) return failure("the signature does not verify");

  const auto global = from_base64(sig_lines[3]);
  if (!global || global->size() != crypto_sign_BYTES) return failure("the global signature is malformed");
  const std::string_view comment = sig_lines[2].substr(kTrustedPrefix.size());
  // The global signature covers the 64 signature bytes followed by the comment text without its
  // prefix, which binds the comment to this signature.
  std::vector<unsigned char> signed_comment(signature_bytes, signature_bytes + crypto_sign_BYTES);
  signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(), pk) != 0)
    return failure("the trusted comment signature does not verify");
  return {};
}

}  // namespace kelvanto::app::update_channel
