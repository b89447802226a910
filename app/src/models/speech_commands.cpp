// The speech models: download, the list of present files and the engine's status.
#include "kelvanto/base/log.hpp"
#include "kelvanto/transcriber/model_catalog.hpp"
#include "kelvanto/transcriber/model_download.hpp"
#include "model_families.hpp"
#include "speech_download.hpp"

namespace kelvanto::app::models {
namespace {

Json location_json(const transcriber::ModelLocation& location) {
  return Json{{"key", location.key},
              {"display_name", location.display_name},
              {"path", location.path.string()},
              {"size_bytes", location.size_bytes},
              {"source", transcriber::model_source_name(location.source)}};
}

Json installed_json(const AppState& state) {
  Json list = Json::array();
  if (state.model_dirs) {
    for (const auto& location : transcriber::installed_whisper_models(*state.model_dirs))
      list.push_back(location_json(location));
  }
  return list;
}

CommandReply download_default_model(CommandContext& context) {
  auto state = context.state();
  if (!state) return std::unexpected(state.error());
  if ((*state)->settings_store->snapshot().model_download_disclosure != settings::Disclosure::accepted)
    return std::unexpected(std::string(kConsentBlocked));
  auto given = context.args().optional_string("key");
  if (!given) return std::unexpected(given.error());
  const std::string key =
      *given && !(*given)->empty() ? **given : std::string(transcriber::kDefaultWhisperModel);
  const auto* entry = transcriber::whisper_catalog_entry(key);
  if (!entry) return std::unexpected(fmt::format("unknown model key: {}", key));
  const auto folder = (*state)->model_dirs->user_models_dir;
  auto claims = claim_all({folder / entry->file});
  if (!claims) return std::unexpected(claims.error());
  (*state)->model_download_cancel->store(false);
  return run_job("download", [&]() -> CommandReply {
    auto location =
        download_speech_model(**state, *entry, [&](std::uint64_t done, std::optional<std::uint64_t> total) {
          (void)context.app().emit(
              "model:download_progress",
              Json{{"key", key}, {"downloaded_bytes", done}, {"total_bytes", total ? Json(*total) : Json()}});
        });
    if (!location) return std::unexpected(location.error());
    return location_json(*location);
  });
}

CommandReply list_models(CommandContext& context) {
  auto state = context.state();
  if (!state) return std::unexpected(state.error());
  return installed_json(**state);
}

CommandReply transcriber_status(CommandContext& context) {
  auto state = context.state();
  if (!state) return std::unexpected(state.error());
  const bool installed =
      (*state)->model_dirs &&
      transcriber::locate_whisper_model(*(*state)->model_dirs, transcriber::kDefaultWhisperModel).has_value();
  return Json{{"default_model_key", transcriber::kDefaultWhisperModel},
              {"default_model_installed", installed},
              {"installed", installed_json(**state)}};
}

}  // namespace

std::expected<transcriber::ModelLocation, std::string> download_speech_model(
    const AppState& state, const transcriber::WhisperModelEntry& entry,
    const transcriber::DownloadProgress& progress) {
  constexpr std::string_view kTarget = "kelvanto_transcriber::model";
  const transcriber::WhisperModelSource published;
  auto digest = transcriber::whisper_expected_digest(published, entry);
  const auto source = platform::with_test_model_source({std::string(entry.id), std::string(entry.file),
                                                        transcriber::whisper_download_url(published, entry),
                                                        std::move(digest)});
  if (!source.sha256)
    return std::unexpected(
        transcriber::TranscriberError::download(
            fmt::format("model {} has no pinned sha256 yet; refusing to download until hash is verified",
                        entry.id))
            .message());
  base::log::info(kTarget, "downloading model {} from {}", entry.id, source.url);
  const auto agent = transcriber::download_agent();
  if (!agent) return std::unexpected(agent.error().message());
  const auto folder = state.model_dirs->user_models_dir;
  const auto size = transcriber::download_model(folder, *agent, source.url, source.file_name, *source.sha256,
                                                state.model_download_cancel, progress);
  if (!size) return std::unexpected(size.error().message());
  const auto path = folder / entry.file;
  base::log::info(kTarget, "downloaded model {} ({} bytes) -> {}", entry.id, *size, path.string());
  return transcriber::ModelLocation{std::string(entry.id), std::string(entry.label), path, *size,
                                    transcriber::ModelSource::user_data};
}

Added add_speech_commands(CommandTable& table) {
  for (const CommandSpec& spec :
       {CommandSpec{"download_default_model", CommandMode::blocking, download_default_model},
        CommandSpec{"list_models", CommandMode::task, list_models},
        CommandSpec{"transcriber_status", CommandMode::task, transcriber_status}}) {
    if (auto added = table.add(spec); !added) return added;
  }
  return {};
}

}  // namespace kelvanto::app::models
