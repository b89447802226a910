/*
 * Builds the diarizer's errors as a kind plus a cause and turns them into text. The factories
 * store the bare cause, and message adds the prefix for the kind, so callers should not put it in
 * themselves: download("timed out") reads "download: timed out".
 */
#include "kelvanto/diarize/error.hpp"

#include <fmt/format.h>

namespace kelvanto::diarize {

DiarizeError DiarizeError::io(std::string_view cause) {
  return {Kind::Io, std::string(cause)};
}
DiarizeError DiarizeError::io(const base::IoError& error) {
  return {Kind::Io, error.message()};
}
DiarizeError DiarizeError::diarize(std::string_view cause) {
  return {Kind::Diarize, std::string(cause)};
}
DiarizeError DiarizeError::model_not_found(std::string_view cause) {
  return {Kind::ModelNotFound, std::string(cause)};
}
DiarizeError DiarizeError::download(std::string_view cause) {
  return {Kind::Download, std::string(cause)};
}
// The cause stays empty because message uses a fixed text for this kind.
DiarizeError DiarizeError::cancelled() {
  return {Kind::Cancelled, {}};
}
// Puts file and digests into one cause, which message extends to "hash mismatch for a.onnx:
// expected X, got Y".
DiarizeError DiarizeError::hash_mismatch(std::string_view file, std::string_view expected,
                                         std::string_view actual) {
  return {Kind::HashMismatch, fmt::format("{}: expected {}, got {}", file, expected, actual)};
}

std::string DiarizeError::message() const {
  switch (kind_) {
    case Kind::Io:
      return "io: " + cause_;
    case Kind::Diarize:
      return "diarize: " + cause_;
    case Kind::ModelNotFound:
      return "model not found: " + cause_;
    case Kind::Download:
      return "download: " + cause_;
    case Kind::Cancelled:
      return "download cancelled by user";
    case Kind::HashMismatch:
      return "hash mismatch for " + cause_;
  }
  // Reached only if kind_ holds a value that the switch does not list.
  return cause_;
}

}  // namespace kelvanto::diarize
