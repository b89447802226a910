/*
 * Warms the speech engine by running its companion program once with a warm request, so that the
 * first transcription need not bear the cost. This happens only when Parakeet is the selected
 * provider, the machine does not count as low on memory and a model version is found. The outcome
 * goes to the log alone, and the work can run on a background thread.
 */
#include "kelvanto/app/transcription/asr_prewarm.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "kelvanto/app/app_state.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/base/thread_name.hpp"
#include "kelvanto/platform/memory_info.hpp"
#include "kelvanto/transcriber/asr_client.hpp"
#include "kelvanto/transcriber/parakeet_provider.hpp"

namespace kelvanto::app {
namespace {

constexpr std::string_view kTarget = "kelvanto_lib::commands";
constexpr std::uint64_t kLowMemoryBytes = 8ull << 30;

bool low_memory_machine(std::uint64_t bytes) {
  // The limit is inclusive: 8589934592 bytes counts as low, one byte more does not. A reading of
  // zero is not low either, so the warm-up then goes ahead.
  return bytes >= 1 && bytes <= kLowMemoryBytes;
}

std::expected<transcriber::AsrResponse, transcriber::TranscriberError> warm(
    const std::filesystem::path& models_dir, const std::string& version) {
  const auto program = transcriber::find_asr_sidecar();
  if (!program)
    return std::unexpected(transcriber::TranscriberError::whisper("asr sidecar not resolvable for prewarm"));
  auto out = transcriber::asr_output_path();
  if (!out) return std::unexpected(out.error());
  transcriber::AsrRequest request;
  request.model_dir = models_dir.string();
  request.out_path = out->string();
  request.version = version;
  request.warm = true;
  auto response = transcriber::run_asr_sidecar(*program, request, transcriber::kAsrWarmTimeout);
  // The output file is removed whether the run worked or not, and a failed removal must not hide
  // the response.
  std::error_code ignored;
  std::filesystem::remove(*out, ignored);
  return response;
}

}  // namespace

void prewarm_asr(AppState& state) {
  // Callers may start a prewarm whichever provider is selected, as this line quietly ends it for
  // all but Parakeet.
  if (state.settings_store->snapshot().transcription.selected != transcriber::kParakeetId) return;
  if (low_memory_machine(platform::total_memory_bytes())) {
    base::log::info(kTarget, "preload: skipping ASR prewarm on low-RAM machine (ADR-0021)");
    return;
  }
  const auto models_dir = transcriber::parakeet_models_dir(state.app_data_dir);
  const auto version = transcriber::parakeet_models_version(models_dir);
  if (!version) {
    base::log::info(kTarget, "preload: ASR model not downloaded; skipping ASR prewarm");
    return;
  }
  const auto response = warm(models_dir, *version);
  if (!response) {
    base::log::warn(kTarget,
                    "preload: ASR prewarm failed ({}); first transcription may pay the cold ANE compile",
                    response.error().message());
    return;
  }
  base::log::info(kTarget, "preload: ASR engine warm (compiled/loaded in {} ms)", response->load_ms);
}

void start_asr_prewarm(const shell::AppHandle& app, std::string thread_name) {
  try {
    // Nothing joins this thread, so it owns copies of the app handle and the name, and looks the
    // state up itself once it is running.
    std::thread([app, name = std::move(thread_name)] {
      base::set_current_thread_name(name);
      if (const auto state = app.try_state<AppState>()) prewarm_asr(*state);
    }).detach();
  } catch (const std::system_error&) {
    // The first transcription then loads the models itself.
  }
}

}  // namespace kelvanto::app
