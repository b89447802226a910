/*
 * Loads the ONNX Runtime and sherpa-onnx shared libraries from the program's folder at run time
 * and exposes their functions as tables of pointers. The two accessors each keep a function-local
 * static, so the first call does the loading, concurrent first callers wait for it, and later
 * calls get the same result. Asking for the sherpa table loads the runtime first. Errors travel
 * back as text.
 */
#include "onnx_runtime_library.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

#include "kelvanto/platform/onnx_session.hpp"

namespace kelvanto::platform {

namespace {

constexpr const char* kRuntimeLibrary = "libonnxruntime.so";
constexpr const char* kSherpaLibrary = "libsherpa-onnx-c-api.so";

// RTLD_NOW makes an unresolved function fail here rather than at its first call, and RTLD_LOCAL
// keeps the library's symbols out of the global scope, so they have to be fetched through the
// handle.
std::expected<void*, std::string> open_library(const char* file) {
  const auto path = runtime_library_dir() / file;
  // Libraries stay loaded until the process ends: the runtime does not survive being unloaded.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // dlerror() clears its message when read, so it is called once and the pointer kept.
    const char* why = ::dlerror();
    return std::unexpected(fmt::format("load {}: {}", path.string(), why != nullptr ? why : "unknown error"));
  }
  return handle;
}

std::expected<OnnxRuntime, std::string> load_runtime() {
  auto handle = open_library(kRuntimeLibrary);
  if (!handle) return std::unexpected(handle.error());
  using GetApiBase = const OrtApiBase* (*)();
  auto get_base = reinterpret_cast<GetApiBase>(::dlsym(*handle, "OrtGetApiBase"));
  if (get_base == nullptr) return std::unexpected(fmt::format("{} has no OrtGetApiBase", kRuntimeLibrary));
  const OrtApiBase* base = get_base();
  // GetApi returns null for a version the library does not know, which the next check reports
  // together with the library's own version.
  const OrtApi* api = base != nullptr ? base->GetApi(kOrtApiVersion) : nullptr;
  if (api == nullptr) {
    return std::unexpected(fmt::format("{} {} does not offer C API version {}", kRuntimeLibrary,
                                       base != nullptr ? base->GetVersionString() : "?", kOrtApiVersion));
  }
  OnnxRuntime runtime{api, nullptr};
  if (OrtStatus* status = api->CreateEnv(ORT_LOGGING_LEVEL_ERROR, "kelvanto", &runtime.env)) {
    return std::unexpected(fmt::format("create runtime environment: {}", take_message(api, status)));
  }
  return runtime;
}

template <typename F>
bool resolve(void* handle, const char* name, F& out) {
  // A null result means the symbol is absent. The cast trusts that the slot's type matches the
  // library's real signature; nothing checks it here.
  out = reinterpret_cast<F>(::dlsym(handle, name));
  return out != nullptr;
}

std::expected<sherpa::Api, std::string> load_sherpa() {
  // The runtime goes first, so the library's own dependency on it finds this copy.
  if (auto runtime = onnx_runtime(); !runtime) return std::unexpected(runtime.error());
  auto handle = open_library(kSherpaLibrary);
  if (!handle) return std::unexpected(handle.error());
  sherpa::Api api{};
  const char* missing = nullptr;
  // Remembers the first absent symbol and skips the lookups after it, so the error names one
  // function and a partly filled table is not returned.
  auto need = [&](const char* name, auto& slot) {
    if (missing == nullptr && !resolve(*handle, name, slot)) missing = name;
  };
  need("SherpaOnnxCreateSpeakerEmbeddingExtractor", api.create_extractor);
  need("SherpaOnnxDestroySpeakerEmbeddingExtractor", api.destroy_extractor);
  need("SherpaOnnxSpeakerEmbeddingExtractorDim", api.extractor_dim);
  need("SherpaOnnxSpeakerEmbeddingExtractorCreateStream", api.create_stream);
  need("SherpaOnnxOnlineStreamAcceptWaveform", api.accept_waveform);
  need("SherpaOnnxOnlineStreamInputFinished", api.input_finished);
  need("SherpaOnnxSpeakerEmbeddingExtractorIsReady", api.is_ready);
  need("SherpaOnnxSpeakerEmbeddingExtractorComputeEmbedding", api.compute_embedding);
  need("SherpaOnnxSpeakerEmbeddingExtractorDestroyEmbedding", api.destroy_embedding);
  need("SherpaOnnxDestroyOnlineStream", api.destroy_stream);
  if (missing != nullptr) return std::unexpected(fmt::format("{} has no {}", kSherpaLibrary, missing));
  return api;
}

}  // namespace

// The text belongs to the status, so it is copied before the status is released. The status must
// not be null, and the caller must not use it afterwards.
std::string take_message(const OrtApi* api, OrtStatus* status) {
  std::string message = api->GetErrorMessage(status);
  api->ReleaseStatus(status);
  return message;
}

std::expected<const OnnxRuntime*, std::string> onnx_runtime() {
  // A failure is kept as well: once loading has failed, later calls return the same error without
  // trying again.
  static const std::expected<OnnxRuntime, std::string> runtime = load_runtime();
  if (!runtime) return std::unexpected(runtime.error());
  return &*runtime;
}

std::expected<const sherpa::Api*, std::string> sherpa_api() {
  static const std::expected<sherpa::Api, std::string> api = load_sherpa();
  if (!api) return std::unexpected(api.error());
  return &*api;
}

// For callers that want to know whether the runtime loads without needing its table.
std::expected<void, std::string> load_onnx_runtime() {
  if (auto runtime = onnx_runtime(); !runtime) return std::unexpected(runtime.error());
  return {};
}

}  // namespace kelvanto::platform
