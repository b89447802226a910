#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kelvanto/transcriber/error.hpp"
#include "kelvanto/transcriber/provider.hpp"

struct whisper_context;

namespace kelvanto::transcriber {

// What one decode asks of the engine (already resolved from TranscribeOptions).
struct EngineDecodeParams {
  std::int32_t threads = 4;
  bool translate = false;
  bool no_context = true;
  std::optional<std::string> language;  // none: the engine's default, "en"
  bool suppress_non_speech = false;
  std::shared_ptr<const ProgressCallback> progress;
  std::shared_ptr<const std::atomic<bool>> abort;
};

// A segment as the engine reports it: text (none for a null pointer) and times in 10 ms units.
struct RawSegment {
  std::optional<std::string> text;
  std::int64_t t0 = 0;
  std::int64_t t1 = 0;
};

struct RawDecode {
  int result = 0;  // the engine's return code; segments only count when it is 0
  std::vector<RawSegment> segments;
};

// A loaded model. Each decode makes its own engine state, so one context may serve several
// decodes in turn; the resident slot's lock keeps them from overlapping.
class WhisperContext {
 public:
  virtual ~WhisperContext() = default;
  virtual std::expected<RawDecode, TranscriberError> decode(std::span<const float> samples,
                                                            const EngineDecodeParams& params) = 0;
  // The whisper.cpp context behind it; none for the scripted test engine.
  virtual whisper_context* native() { return nullptr; }
};

inline constexpr std::string_view kScriptedEngineVariable = "KELVANTO_TEST_WHISPER_ENGINE";

// A whisper.cpp context for the model file, after the file's layout has been checked (so a damaged
// file is refused instead of tripping the engine's assertions). With KELVANTO_TEST_WHISPER_ENGINE set
// to a JSON script ({"segments": [{"text", "t0", "t1"}…], "result": 0}) the scripted engine answers
// instead and the file is not read.
std::expected<std::shared_ptr<WhisperContext>, TranscriberError> open_whisper_context(
    const std::filesystem::path& model, bool flash_attention);

// Why the file cannot be a whisper model, or nothing when its layout holds together.
std::optional<std::string> whisper_model_file_problem(const std::filesystem::path& model);

}  // namespace kelvanto::transcriber
