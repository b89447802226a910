#pragma once

#include <string>
#include <system_error>
#include <variant>

namespace kelvanto::summarize {

// Failures of the summarizer side: model downloads, generation requests and chapter titling.
struct SummarizeError {
  enum class Kind { io, inference, download, download_cancelled, hash_mismatch };

  Kind kind = Kind::inference;
  std::error_code io_error;   // io
  std::string text;           // inference, download; the file name for hash_mismatch
  std::string expected_hash;  // hash_mismatch: the pinned digest as the catalogue writes it
  std::string actual_hash;    // hash_mismatch: the digest of the downloaded bytes

  static SummarizeError io(std::error_code error) { return {Kind::io, error, {}, {}, {}}; }
  static SummarizeError inference(std::string text) { return {Kind::inference, {}, std::move(text), {}, {}}; }
  static SummarizeError download(std::string text) { return {Kind::download, {}, std::move(text), {}, {}}; }
  static SummarizeError download_cancelled() { return {Kind::download_cancelled, {}, {}, {}, {}}; }
  static SummarizeError hash_mismatch(std::string file, std::string expected, std::string actual) {
    return {Kind::hash_mismatch, {}, std::move(file), std::move(expected), std::move(actual)};
  }

  // "io: {}", "inference: {}", "download: {}", "download cancelled by user",
  // "hash mismatch for {}: expected {}, got {}".
  std::string message() const;
};

}  // namespace kelvanto::summarize
