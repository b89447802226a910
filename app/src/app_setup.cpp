#include "kelvanto/app/app_setup.hpp"

#include <fmt/format.h>

#include "kelvanto/app/app_state.hpp"
#include "kelvanto/app/detection/detection_loop.hpp"
#include "kelvanto/app/main_window.hpp"
#include "kelvanto/app/main_window_geometry.hpp"
#include "kelvanto/app/metrics/sampler.hpp"
#include "kelvanto/app/people/contacts_sweep.hpp"
#include "kelvanto/app/pipeline/extractor_reaper.hpp"
#include "kelvanto/app/pipeline/legacy_vector_migration.hpp"
#include "kelvanto/app/pipeline/pending_transcriptions.hpp"
#include "kelvanto/app/preload_models.hpp"
#include "kelvanto/app/recording/draft_recovery.hpp"
#include "kelvanto/app/settings/load_settings.hpp"
#include "kelvanto/app/settings/vault_location.hpp"
#include "kelvanto/app/transcription/transcription_setup.hpp"
#include "kelvanto/app/transcription/whisper_reaper.hpp"
#include "kelvanto/app/tray/tray.hpp"
#include "kelvanto/app/update_channel/update_commands.hpp"
#include "kelvanto/audio/host_capture_sources.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/platform/data_dir.hpp"
#include "kelvanto/vault/rename_recovery.hpp"
#include "kelvanto/vault/vault.hpp"
#include "kelvanto/voiceid/cohort.hpp"
#include "kelvanto/voiceid/gallery.hpp"

namespace kelvanto::app {
namespace {

constexpr std::string_view kTarget = "kelvanto_lib";

void apply_dock_policy(const shell::AppHandle& app, const AppState& state) {
  if (!state.settings_store->snapshot().hide_dock_icon) return;
  if (auto applied = app.set_activation_policy(shell::ActivationPolicy::accessory); !applied) {
    base::log::warn(kTarget, "initial set_activation_policy(Accessory) failed: {}",
                    shell::message(applied.error()));
  }
}

void fit_main_window_to_monitor(const shell::AppHandle& app) {
  const auto window = app.webview_window("main");
  if (!window) return;
  const auto monitor = window->current_monitor();
  if (!monitor) return;
  const auto placement = fit_main_window(*monitor);
  (void)window->set_size(placement.size);
  (void)window->set_position(placement.position);
}

// Without an indicator host the program runs on without a tray; closing the main window then
// quits instead of hiding it.
void install_tray_step(const shell::AppHandle& app, AppState& state) {
  auto tray =
      install_tray(app, state.settings_store->snapshot(), state.detection_handle, state.settings_store);
  if (!tray) {
    base::log::error(kTarget, "tray icon install failed: {}", tray.error());
    if (const auto main = app.webview_window("main")) main->on_window_event(main_window_quit_on_close(app));
    return;
  }
  update_tray_metrics(**tray, metrics_snapshot(*state.metrics_handle->record));
  std::lock_guard lock(state.tray_state.mutex);
  state.tray_state.value = std::move(*tray);
}

void subscribe_tray_metrics(const shell::AppHandle& app) {
  app.listen("metrics:tick", [weak = app.weak()](const std::string& payload) {
    if (const auto app = weak.lock()) on_metrics_tick_tray(*app, payload);
  });
}

// The gallery, its read-only connection (only after the gallery opened) and the cohort. Each
// failure is logged and start-up goes on without that part.
void open_voice_gallery_step(const std::filesystem::path& app_data_dir, AppState& state) {
  auto gallery = voiceid::Gallery::open(app_data_dir);
  if (!gallery) {
    base::log::warn(kTarget, "voice-id gallery unavailable: {}", gallery.error().message());
  } else {
    state.gallery_writer->value.emplace(std::move(*gallery));
    auto reader = voiceid::Gallery::open_reader(app_data_dir);
    if (!reader) {
      base::log::warn(kTarget, "voice-id gallery reader unavailable: {}", reader.error().message());
    } else {
      state.gallery_reader->value.emplace(std::move(*reader));
    }
  }
  if (auto cohort = voiceid::load_cohort())
    state.cohort = std::make_shared<const voiceid::Cohort>(std::move(*cohort));
}

}  // namespace

std::expected<void, std::string> app_setup(const shell::AppHandle& app) {
  auto app_data_dir = platform::app_data_dir();
  if (!app_data_dir)
    return std::unexpected(
        fmt::format("cannot resolve app data dir: {}", platform::message(app_data_dir.error())));
  // It holds voiceprints, settings and recordings, hence private. A failure surfaces in the
  // steps that need the folder.
  (void)platform::create_private_dir(*app_data_dir);

  auto state = std::make_shared<AppState>();
  // The scripted devices of KELVANTO_TEST_AUDIO when it is set, else the sound server's.
  if (auto hosts = audio::audio_hosts_from_env()) {
    state->audio_hosts = std::make_shared<const audio::AudioHosts>(*hosts);
    state->recorder_slot.reset(new Guarded<audio::Recorder>{
        {}, audio::Recorder(audio::host_capture_sources(hosts->devices, hosts->system))});
  } else {
    base::log::error(kTarget, "audio devices unavailable: {}", hosts.error());
  }
  state->app_data_dir = *app_data_dir;
  const auto models_dir = *app_data_dir / "models";
  state->diarize_models_dir = std::make_shared<const std::filesystem::path>(models_dir / "diarize");
  state->summarize_models_dir = std::make_shared<const std::filesystem::path>(models_dir / "summarize");
  state->embed_models_dir = std::make_shared<const std::filesystem::path>(models_dir / "embed");

  state->settings_store = settings::load_settings(*app_data_dir);
  // A change that could not be kept on disk is lost at the next start: the windows say so.
  state->settings_store->on_save_failure(
      [weak = app.weak(), path = state->settings_store->path()](const std::string& message) {
        if (auto handle = weak.lock())
          (void)handle->emit("settings:save-failed",
                             nlohmann::ordered_json{{"path", path.string()}, {"message", message}});
      });

  const auto vault = settings::resolve_vault_path(state->settings_store->snapshot(), *app_data_dir);
  base::log::info(kTarget, "opening vault at {} (resolution = {})", vault.root.string(),
                  settings::resolution_name(vault.resolution));
  auto opened = vault::Vault::open(vault.root, *app_data_dir);
  if (!opened) return std::unexpected(fmt::format("open vault: {}", opened.error().message()));
  // A rename a crash cut short is finished first, so the scan indexes the note as it ends up.
  vault::finish_interrupted_renames(**opened);
  // A recording that a crash or a kill left behind becomes a note with a playable file before
  // anything can list the notes; with no drafts left this costs one folder listing.
  recover_recording_drafts(**opened);
  // The index may lag behind notes edited elsewhere; an old index is still better than none.
  // The rescan runs beside the rest of start-up: commands that read the index wait for it.
  (*opened)->rescan_in_background([](std::expected<std::size_t, vault::VaultError> scanned) {
    if (!scanned) base::log::warn(kTarget, "vault rescan failed: {}", scanned.error().message());
  });
  state->current_vault.replace(std::move(*opened));
  state->vault_path.replace(vault.root);
  state->vault_resolution.replace(vault.resolution);

  // Started before the state is registered: the sampler gets what it needs directly.
  state->metrics_handle = start_metrics_sampler(app);
  start_detection(app, state->settings_store, *state->detection_handle);

  setup_transcription(*state, shell_resources_models_dir(app));

  open_voice_gallery_step(*app_data_dir, *state);

  auto diarizer = diarize::ResidentDiarizer::spawn();
  if (!diarizer) return std::unexpected(diarizer.error());
  state->diarizer = std::move(*diarizer);

  // A second registration is refused by the shell; the first record stays in force.
  if (app.manage(state)) {
    install_tray_step(app, *state);
    subscribe_tray_metrics(app);
    start_preload_resident_models(*state);
    start_whisper_reaper(app);
    pipeline::start_extractor_reaper(app);
    people::start_contacts_dedupe_sweep(app);
    pipeline::start_speakers_gallery_migration(app);
    start_update_staging_sweep(app);
    // After the draft recovery: jobs that a kill interrupted run again.
    pipeline::resume_pending_transcriptions(app);
  }
  if (const auto registered = app.try_state<AppState>()) apply_dock_policy(app, *registered);
  fit_main_window_to_monitor(app);
  return {};
}

}  // namespace kelvanto::app
