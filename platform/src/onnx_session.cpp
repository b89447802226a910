/*
 * Opens an ONNX model and runs it on one float tensor through the runtime's C API. Opening fixes
 * the session options, creates the session and records the name, type and shape of the model's
 * inputs and outputs; run() then feeds the first input and reads the first output, relying on
 * those recorded names. Runtime calls report failure through a status object that must be
 * released, which take_message does while turning it into text. Objects obtained from the runtime
 * are held by scope guards or by State, so the early returns do not leak them.
 */
#include "kelvanto/platform/onnx_session.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <climits>

#include "onnx_runtime_library.hpp"

namespace kelvanto::platform {

// Keeps the runtime types out of the public header. It owns the session, while the API table
// belongs to the process and is not released here.
struct OnnxSession::State {
  const OrtApi* api = nullptr;
  OrtSession* session = nullptr;
  std::vector<OnnxTensorInfo> inputs;
  std::vector<OnnxTensorInfo> outputs;

  ~State() {
    // The session is still null when its creation failed, since State is built before that call.
    if (session != nullptr) api->ReleaseSession(session);
  }
};

namespace {

// Releases a runtime object at the end of a scope.
template <typename T>
struct Releaser {
  const OrtApi* api;
  T* object = nullptr;
  // Taken from the API table, because each kind of runtime object has its own release function.
  void (*release)(T*) = nullptr;
  ~Releaser() {
    if (object != nullptr) release(object);
  }
};

void free_text(const OrtApi* api, OrtAllocator* allocator, char* text) {
  // Freeing can itself report a status; it has no bearing on the text already copied, so it is
  // released and dropped.
  if (OrtStatus* status = api->AllocatorFree(allocator, text)) api->ReleaseStatus(status);
}

// Takes ownership of type_info and releases it on each way out, so the caller must not touch it
// afterwards.
std::expected<OnnxTensorInfo, std::string> describe(const OrtApi* api, OrtTypeInfo* type_info,
                                                    std::string name) {
  Releaser<OrtTypeInfo> guard{api, type_info, api->ReleaseTypeInfo};
  OnnxTensorInfo info;
  info.name = std::move(name);
  ONNXType kind = ONNX_TYPE_UNKNOWN;
  if (OrtStatus* status = api->GetOnnxTypeFromTypeInfo(type_info, &kind)) {
    return std::unexpected(take_message(api, status));
  }
  // Sequences, maps and other kinds are not an error: they come back with their name and without
  // tensor details.
  if (kind != ONNX_TYPE_TENSOR) return info;
  // This is a view into type_info and not an object of its own, so it has no guard and is valid
  // while type_info lives.
  const OrtTensorTypeAndShapeInfo* tensor = nullptr;
  if (OrtStatus* status = api->CastTypeInfoToTensorInfo(type_info, &tensor)) {
    return std::unexpected(take_message(api, status));
  }
  if (tensor == nullptr) return info;
  info.is_tensor = true;
  ONNXTensorElementDataType element = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  std::size_t rank = 0;
  if (OrtStatus* status = api->GetTensorElementType(tensor, &element)) {
    return std::unexpected(take_message(api, status));
  }
  if (OrtStatus* status = api->GetDimensionsCount(tensor, &rank)) {
    return std::unexpected(take_message(api, status));
  }
  info.is_float = element == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
  info.dims.resize(rank);
  std::vector<const char*> names(rank, nullptr);
  // A scalar has rank 0 and no dimensions to fetch, which leaves both lists empty.
  if (rank > 0) {
    if (OrtStatus* status = api->GetDimensions(tensor, info.dims.data(), rank)) {
      return std::unexpected(take_message(api, status));
    }
    if (OrtStatus* status = api->GetSymbolicDimensions(tensor, names.data(), rank)) {
      return std::unexpected(take_message(api, status));
    }
  }
  // dim_names runs parallel to dims. A tensor of shape {-1, 80} whose first dimension is called
  // "N" gives {"N", ""}; the runtime reports a dimension of unknown size as -1.
  for (const char* dim_name : names) info.dim_names.emplace_back(dim_name != nullptr ? dim_name : "");
  return info;
}

// Inputs and outputs have separate but matching calls in the C API, and the flag picks between
// them at each step. One failure discards the whole list.
std::expected<std::vector<OnnxTensorInfo>, std::string> describe_all(const OrtApi* api,
                                                                     const OrtSession* session,
                                                                     bool outputs) {
  OrtAllocator* allocator = nullptr;
  if (OrtStatus* status = api->GetAllocatorWithDefaultOptions(&allocator)) {
    return std::unexpected(take_message(api, status));
  }
  std::size_t count = 0;
  OrtStatus* status =
      outputs ? api->SessionGetOutputCount(session, &count) : api->SessionGetInputCount(session, &count);
  if (status != nullptr) return std::unexpected(take_message(api, status));
  std::vector<OnnxTensorInfo> all;
  for (std::size_t i = 0; i < count; ++i) {
    char* raw_name = nullptr;
    status = outputs ? api->SessionGetOutputName(session, i, allocator, &raw_name)
                     : api->SessionGetInputName(session, i, allocator, &raw_name);
    if (status != nullptr) return std::unexpected(take_message(api, status));
    // The name is copied before its buffer goes back to the allocator it came from, so no later
    // return has to free it.
    std::string name = raw_name;
    free_text(api, allocator, raw_name);
    OrtTypeInfo* type_info = nullptr;
    status = outputs ? api->SessionGetOutputTypeInfo(session, i, &type_info)
                     : api->SessionGetInputTypeInfo(session, i, &type_info);
    if (status != nullptr) return std::unexpected(take_message(api, status));
    auto info = describe(api, type_info, std::move(name));
    if (!info) return std::unexpected(info.error());
    all.push_back(std::move(*info));
  }
  return all;
}

}  // namespace

// Gives the folder of the running executable, so libraries are found whatever the working
// directory is. The working directory is used if the link cannot be read.
std::filesystem::path runtime_library_dir() {
  std::array<char, PATH_MAX> buffer{};
  // readlink() adds no terminating NUL, so the string below is built from the returned length.
  const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (length <= 0) return std::filesystem::current_path();
  return std::filesystem::path(std::string(buffer.data(), static_cast<std::size_t>(length))).parent_path();
}

// The constructor, moves and destructor are defined here because they need the complete State,
// which exists in this source file alone. A moved-from session holds no state, so its other
// methods must not be called.
OnnxSession::OnnxSession(std::unique_ptr<State> state) : state_(std::move(state)) {}
OnnxSession::OnnxSession(OnnxSession&&) noexcept = default;
OnnxSession& OnnxSession::operator=(OnnxSession&&) noexcept = default;
OnnxSession::~OnnxSession() = default;

std::expected<OnnxSession, std::string> OnnxSession::open(const std::filesystem::path& model,
                                                          const OnnxSessionOptions& options) {
  auto runtime = onnx_runtime();
  if (!runtime) return std::unexpected(runtime.error());
  const OrtApi* api = (*runtime)->api;
  OrtSessionOptions* raw_options = nullptr;
  if (OrtStatus* status = api->CreateSessionOptions(&raw_options)) {
    return std::unexpected(take_message(api, status));
  }
  // Destroyed at the end of open(): the session does not need the options object once it has been
  // created.
  Releaser<OrtSessionOptions> options_guard{api, raw_options, api->ReleaseSessionOptions};
  OrtStatus* status = api->SetIntraOpNumThreads(raw_options, options.intra_op_threads);
  // From here on each call runs only if the ones before it succeeded, so status holds the first
  // error and one check after the loop covers them all.
  if (status == nullptr) status = api->SetInterOpNumThreads(raw_options, 1);
  if (status == nullptr) {
    status = api->SetSessionGraphOptimizationLevel(raw_options,
                                                   options.optimize ? ORT_ENABLE_ALL : ORT_DISABLE_ALL);
  }
  // Pins symbolic dimensions by name: an entry {"N", 1} makes the dimension called "N" have size 1
  // throughout the model. This must happen before the session is created, as the options are read
  // then.
  for (const auto& [name, value] : options.fixed_dimensions) {
    if (status == nullptr) status = api->AddFreeDimensionOverrideByName(raw_options, name.c_str(), value);
  }
  if (status != nullptr) return std::unexpected(take_message(api, status));

  auto state = std::make_unique<State>();
  state->api = api;
  // The session is written straight into State, so if describing the model fails below, the
  // destructor of State releases it.
  if (OrtStatus* failed = api->CreateSession((*runtime)->env, model.c_str(), raw_options, &state->session)) {
    return std::unexpected(take_message(api, failed));
  }
  auto inputs = describe_all(api, state->session, false);
  if (!inputs) return std::unexpected(inputs.error());
  auto outputs = describe_all(api, state->session, true);
  if (!outputs) return std::unexpected(outputs.error());
  state->inputs = std::move(*inputs);
  state->outputs = std::move(*outputs);
  return OnnxSession(std::move(state));
}

const std::vector<OnnxTensorInfo>& OnnxSession::inputs() const {
  return state_->inputs;
}
const std::vector<OnnxTensorInfo>& OnnxSession::outputs() const {
  return state_->outputs;
}

// Metadata is optional to the caller, so a runtime error and an absent key both give nullopt, and
// the error text is dropped.
std::optional<std::string> OnnxSession::metadata(const std::string& key) const {
  const OrtApi* api = state_->api;
  OrtModelMetadata* meta = nullptr;
  if (OrtStatus* status = api->SessionGetModelMetadata(state_->session, &meta)) {
    api->ReleaseStatus(status);
    return std::nullopt;
  }
  Releaser<OrtModelMetadata> guard{api, meta, api->ReleaseModelMetadata};
  OrtAllocator* allocator = nullptr;
  if (OrtStatus* status = api->GetAllocatorWithDefaultOptions(&allocator)) {
    api->ReleaseStatus(status);
    return std::nullopt;
  }
  char* value = nullptr;
  if (OrtStatus* status = api->ModelMetadataLookupCustomMetadataMap(meta, allocator, key.c_str(), &value)) {
    api->ReleaseStatus(status);
    return std::nullopt;
  }
  // The lookup succeeds with a null value when the model has no such key, so this case needs its
  // own test.
  if (value == nullptr) return std::nullopt;
  std::string text = value;
  free_text(api, allocator, value);
  return text;
}

// The shape must multiply out to the number of values: {1, 80, 100} goes with 8000 floats. Error
// texts start with the stage that failed, "build input", "run model" or "convert output".
std::expected<OnnxTensor, std::string> OnnxSession::run(std::span<const float> values,
                                                        std::span<const std::int64_t> shape) const {
  const OrtApi* api = state_->api;
  // front() is used on both lists further down and would be undefined on an empty one.
  if (state_->inputs.empty() || state_->outputs.empty()) {
    return std::unexpected("build input: the model has no input or no output");
  }
  OrtMemoryInfo* memory = nullptr;
  if (OrtStatus* status = api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory)) {
    return std::unexpected("build input: " + take_message(api, status));
  }
  Releaser<OrtMemoryInfo> memory_guard{api, memory, api->ReleaseMemoryInfo};
  // The tensor created next wraps the caller's memory without copying it, so the values must stay
  // unchanged until Run returns. Releasing the tensor does not free them.
  OrtValue* input = nullptr;
  // The runtime only reads an input tensor.
  if (OrtStatus* status = api->CreateTensorWithDataAsOrtValue(memory, const_cast<float*>(values.data()),
                                                              values.size_bytes(), shape.data(), shape.size(),
                                                              ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &input)) {
    return std::unexpected("build input: " + take_message(api, status));
  }
  Releaser<OrtValue> input_guard{api, input, api->ReleaseValue};

  const char* input_name = state_->inputs.front().name.c_str();
  const char* output_name = state_->outputs.front().name.c_str();
  // Starting from null asks the runtime to allocate the output, whose size need not be known in
  // advance; the guard after the call then owns it.
  OrtValue* output = nullptr;
  if (OrtStatus* status =
          api->Run(state_->session, nullptr, &input_name, &input, 1, &output_name, 1, &output)) {
    return std::unexpected("run model: " + take_message(api, status));
  }
  Releaser<OrtValue> output_guard{api, output, api->ReleaseValue};

  OrtTensorTypeAndShapeInfo* info = nullptr;
  if (OrtStatus* status = api->GetTensorTypeAndShape(output, &info)) {
    return std::unexpected("convert output: " + take_message(api, status));
  }
  Releaser<OrtTensorTypeAndShapeInfo> info_guard{api, info, api->ReleaseTensorTypeAndShapeInfo};
  ONNXTensorElementDataType element = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  std::size_t rank = 0;
  std::size_t count = 0;
  OrtStatus* status = api->GetTensorElementType(info, &element);
  if (status == nullptr) status = api->GetDimensionsCount(info, &rank);
  if (status == nullptr) status = api->GetTensorShapeElementCount(info, &count);
  OnnxTensor result;
  // If an earlier call failed, rank may still be 0; the resize is harmless, and the status is
  // checked before the result is used.
  result.shape.resize(rank);
  if (status == nullptr && rank > 0) status = api->GetDimensions(info, result.shape.data(), rank);
  void* data = nullptr;
  // An output with no elements skips this call, so data stays null and the copies below handle
  // zero elements. A shape of {0, 4} gives a count of 0 and an empty list of values.
  if (status == nullptr && count > 0) status = api->GetTensorMutableData(output, &data);
  if (status != nullptr) return std::unexpected("convert output: " + take_message(api, status));
  result.values.resize(count);
  if (element == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
    const auto* floats = static_cast<const float*>(data);
    // Copies out of the runtime's buffer, which the output guard frees on return.
    result.values.assign(floats, floats + count);
  } else if (element == ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE) {
    const auto* doubles = static_cast<const double*>(data);
    // Doubles are narrowed to float, so callers get one element type at the cost of precision.
    for (std::size_t i = 0; i < count; ++i) result.values[i] = static_cast<float>(doubles[i]);
  } else {
    return std::unexpected(
        fmt::format("convert output: element type {} is not a float type", static_cast<int>(element)));
  }
  return result;
}

}  // namespace kelvanto::platform
