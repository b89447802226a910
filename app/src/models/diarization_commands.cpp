// The two diarization models: status, the switch, and their download.
#include "diarize_download.hpp"
#include "kelvanto/diarize/model_files.hpp"
#include "model_families.hpp"

namespace kelvanto::app::models {
namespace {

// The enabled switch and the presence of the files are reported separately, so a reply can say
// enabled while models are still missing.
CommandReply diarization_status(CommandContext& context) {
  auto state = context.state();
  if (!state) return std::unexpected(state.error());
  // One scan feeds both models_present and missing_models, so the two cannot contradict each other
  // within a reply.
  const auto missing = diarize::missing_diarize_models(*(*state)->diarize_models_dir);
  Json rows = Json::array();
  for (const auto& spec : missing)
    rows.push_back(Json{{"key", spec.id}, {"display_name", spec.label}, {"approx_size_mb", spec.size_mb}});
  return Json{{"enabled", (*state)->settings_store->snapshot().diarization_enabled},
              {"engine_available", true},
              {"models_present", missing.empty()},
              {"missing_models", std::move(rows)}};
}

// Stores the switch as given without looking for the model files. The argument is read before the
// state, so a bad argument is the error reported when both would fail.
CommandReply set_diarization_enabled(CommandContext& context) {
  auto enabled = context.args().required_bool("enabled");
  if (!enabled) return std::unexpected(enabled.error());
  auto state = context.state();
  if (!state) return std::unexpected(state.error());
  return update_settings(**state, [&](settings::Settings& s) { s.diarization_enabled = *enabled; });
}

// Consent is checked first, then the paths are claimed, then the cancel flag is cleared and the
// walk runs. Progress events carry the current row's own bytes, not the walk's running total, and
// total_bytes is null when the length is unknown.
CommandReply download_diarization_models(CommandContext& context) {
  auto state = context.state();
  if (!state) return std::unexpected(state.error());
  if ((*state)->settings_store->snapshot().model_download_disclosure != settings::Disclosure::accepted)
    return std::unexpected(std::string(kConsentBlocked));
  // The claims stay in this local until the command returns, so they cover the whole job. Clearing
  // the cancel flag comes after them, so a call refused here leaves the flag of the running
  // download alone.
  auto claims = claim_all(diarize_final_paths(**state));
  if (!claims) return std::unexpected(claims.error());
  (*state)->diarize_download_cancel->store(false);
  return run_job("diarization download", [&]() -> CommandReply {
    auto done = download_missing_diarize_models(
        **state, [&](const diarize::DiarizeModelSpec& spec, std::uint64_t, std::uint64_t bytes,
                     std::optional<std::uint64_t> total) {
          (void)context.app().emit("diarize:download_progress",
                                   Json{{"key", spec.id},
                                        {"downloaded_bytes", bytes},
                                        {"total_bytes", total ? Json(*total) : Json()}});
        });
    if (!done) return std::unexpected(done.error());
    return Json(nullptr);
  });
}

}  // namespace

// Lists the rows already on disk too, so the claims do not depend on which files are missing at
// that moment.
std::vector<std::filesystem::path> diarize_final_paths(const AppState& state) {
  std::vector<std::filesystem::path> paths;
  for (const auto& spec : diarize::diarize_model_catalog())
    paths.push_back(*state.diarize_models_dir / spec.file_name);
  return paths;
}

std::expected<void, std::string> download_missing_diarize_models(const AppState& state,
                                                                 const DiarizeRowProgress& progress) {
  std::uint64_t finished = 0;  // bytes of the rows done earlier in this walk
  for (const auto& spec : diarize::diarize_model_catalog()) {
    // Skipping resolved rows lets a new call after a failure carry on with the rows still missing.
    if (diarize::resolve_model_path(*state.diarize_models_dir, spec)) continue;
    std::uint64_t last = 0;
    const auto done =
        diarize::download_diarize_model(*state.diarize_models_dir, spec, *state.diarize_download_cancel,
                                        [&](std::uint64_t bytes, std::optional<std::uint64_t> total) {
                                          // Each report replaces the previous one, since bytes is
                                          // a running count for the row. If an earlier row ended
                                          // at 6,000,000 and this one stands at 10,000,000, the
                                          // walk's total passed on is 16,000,000.
                                          last = bytes;
                                          progress(spec, finished + bytes, bytes, total);
                                        });
    if (!done) return std::unexpected(done.error().message());
    // Rows that were skipped add nothing, so the walk's total counts just the bytes of rows
    // fetched in this call.
    finished += last;
  }
  return {};
}

Added add_diarization_commands(CommandTable& table) {
  for (const CommandSpec& spec :
       {CommandSpec{"diarization_status", CommandMode::task, diarization_status},
        CommandSpec{"set_diarization_enabled", CommandMode::task, set_diarization_enabled},
        CommandSpec{"download_diarization_models", CommandMode::blocking, download_diarization_models}}) {
    if (auto added = table.add(spec); !added) return added;
  }
  return {};
}

}  // namespace kelvanto::app::models
