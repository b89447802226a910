/*
 * Turns a SummarizeError into one line of text, using only the fields that belong to its kind.
 */
#include "kelvanto/summarize/error.hpp"

#include <fmt/format.h>

namespace kelvanto::summarize {

std::string SummarizeError::message() const {
  switch (kind) {
    case Kind::io:
      return fmt::format("io: {}", io_error.message());
    case Kind::inference:
      return fmt::format("inference: {}", text);
    case Kind::download:
      return fmt::format("download: {}", text);
    case Kind::download_cancelled:
      return "download cancelled by user";
    case Kind::hash_mismatch:
      return fmt::format("hash mismatch for {}: expected {}, got {}", text, expected_hash, actual_hash);
  }
  // Reached only by a value outside the enumeration, since each enumerator returns above.
  return {};
}

}  // namespace kelvanto::summarize
