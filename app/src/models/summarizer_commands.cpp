// The summarizer model: status, the offer's answer, the switch, and its download.
#include "kelvanto/summarize/model_catalog.hpp"
#include "kelvanto/summarize/model_download.hpp"
#include "kelvanto/summarize/resident.hpp"
#include "model_families.hpp"

namespace kelvanto::app::models {
namespace {

using settings::Disclosure;

// Settings come from one snapshot, so the enabled switch and the disclosure answer belong to the
// same moment. The download prompt needs an engine, no model on disk and an answer other than
// declined: with the engine there, no model and the answer accepted, should_prompt_download is
// still true, so an accepted offer whose download never finished is shown again.
CommandReply summarizer_status(CommandContext& context) {
  auto state = context.state();
  if (!state) return std::unexpected(state.error());
  const auto copy = (*state)->settings_store->snapshot();
  const bool present = summarize::resolve_summarizer_model_path(*(*state)->summarize_models_dir).has_value();
  const bool engine = summarize::locate_summarizer_sidecar().has_value();
  const auto& entry = summarize::select_summarizer_model();
  return Json{{"enabled", copy.summarization_enabled},
              {"engine_available", engine},
              {"cpu_supported", true},
              {"model_present", present},
              {"model_key", entry.id},
              {"display_name", entry.label},
              {"approx_size_mb", entry.approx_size_mb},
              {"download_host", kDownloadHost},
              {"should_prompt_download",
               engine && !present && copy.summarizer_download_disclosure != Disclosure::declined}};
}

// The stored answer steers two other commands: declined silences the prompt in summarizer_status,
// and download_summarizer_model runs only on accepted.
CommandReply set_summarizer_disclosure(CommandContext& context) {
  auto accepted = context.args().required_bool("accepted");
  if (!accepted) return std::unexpected(accepted.error());
  auto state = context.state();
  if (!state) return std::unexpected(state.error());
  return update_settings(**state, [&](settings::Settings& s) {
    s.summarizer_download_disclosure = *accepted ? Disclosure::accepted : Disclosure::declined;
  });
}

CommandReply set_summarization_enabled(CommandContext& context) {
  auto enabled = context.args().required_bool("enabled");
  if (!enabled) return std::unexpected(enabled.error());
  auto state = context.state();
  if (!state) return std::unexpected(state.error());
  return update_settings(**state, [&](settings::Settings& s) { s.summarization_enabled = *enabled; });
}

CommandReply download_summarizer_model(CommandContext& context) {
  auto state = context.state();
  if (!state) return std::unexpected(state.error());
  // Anything but accepted blocks the download, not just declined, so a question that was never
  // answered counts as no consent.
  if ((*state)->settings_store->snapshot().summarizer_download_disclosure != Disclosure::accepted)
    return std::unexpected(std::string(kConsentBlocked));
  const auto& entry = summarize::select_summarizer_model();
  const auto& folder = *(*state)->summarize_models_dir;
  // The claim comes before the cancel flag is cleared: a call refused here leaves the shared flag
  // alone and cannot wipe out a cancel meant for a download already running. The claims stay in
  // this local until the job's reply is returned.
  auto claims = claim_all({folder / entry.file_name});
  if (!claims) return std::unexpected(claims.error());
  (*state)->summarize_download_cancel->store(false);
  // The job body borrows entry, folder and context by reference, so it has to finish before this
  // function returns.
  return run_job("summariser download", [&]() -> CommandReply {
    // Progress goes out as events while the file is fetched. An unknown total is sent as null and
    // not as 0, and the result of emit is dropped so that a failed event does not end the
    // download.
    const auto done = summarize::download_summarizer_model_file(
        folder, entry, *(*state)->summarize_download_cancel,
        [&](std::uint64_t bytes, std::optional<std::uint64_t> total) {
          (void)context.app().emit("summarize:download_progress",
                                   Json{{"key", entry.id},
                                        {"downloaded_bytes", bytes},
                                        {"total_bytes", total ? Json(*total) : Json()}});
        });
    if (!done) return std::unexpected(done.error().message());
    return Json(nullptr);
  });
}

}  // namespace

Added add_summarizer_commands(CommandTable& table) {
  // Registration stops at the first spec the table refuses and hands back that error. The download
  // is the one command here in blocking mode, since it holds its thread for the whole transfer.
  for (const CommandSpec& spec :
       {CommandSpec{"summarizer_status", CommandMode::task, summarizer_status},
        CommandSpec{"set_summarizer_disclosure", CommandMode::task, set_summarizer_disclosure},
        CommandSpec{"set_summarization_enabled", CommandMode::task, set_summarization_enabled},
        CommandSpec{"download_summarizer_model", CommandMode::blocking, download_summarizer_model}}) {
    if (auto added = table.add(spec); !added) return added;
  }
  return {};
}

}  // namespace kelvanto::app::models
