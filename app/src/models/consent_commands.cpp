// The one-time consent to download the speech and diarization models.
#include "kelvanto/transcriber/model_catalog.hpp"
#include "model_families.hpp"

namespace kelvanto::app::models {
namespace {

using settings::Disclosure;

// Gathers what the download prompt needs from one settings snapshot and one look at the disk; it
// changes nothing, so it can be called repeatedly.
CommandReply model_download_disclosure_state(CommandContext& context) {
  auto state = context.state();
  if (!state) return std::unexpected(state.error());
  // The stored answer can be empty, and an empty answer equals neither value below, so accepted
  // and declined are then both false.
  const auto answer = (*state)->settings_store->snapshot().model_download_disclosure;
  const bool present =
      (*state)->model_dirs &&
      transcriber::locate_whisper_model(*(*state)->model_dirs, transcriber::kDefaultWhisperModel).has_value();
  // The default key has to stay in the catalogue, because the label and size in the reply are read
  // straight from its entry.
  const auto* entry = transcriber::whisper_catalog_entry(transcriber::kDefaultWhisperModel);
  // Prompting needs both no stored answer and no default model. A user who declined gets
  // should_prompt false even with no model on disk.
  return Json{{"should_prompt", !answer && !present},
              {"previously_accepted", answer == Disclosure::accepted},
              {"previously_declined", answer == Disclosure::declined},
              {"default_model_installed", present},
              {"default_model_key", transcriber::kDefaultWhisperModel},
              {"display_name", entry->label},
              {"approx_size_mb", entry->size_mb},
              {"download_host", kDownloadHost}};
}

// The answer is a template argument, so each instantiation is a plain function that fits a
// CommandSpec and the lambda needs no capture. A later answer overwrites an earlier one.
template <Disclosure answer>
CommandReply answer_model_download_disclosure(CommandContext& context) {
  auto state = context.state();
  if (!state) return std::unexpected(state.error());
  return update_settings(**state, [](settings::Settings& s) { s.model_download_disclosure = answer; });
}

}  // namespace

Added add_consent_commands(CommandTable& table) {
  for (const CommandSpec& spec :
       {CommandSpec{"model_download_disclosure_state", CommandMode::task, model_download_disclosure_state},
        CommandSpec{"accept_model_download_disclosure", CommandMode::task,
                    answer_model_download_disclosure<Disclosure::accepted>},
        CommandSpec{"decline_model_download_disclosure", CommandMode::task,
                    answer_model_download_disclosure<Disclosure::declined>}}) {
    if (auto added = table.add(spec); !added) return added;
  }
  return {};
}

}  // namespace kelvanto::app::models
