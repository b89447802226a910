/*
 * Loads a Whisper model and decodes float samples into raw segments with times and a result code.
 * open_whisper_context picks the implementation: a scripted one when its environment variable is
 * set, otherwise one backed by whisper.cpp, once the model file has passed its check. The context
 * holds the loaded model, while each real decode creates and frees its own working state. Errors
 * from whisper.cpp and its exceptions become error values.
 */
#include "kelvanto/transcriber/whisper_engine.hpp"

#include <whisper.h>

#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "kelvanto/base/log.hpp"
#include "kelvanto/base/unicode.hpp"

namespace kelvanto::transcriber {
namespace {

constexpr std::string_view kEngineTarget = "kelvanto_transcriber::engine";
constexpr std::string_view kModelTarget = "kelvanto_transcriber::model";
constexpr const char* kContextFailed = "Failed to create a new whisper context.";

// The engine's chatter (model dimensions, timings) goes to our log at trace level.
void route_engine_log() {
  // The log callback is global to the process, so it is set once however many contexts are opened.
  static std::once_flag once;
  std::call_once(once, [] {
    whisper_log_set(
        [](ggml_log_level, const char* text, void*) {
          if (!text) return;
          const auto line = base::unicode::trim(text);
          // Messages often carry just a line break, which trimming leaves empty; those are
          // dropped.
          if (!line.empty()) base::log::trace(kEngineTarget, "{}", line);
        },
        nullptr);
  });
}

// Takes ownership of the context and frees it on destruction. Copying is off, as a second owner
// would free it again.
class WhisperCppContext final : public WhisperContext {
 public:
  explicit WhisperCppContext(whisper_context* ctx) : ctx_(ctx) {}
  ~WhisperCppContext() override { whisper_free(ctx_); }
  WhisperCppContext(const WhisperCppContext&) = delete;
  WhisperCppContext& operator=(const WhisperCppContext&) = delete;

  whisper_context* native() override { return ctx_; }

  std::expected<RawDecode, TranscriberError> decode(std::span<const float> samples,
                                                    const EngineDecodeParams& p) override {
    // A fresh state per call keeps one decode's segments and text context out of the next. It must
    // be freed on each path below.
    whisper_state* state = whisper_init_state(ctx_);
    if (!state) return std::unexpected(TranscriberError::whisper(kContextFailed));
    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.n_threads = p.threads;
    params.translate = p.translate;
    params.no_context = p.no_context;
    params.print_special = false;
    params.print_progress = false;
    params.print_realtime = false;
    params.print_timestamps = false;
    // The engine keeps a bare pointer to the string. That holds because p outlives the synchronous
    // call; without a language the engine's default stays.
    if (p.language) params.language = p.language->c_str();
    params.suppress_nst = p.suppress_non_speech;
    if (p.progress) {
      params.progress_callback = [](whisper_context*, whisper_state*, int percent, void* user) {
        (*static_cast<const ProgressCallback*>(user))(percent);
      };
      // The callback gets a pointer to the caller's object, not a copy, so p must keep it alive
      // until the decode returns. The cast just fits the engine's void pointer, and the object is
      // called as const.
      params.progress_callback_user_data = const_cast<ProgressCallback*>(p.progress.get());
    }
    if (p.abort) {
      // The engine asks between its compute steps, so a set flag ends the decode within one step.
      params.abort_callback = [](void* user) {
        return static_cast<const std::atomic<bool>*>(user)->load(std::memory_order_relaxed);
      };
      params.abort_callback_user_data = const_cast<std::atomic<bool>*>(p.abort.get());
    }
    RawDecode out;
    try {
      out.result =
          whisper_full_with_state(ctx_, state, params, samples.data(), static_cast<int>(samples.size()));
      // A nonzero result is not an error here: it goes back in the RawDecode with no segments, for
      // the caller to judge.
      if (out.result == 0) {
        const int n = whisper_full_n_segments_from_state(state);
        out.segments.reserve(static_cast<std::size_t>(std::max(n, 0)));
        for (int i = 0; i < n; ++i) {
          const char* text = whisper_full_get_segment_text_from_state(state, i);
          // Text is copied because the engine's string belongs to the state freed below. A null
          // text stays distinct from an empty one.
          out.segments.push_back(RawSegment{text ? std::optional<std::string>(text) : std::nullopt,
                                            whisper_full_get_segment_t0_from_state(state, i),
                                            whisper_full_get_segment_t1_from_state(state, i)});
        }
      }
    } catch (const std::exception& e) {
      whisper_free_state(state);
      return std::unexpected(TranscriberError::whisper(e.what()));
    }
    whisper_free_state(state);
    return out;
  }

 private:
  whisper_context* ctx_;
};

// Known segments and result code from a JSON script, for tests that need fixed text.
class ScriptedContext final : public WhisperContext {
 public:
  explicit ScriptedContext(RawDecode script) : script_(std::move(script)) {}
  std::expected<RawDecode, TranscriberError> decode(std::span<const float>,
                                                    const EngineDecodeParams&) override {
    return script_;
  }

 private:
  RawDecode script_;
};

// Missing fields take defaults: {"segments":[{"text":"hi","t1":50}]} gives result 0 and one
// segment from 0 to 50. Parsing reports bad JSON through is_discarded instead of throwing.
std::expected<RawDecode, TranscriberError> parse_script(const char* text) {
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object())
    return std::unexpected(TranscriberError::whisper("unreadable KELVANTO_TEST_WHISPER_ENGINE script"));
  RawDecode script;
  script.result = json.value("result", 0);
  for (const auto& s : json.value("segments", nlohmann::json::array())) {
    RawSegment segment;
    if (s.contains("text") && s["text"].is_string()) segment.text = s["text"].get<std::string>();
    segment.t0 = s.value("t0", std::int64_t{0});
    segment.t1 = s.value("t1", std::int64_t{0});
    script.segments.push_back(std::move(segment));
  }
  return script;
}

}  // namespace

std::expected<std::shared_ptr<WhisperContext>, TranscriberError> open_whisper_context(
    const std::filesystem::path& model, bool flash_attention) {
  // With a script set, the model path is not looked at, so tests need no model file.
  if (const char* script = std::getenv(kScriptedEngineVariable.data())) {
    auto parsed = parse_script(script);
    if (!parsed) return std::unexpected(parsed.error());
    return std::make_shared<ScriptedContext>(std::move(*parsed));
  }
  if (auto problem = whisper_model_file_problem(model)) {
    // The precise reason goes to the debug log; the caller gets the same general message as for a
    // failed load.
    base::log::debug(kModelTarget, "refusing model file {}: {}", model.string(), *problem);
    return std::unexpected(TranscriberError::whisper(kContextFailed));
  }
  // Set up before loading, so that the engine's messages about the model also reach the log.
  route_engine_log();
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = true;
  params.flash_attn = flash_attention;
  params.gpu_device = 0;
  params.dtw_token_timestamps = false;
  whisper_context* ctx = nullptr;
  try {
    // Loads without a built-in state, since decode makes its own and a second one would just take
    // memory.
    ctx = whisper_init_from_file_with_params_no_state(model.c_str(), params);
  } catch (const std::exception& e) {
    // ctx is still null after an exception, so the check below handles it like an ordinary failed
    // load.
    base::log::debug(kModelTarget, "whisper.cpp could not load {}: {}", model.string(), e.what());
  }
  if (!ctx) return std::unexpected(TranscriberError::whisper(kContextFailed));
  return std::make_shared<WhisperCppContext>(ctx);
}

}  // namespace kelvanto::transcriber
