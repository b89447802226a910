/*
 * Renders a TranscriberError as one line of text, choosing the wording by the alternative that its
 * kind variant holds.
 */
#include "kelvanto/transcriber/error.hpp"

#include <fmt/format.h>

namespace kelvanto::transcriber {
namespace {

// Inherits from the lambdas and pulls their call operators into one overload set, so std::visit
// picks the lambda by the alternative's type. With no catch-all among them, an alternative that no
// lambda accepts stops the build.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Clang 16 (the fuzz build) does not deduce aggregate template arguments without a guide.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

// Carries the cause's own text where the alternative has one, so callers need not inspect kind to
// report it.
std::string TranscriberError::message() const {
  return std::visit(
      Overloaded{
          [](const Io& e) { return fmt::format("io: {}", e.error.message()); },
          [](const WavDecode& e) { return fmt::format("wav decode: {}", e.text); },
          [](const FlacDecode& e) { return fmt::format("flac decode: {}", e.text); },
          [](const AudioDecode& e) { return fmt::format("audio decode: {}", e.text); },
          [](const Resample& e) { return fmt::format("resample: {}", e.text); },
          [](const ModelNotFound& e) { return fmt::format("model not found at {}", e.path.string()); },
          [](const Whisper& e) { return fmt::format("whisper: {}", e.text); },
          [](const Download& e) { return fmt::format("download: {}", e.text); },
          [](const DownloadCancelled&) { return std::string("download cancelled by user"); },
          [](const HashMismatch& e) {
            return fmt::format("hash mismatch for {}: expected {}, got {}", e.file, e.expected, e.actual);
          },
          [](const Json& e) { return fmt::format("json: {}", e.error.to_string()); },
      },
      kind);
}

}  // namespace kelvanto::transcriber
