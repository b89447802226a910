#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kelvanto/transcriber/asr_protocol.hpp"

namespace kelvanto::asr_sidecar {

// "[asr-sidecar] <message>\n" on standard error, in one write.
void logProgress(std::string_view message);

// The error document to `out_path` (best effort) or, without one, to standard output; the message to
// standard error; exit status 1.
[[noreturn]] void fail(const std::string& message, const std::optional<std::string>& out_path);

// The result document in place of whatever `out_path` holds, never through a link; a failure goes to
// fail() with "could not write response to out_path: …".
void writeResponse(const transcriber::AsrResponse& response, const std::string& out_path);

}  // namespace kelvanto::asr_sidecar
