// The first-run setup: which components are on disk, and all missing ones fetched at once.
#include <thread>

#include "diarize_download.hpp"
#include "kelvanto/app/models/setup_progress.hpp"
#include "kelvanto/summarize/model_catalog.hpp"
#include "kelvanto/summarize/model_download.hpp"
#include "kelvanto/summarize/resident.hpp"
#include "kelvanto/transcriber/model_catalog.hpp"
#include "model_families.hpp"
#include "speech_download.hpp"

namespace kelvanto::app::models {
namespace {

using ByteReport = std::function<void(std::uint64_t)>;

// Builds the component list afresh from the disk on each call. The keys set here are what
// component_paths and fetch_component branch on, so a new component needs a branch in both.
std::vector<SetupComponent> setup_components(const AppState& state) {
  std::vector<SetupComponent> rows;
  rows.push_back({"transcription", "Transcription — turn speech into text", 548,
                  state.model_dirs && transcriber::locate_whisper_model(*state.model_dirs,
                                                                        transcriber::kDefaultWhisperModel)});
  rows.push_back({"speakers", "Speaker recognition — know who's speaking", 33,
                  diarize::missing_diarize_models(*state.diarize_models_dir).empty()});
  // Without the sidecar the summaries row is left out rather than marked missing, so setup can be
  // ready with just the first two components and does not fetch a summarizer model.
  if (summarize::locate_summarizer_sidecar()) {
    rows.push_back({"summaries", "Summaries & Ask — titles, action items & on-device chat",
                    summarize::select_summarizer_model().approx_size_mb,
                    summarize::resolve_summarizer_model_path(*state.summarize_models_dir).has_value()});
  }
  return rows;
}

// Gives the final files a component writes, for claiming. A key that is neither of the first two
// is taken as the summarizer, so the last line also catches unknown keys.
std::vector<std::filesystem::path> component_paths(const AppState& state, const std::string& key) {
  if (key == "transcription") {
    const auto* entry = transcriber::whisper_catalog_entry(transcriber::kDefaultWhisperModel);
    return {state.model_dirs->user_models_dir / entry->file};
  }
  if (key == "speakers") return diarize_final_paths(state);
  return {*state.summarize_models_dir / summarize::select_summarizer_model().file_name};
}

// Reduces three downloaders with different callbacks to one running byte count per component, and
// their errors to text.
std::expected<void, std::string> fetch_component(const AppState& state, const std::string& key,
                                                 const ByteReport& report) {
  if (key == "transcription") {
    const auto* entry = transcriber::whisper_catalog_entry(transcriber::kDefaultWhisperModel);
    const auto location = download_speech_model(
        state, *entry, [&](std::uint64_t bytes, std::optional<std::uint64_t>) { report(bytes); });
    if (!location) return std::unexpected(location.error());
    return {};
  }
  if (key == "speakers") {
    // The walk's total is passed on, not the row's own bytes. The row's count starts again with
    // each file, and the tracker ignores falling values, so the bar would stall at the second
    // file.
    return download_missing_diarize_models(
        state, [&](const diarize::DiarizeModelSpec&, std::uint64_t walked, std::uint64_t,
                   std::optional<std::uint64_t>) { report(walked); });
  }
  const auto done = summarize::download_summarizer_model_file(
      *state.summarize_models_dir, summarize::select_summarizer_model(), *state.summarize_download_cancel,
      [&](std::uint64_t bytes, std::optional<std::uint64_t>) { report(bytes); });
  if (!done) return std::unexpected(done.error().message());
  return {};
}

// Ready means that every listed row is present; one missing row is enough to make it false.
CommandReply setup_status(CommandContext& context) {
  auto state = context.state();
  if (!state) return std::unexpected(state.error());
  const auto rows = setup_components(**state);
  Json components = Json::array();
  bool ready = true;
  for (const auto& row : rows) {
    ready = ready && row.present;
    components.push_back({{"key", row.key},
                          {"label", row.label},
                          {"present", row.present},
                          {"approx_size_mb", row.approx_size_mb}});
  }
  return Json{{"ready", ready}, {"components", std::move(components)}};
}

// Fetches the missing components side by side, one thread each, and waits for all of them.
// Progress goes out through the tracker; the closing event with done true is sent here, and only
// on success.
CommandReply download_required_components(CommandContext& context) {
  auto state = context.state();
  if (!state) return std::unexpected(state.error());
  if ((*state)->settings_store->snapshot().model_download_disclosure != settings::Disclosure::accepted)
    return std::unexpected(std::string(kConsentBlocked));
  std::vector<SetupComponent> missing;
  for (auto& row : setup_components(**state)) {
    if (!row.present) missing.push_back(std::move(row));
  }
  const auto final_event = [&](std::uint64_t total) {
    (void)context.app().emit("setup:progress",
                             Json{{"done", true}, {"downloaded_bytes", total}, {"total_bytes", total}});
  };
  // With nothing to fetch, the closing event still goes out with 0 of 0 bytes, so a listener
  // waiting for done is not left hanging.
  if (missing.empty()) {
    final_event(0);
    return Json(nullptr);
  }
  std::vector<std::filesystem::path> paths;
  for (const auto& row : missing) {
    for (auto& path : component_paths(**state, row.key)) paths.push_back(std::move(path));
  }
  // All paths are claimed in one go before a thread starts, so one file already being downloaded
  // refuses the whole setup instead of leaving it half begun.
  auto claims = claim_all(paths);
  if (!claims) return std::unexpected(claims.error());

  // The null clock makes the tracker use its own steady clock.
  SetupProgressTracker tracker(
      missing, nullptr, [&](const Json& payload) { (void)context.app().emit("setup:progress", payload); });
  // The flags are cleared before the threads start. Doing it later could wipe out a cancel meant
  // for this run.
  for (const auto& flag : {(*state)->model_download_cancel, (*state)->diarize_download_cancel,
                           (*state)->summarize_download_cancel})
    flag->store(false);

  // Sized up front and never resized, with each thread writing just its own slot, so no lock is
  // needed. The slots are read after the joins.
  std::vector<std::optional<std::string>> failures(missing.size());
  std::vector<std::thread> tasks;
  for (std::size_t i = 0; i < missing.size(); ++i) {
    // The index is captured by value because the loop goes on changing it. The rest is captured by
    // reference and has to outlive the joins below.
    tasks.emplace_back([&, i] {
      try {
        const auto done =
            fetch_component(**state, missing[i].key, [&](std::uint64_t n) { tracker.report(i, n); });
        if (!done) failures[i] = done.error();
      } catch (const std::exception& fault) {
        // An exception leaving a thread's function would end the process, so it is turned into
        // this component's failure instead.
        failures[i] = fmt::format("setup task failed: {}", fault.what());
      }
    });
  }
  for (auto& task : tasks) task.join();
  // The first failure in row order is returned, not the first in time: if rows 0 and 2 fail, the
  // caller sees row 0's message. One failure does not stop the other downloads.
  for (const auto& failure : failures) {
    if (failure) return std::unexpected(*failure);
  }
  // The total is the sum of the approximate sizes, so the closing event agrees with the tracker's
  // total_bytes rather than with the exact bytes received.
  final_event(tracker.grand_total());
  return Json(nullptr);
}

}  // namespace

Added add_setup_commands(CommandTable& table) {
  for (const CommandSpec& spec :
       {CommandSpec{"setup_status", CommandMode::task, setup_status},
        CommandSpec{"download_required_components", CommandMode::blocking, download_required_components}}) {
    if (auto added = table.add(spec); !added) return added;
  }
  return {};
}

}  // namespace kelvanto::app::models
