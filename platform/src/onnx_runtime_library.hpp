#pragma once

#include <onnxruntime_c_api.h>

#include <expected>
#include <string>

#include "sherpa_onnx_c_api.hpp"

namespace kelvanto::platform {

// The C API table version we ask of the runtime: the shipped runtime is 1.28.
inline constexpr std::uint32_t kOrtApiVersion = 28;

struct OnnxRuntime {
  const OrtApi* api = nullptr;
  OrtEnv* env = nullptr;  // one environment for the whole process, never released
};

// The runtime, loaded once per process from the program's folder.
std::expected<const OnnxRuntime*, std::string> onnx_runtime();

// The speaker-embedding library, loaded once, after the runtime it links.
std::expected<const sherpa::Api*, std::string> sherpa_api();

// The runtime's message of a failed call; releases the status.
std::string take_message(const OrtApi* api, OrtStatus* status);

}  // namespace kelvanto::platform
