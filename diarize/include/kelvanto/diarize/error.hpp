#pragma once

#include <string>
#include <string_view>

#include "kelvanto/base/io_error.hpp"

namespace kelvanto::diarize {

// The one error type of the diarization library: a kind and its display text.
class DiarizeError {
 public:
  enum class Kind {
    Io,             // "io: {}"
    Diarize,        // "diarize: {}"
    ModelNotFound,  // "model not found: {}"
    Download,       // "download: {}"
    Cancelled,      // "download cancelled by user"
    HashMismatch,   // "hash mismatch for {}: expected {}, got {}"
  };

  static DiarizeError io(std::string_view cause);
  static DiarizeError io(const base::IoError& error);
  static DiarizeError diarize(std::string_view cause);
  static DiarizeError model_not_found(std::string_view cause);
  static DiarizeError download(std::string_view cause);
  static DiarizeError cancelled();
  static DiarizeError hash_mismatch(std::string_view file, std::string_view expected,
                                    std::string_view actual);

  Kind kind() const { return kind_; }
  // What the variant carries (the cause), without the kind's prefix.
  const std::string& cause() const { return cause_; }
  // The display text, e.g. "diarize: init embedding extractor: …".
  std::string message() const;

  friend bool operator==(const DiarizeError&, const DiarizeError&) = default;

 private:
  DiarizeError(Kind kind, std::string cause) : kind_(kind), cause_(std::move(cause)) {}

  Kind kind_;
  std::string cause_;
};

}  // namespace kelvanto::diarize
