#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace kelvanto::platform {

// One input or output of a model as the file declares it.
struct OnnxTensorInfo {
  std::string name;
  bool is_float = false;               // 32-bit float elements
  bool is_tensor = false;              // false for sequences and maps
  std::vector<std::int64_t> dims;      // -1 for a dimension the file leaves free
  std::vector<std::string> dim_names;  // the free dimensions' names, "" where none is given
};

// A tensor read back as 32-bit floats, row-major.
struct OnnxTensor {
  std::vector<std::int64_t> shape;
  std::vector<float> values;
};

struct OnnxSessionOptions {
  bool optimize = true;      // all graph optimisations, else none
  int intra_op_threads = 1;  // parallelism comes from our own pools
  // Free dimensions fixed before the graph is optimised, by name.
  std::vector<std::pair<std::string, std::int64_t>> fixed_dimensions;
};

// A model loaded into the process's one ONNX Runtime (the copy beside the program, which the
// speaker-embedding library uses too).
class OnnxSession {
 public:
  // Loads and prepares the model; the error carries the runtime's message.
  static std::expected<OnnxSession, std::string> open(const std::filesystem::path& model,
                                                      const OnnxSessionOptions& options = {});

  OnnxSession(OnnxSession&&) noexcept;
  OnnxSession& operator=(OnnxSession&&) noexcept;
  ~OnnxSession();

  const std::vector<OnnxTensorInfo>& inputs() const;
  const std::vector<OnnxTensorInfo>& outputs() const;

  // A value of the model's custom metadata; none when the key is absent.
  std::optional<std::string> metadata(const std::string& key) const;

  // Feeds `values` of `shape` as the first input and returns the first output as floats.
  // Safe to call from several threads at once. Errors name the step: "build input: …",
  // "run model: …", "convert output: …".
  std::expected<OnnxTensor, std::string> run(std::span<const float> values,
                                             std::span<const std::int64_t> shape) const;

 private:
  struct State;
  explicit OnnxSession(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The folder the runtime libraries are loaded from: the running program's own folder.
std::filesystem::path runtime_library_dir();

// Loads the runtime once per process; the error says which library could not be loaded and why.
std::expected<void, std::string> load_onnx_runtime();

}  // namespace kelvanto::platform
