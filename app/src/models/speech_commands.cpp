// The speech models: download, the list of present files and the engine's status.
#include "kelvanto/base/log.hpp"
#include "kelvanto/transcriber/model_catalog.hpp"
#include "kelvanto/transcriber/model_download.hpp"
#include "kelvanto/transcriber/parakeet_provider.hpp"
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

// With no model directories the answer is an empty array, not an error, so both commands that use
// it still succeed.
Json installed_json(const AppState& state) {
  Json list = Json::array();
  if (state.model_dirs) {
    for (const auto& location : transcriber::installed_whisper_models(*state.model_dirs))
      list.push_back(location_json(location));
  }
  return list;
}

// The final path a key downloads to, for the registry of downloads in flight.
std::optional<std::filesystem::path> final_path_of(const AppState& state, const std::string& key) {
  // The whisper catalogue is asked first. download_default_model looks a key up in the same order,
  // which keeps the claimed path and the fetched file on the same entry.
  if (const auto* entry = transcriber::whisper_catalog_entry(key))
    return state.model_dirs->user_models_dir / entry->file;
  if (const auto* entry = transcriber::fast_english_catalog_entry(key))
    return fast_english_folder(state, *entry) / entry->file;
  // A key in neither catalogue has no path; the command turns this into its "unknown model key"
  // error.
  return std::nullopt;
}

// Downloads the model named by the key, or the default one, and answers its location. Consent, key
// and claim are settled in that order before the cancel flag is cleared, so a refused call leaves
// a running download's flag untouched.
CommandReply download_default_model(CommandContext& context) {
  auto state = context.state();
  if (!state) return std::unexpected(state.error());
  if ((*state)->settings_store->snapshot().model_download_disclosure != settings::Disclosure::accepted)
    return std::unexpected(std::string(kConsentBlocked));
  auto given = context.args().optional_string("key");
  if (!given) return std::unexpected(given.error());
  // A missing key and an empty one both mean the default model.
  const std::string key =
      *given && !(*given)->empty() ? **given : std::string(transcriber::kDefaultWhisperModel);
  // Besides giving the path to claim, this proves that the key is in one of the two catalogues.
  // The fast-English lookup in the job relies on that when it uses its entry without a test.
  const auto final_path = final_path_of(**state, key);
  if (!final_path) return std::unexpected(fmt::format("unknown model key: {}", key));
  auto claims = claim_all({*final_path});
  if (!claims) return std::unexpected(claims.error());
  (*state)->model_download_cancel->store(false);
  return run_job("download", [&]() -> CommandReply {
    // A server that gives no length yields a null total_bytes, so a listener must be ready to show
    // bytes without a percentage.
    const auto progress = [&](std::uint64_t done, std::optional<std::uint64_t> total) {
      (void)context.app().emit(
          "model:download_progress",
          Json{{"key", key}, {"downloaded_bytes", done}, {"total_bytes", total ? Json(*total) : Json()}});
    };
    // The choice of entry picks the overload of download_speech_model, and with it the folder,
    // address and digest.
    const auto* whisper = transcriber::whisper_catalog_entry(key);
    auto location =
        whisper ? download_speech_model(**state, *whisper, progress)
                : download_speech_model(**state, *transcriber::fast_english_catalog_entry(key), progress);
    if (!location) return std::unexpected(location.error());
    return location_json(*location);
  });
}

CommandReply list_models(CommandContext& context) {
  auto state = context.state();
  if (!state) return std::unexpected(state.error());
  return installed_json(**state);
}

// Answers whether the default model can be located, next to the full list. The two come from
// separate lookups, so neither is derived from the other.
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

namespace {

// One speech file as the download needs it, whichever catalogue it comes from.
struct SpeechFile {
  std::string key;
  std::string label;
  std::string file;
  std::string url;
  // Empty when no digest is pinned for the file; fetch_speech_file then refuses to download it.
  std::optional<std::string> sha256;
  // Where the file ends up: the user models folder for whisper entries, the bundle's own folder
  // for fast-English ones.
  std::filesystem::path folder;
};

// Both overloads of download_speech_model end here, so the digest rule, logging and error texts
// are the same for each catalogue. The file description is taken by value because its strings are
// moved out along the way.
std::expected<transcriber::ModelLocation, std::string> fetch_speech_file(
    const AppState& state, SpeechFile wanted, const transcriber::DownloadProgress& progress) {
  constexpr std::string_view kTarget = "kelvanto_transcriber::model";
  // The address and digest are moved into the source here, so from this point they must be read
  // from source, not from wanted. The key, file name, label and folder stay usable.
  const auto source = platform::with_test_model_source(
      {wanted.key, wanted.file, std::move(wanted.url), std::move(wanted.sha256)});
  // This comes before the agent is created, so a model without a digest causes no network traffic.
  if (!source.sha256)
    return std::unexpected(
        transcriber::TranscriberError::download(
            fmt::format("model {} has no pinned sha256 yet; refusing to download until hash is verified",
                        wanted.key))
            .message());
  base::log::info(kTarget, "downloading model {} from {}", wanted.key, source.url);
  const auto agent = transcriber::download_agent();
  if (!agent) return std::unexpected(agent.error().message());
  // The digest is handed over with the address, and the shared cancel flag is the one the command
  // cleared. On success the result is the size in bytes, which goes into the log and the location.
  const auto size = transcriber::download_model(wanted.folder, *agent, source.url, source.file_name,
                                                *source.sha256, state.model_download_cancel, progress);
  if (!size) return std::unexpected(size.error().message());
  const auto path = wanted.folder / wanted.file;
  base::log::info(kTarget, "downloaded model {} ({} bytes) -> {}", wanted.key, *size, path.string());
  // The key and label are moved only now, after the last log line that needs the key.
  return transcriber::ModelLocation{std::move(wanted.key), std::move(wanted.label), path, *size,
                                    transcriber::ModelSource::user_data};
}

}  // namespace

// Turns a whisper entry into the common file description. The entry's text is copied into owned
// strings, so nothing in the description points back at the catalogue.
std::expected<transcriber::ModelLocation, std::string> download_speech_model(
    const AppState& state, const transcriber::WhisperModelEntry& entry,
    const transcriber::DownloadProgress& progress) {
  // Address and digest are both derived from this one default source, so they belong to the same
  // file.
  const transcriber::WhisperModelSource published;
  return fetch_speech_file(
      state,
      {std::string(entry.id), std::string(entry.label), std::string(entry.file),
       transcriber::whisper_download_url(published, entry),
       transcriber::whisper_expected_digest(published, entry), state.model_dirs->user_models_dir},
      progress);
}

// The fast-English counterpart: the same route, but with its own source type and a folder that
// depends on the entry.
std::expected<transcriber::ModelLocation, std::string> download_speech_model(
    const AppState& state, const transcriber::FastEnglishModelEntry& entry,
    const transcriber::DownloadProgress& progress) {
  const transcriber::FastEnglishModelSource published;
  return fetch_speech_file(
      state,
      {std::string(entry.id), std::string(entry.label), std::string(entry.file),
       transcriber::fast_english_download_url(published, entry),
       transcriber::fast_english_expected_digest(published, entry), fast_english_folder(state, entry)},
      progress);
}

// Takes the parent of the parakeet folder and appends the entry's bundle, so bundles lie side by
// side: a parakeet folder of data/models/p and a bundle q give data/models/q. The claim and the
// download both call this, which keeps their paths equal.
std::filesystem::path fast_english_folder(const AppState& state,
                                          const transcriber::FastEnglishModelEntry& entry) {
  return transcriber::parakeet_models_dir(state.app_data_dir).parent_path() / entry.bundle;
}

// The download is registered as blocking because it holds its caller until the file is complete;
// the two queries run as task. The first spec the table refuses ends the loop with its error.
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
