/*
 * Runs whisper.cpp's parakeet model behind the engine interface. Calls must come in order: load
 * creates the context, new_decoder_state creates a state from it, and transcribe uses both. The
 * library reports failures through a log callback, whose last error line is kept in a global under
 * a mutex and used as the text of the next failure. Tokens come back as pieces with step counts
 * and are turned into text and seconds.
 */
#include <parakeet.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>

#include "engine.hpp"
#include "kelvanto/base/unicode.hpp"
#include "kelvanto/transcriber/audio.hpp"

namespace kelvanto::asr_sidecar {
namespace {

constexpr std::string_view kWordMark = "\xE2\x96\x81";  // "▁", SentencePiece's word start
constexpr double kStepSeconds = 0.01;                   // token times count 10 ms steps

// The engine's chatter stays off our standard error; its last error line explains a failure.
std::mutex g_log_mutex;
std::string g_last_error;

// Drops all but error lines; a later error replaces an earlier one.
void keep_last_error(ggml_log_level level, const char* text, void*) {
  if (level != GGML_LOG_LEVEL_ERROR || text == nullptr) return;
  std::lock_guard lock(g_log_mutex);
  g_last_error = std::string(kelvanto::base::unicode::trim(text));
}

// Takes the stored line and clears it, so a later failure does not repeat an old reason.
std::string last_error_or(std::string fallback) {
  std::lock_guard lock(g_log_mutex);
  return g_last_error.empty() ? fallback : std::exchange(g_last_error, {});
}

int engine_threads() {
  // hardware_concurrency() may return 0 when unknown: 0 gives 1 thread, 2 gives 2, 16 gives 4.
  return static_cast<int>(std::min(4u, std::max(1u, std::thread::hardware_concurrency())));
}

std::string piece_text(const char* piece) {
  std::string text = piece ? piece : "";
  // The three-byte mark becomes one space, so "▁the" turns into " the", the white space that tells
  // the word builder where a word starts.
  if (text.starts_with(kWordMark)) text.replace(0, kWordMark.size(), " ");
  return kelvanto::base::unicode::to_valid_utf8(text);
}

class ParakeetEngine final : public Engine {
 public:
  // Installed before any model is loaded, so that loading errors are caught too.
  ParakeetEngine() { parakeet_log_set(keep_last_error, nullptr); }
  ~ParakeetEngine() override {
    // The state was made from the context, so it is freed first; either may still be null if an
    // earlier step failed.
    if (state_) parakeet_free_state(state_);
    if (ctx_) parakeet_free(ctx_);
  }

  bool models_present(const std::filesystem::path& model_dir, ModelVersion version) override {
    return bundle_complete(model_dir, version);
  }

  std::expected<void, std::string> load(const std::filesystem::path& model_dir,
                                        ModelVersion version) override {
    // Looked up again, since files may have gone after models_present() was asked.
    const auto found = weights_file(model_dir, version);
    if (!found)
      return std::unexpected("the model files are gone from " + bundle_dir(model_dir, version).string());
    const auto& file = *found;
    parakeet_context_params params = parakeet_context_default_params();
    params.use_gpu = false;
    // Loads the weights without a state; new_decoder_state() adds that as its own step.
    ctx_ = parakeet_init_from_file_with_params_no_state(file.c_str(), params);
    if (!ctx_) return std::unexpected(last_error_or("could not load the model file " + file.string()));
    return {};
  }

  std::expected<void, std::string> new_decoder_state(int) override {
    // The decoder's layer count comes with the model file.
    state_ = parakeet_init_state(ctx_);
    if (!state_) return std::unexpected(last_error_or("could not create the decoder state"));
    return {};
  }

  std::expected<EngineResult, std::string> transcribe(const std::filesystem::path& audio) override {
    // Brings the recording to mono at 16 kHz, the form the engine takes.
    auto mono = transcriber::load_audio_mono_16k(audio);
    if (!mono) return std::unexpected(mono.error().message());
    parakeet_full_params params = parakeet_full_default_params(PARAKEET_SAMPLING_GREEDY);
    params.n_threads = engine_threads();
    const int code = parakeet_full_with_state(ctx_, state_, params, mono->samples.data(),
                                              static_cast<int>(mono->samples.size()));
    if (code != 0)
      return std::unexpected(last_error_or("the engine failed with code " + std::to_string(code)));

    EngineResult result;
    std::vector<TokenTiming> tokens;
    float p_sum = 0;
    const int segments = parakeet_full_n_segments_from_state(state_);
    for (int s = 0; s < segments; ++s) {
      result.text += base::unicode::to_valid_utf8(parakeet_full_get_segment_text_from_state(state_, s));
      const int count = parakeet_full_n_tokens_from_state(state_, s);
      for (int t = 0; t < count; ++t) {
        const parakeet_token_data data = parakeet_full_get_token_data_from_state(state_, s, t);
        // A start of 125 steps becomes 1.25 s.
        tokens.push_back({piece_text(parakeet_token_to_str(ctx_, data.id)),
                          static_cast<double>(data.t0) * kStepSeconds,
                          static_cast<double>(data.t1) * kStepSeconds, data.p});
        p_sum += data.p;
      }
    }
    // The plain mean of the token probabilities: 0.9 and 0.7 give 0.8. No tokens gives 0 instead
    // of a division by zero.
    result.confidence = tokens.empty() ? 0.0f : p_sum / static_cast<float>(tokens.size());
    // Set even when the list is empty, so silence shows as no tokens rather than as missing
    // timings.
    result.tokens = std::move(tokens);
    return result;
  }

 private:
  // Both pointers are owned here and stay null until load() and new_decoder_state() fill them.
  parakeet_context* ctx_ = nullptr;
  parakeet_state* state_ = nullptr;
};

}  // namespace

std::unique_ptr<Engine> make_parakeet_engine() {
  return std::make_unique<ParakeetEngine>();
}

}  // namespace kelvanto::asr_sidecar
