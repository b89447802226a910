#pragma once

#include <atomic>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kelvanto/app/background_thread.hpp"
#include "kelvanto/app/detection/detection_state.hpp"
#include "kelvanto/app/guarded.hpp"
#include "kelvanto/app/metrics/resource_snapshot.hpp"
#include "kelvanto/app/pipeline/enrichment_passes.hpp"
#include "kelvanto/app/pipeline/enrichment_state.hpp"
#include "kelvanto/app/pipeline/resident_extractor_slot.hpp"
#include "kelvanto/app/pipeline/transcription_jobs.hpp"
#include "kelvanto/app/recording/live_workers.hpp"
#include "kelvanto/app/recording/mic_test.hpp"
#include "kelvanto/app/settings/settings_store.hpp"
#include "kelvanto/app/settings/vault_location.hpp"
#include "kelvanto/app/voices/voice_state.hpp"
#include "kelvanto/audio/host_capture_sources.hpp"
#include "kelvanto/audio/recorder.hpp"
#include "kelvanto/base/rfc3339.hpp"
#include "kelvanto/base/sqlite_connection.hpp"
#include "kelvanto/diarize/resident.hpp"
#include "kelvanto/retrieval/chat_state.hpp"
#include "kelvanto/summarize/resident.hpp"
#include "kelvanto/transcriber/registry.hpp"
#include "kelvanto/transcriber/whisper_provider.hpp"
#include "kelvanto/vault/note_locks.hpp"
#include "kelvanto/vault/vault.hpp"
#include "kelvanto/voiceid/cohort.hpp"
#include "kelvanto/voiceid/gallery.hpp"

namespace kelvanto::app {

// The draft note of the recording that runs: set when a recording starts, taken out at its stop.
struct ActiveDraft {
  std::string draft_id;
  base::UtcInstant started_at;
  bool system_audio = false;
};

// The meeting-detection thread, and the lock a recording start holds while it starts the recorder
// (the detection's audio probe lock). `state` is the record the prompts are answered from.
struct DetectionHandle {
  BackgroundThread thread;
  std::shared_ptr<std::mutex> start_lock = std::make_shared<std::mutex>();
  std::shared_ptr<Guarded<DetectionState>> state = std::make_shared<Guarded<DetectionState>>();
};

// The resource-metrics sampling thread and the newest sample it took.
struct MetricsHandle {
  BackgroundThread thread;
  std::shared_ptr<MetricsRecord> record = std::make_shared<MetricsRecord>();
};

struct TrayState;

using CancelFlag = std::shared_ptr<std::atomic<bool>>;
using GallerySlot = std::shared_ptr<Guarded<std::optional<voiceid::Gallery>>>;
using GalleryReaderSlot = std::shared_ptr<Guarded<std::optional<base::SqliteConnection>>>;

// The one record through which commands and background jobs reach the program's shared objects.
// Built and registered once by the start-up hook, never replaced; every member that changes has
// its own lock. Members are destroyed in reverse declaration order: the detection and metrics
// handles wait for their threads.
struct AppState {
  // The warm-up and the sweeps read members of every kind: they end before the first of them
  // goes. Were they to own the state instead, the last owner could be one of those threads, still
  // tearing the state down while the program exits.
  ~AppState() {
    preload_thread.stop_and_join();
    std::lock_guard lock(startup_sweeps.mutex);
    for (auto& sweep : startup_sweeps.value) sweep.stop_and_join();
  }

  // The program's one recorder; its health record and live sink carry their own locks.
  std::shared_ptr<Guarded<audio::Recorder>> recorder_slot = std::make_shared<Guarded<audio::Recorder>>();
  // Readers copy the pointer and let go of the lock at once; the data-folder change swaps it.
  ReadWriteSlot<std::shared_ptr<vault::Vault>> current_vault;
  std::shared_ptr<Guarded<std::optional<ActiveDraft>>> active_draft =
      std::make_shared<Guarded<std::optional<ActiveDraft>>>();
  std::shared_ptr<settings::SettingsStore> settings_store;
  std::shared_ptr<DetectionHandle> detection_handle = std::make_shared<DetectionHandle>();
  std::shared_ptr<MetricsHandle> metrics_handle = std::make_shared<MetricsHandle>();
  std::filesystem::path app_data_dir;
  ReadWriteSlot<std::filesystem::path> vault_path;
  ReadWriteSlot<settings::VaultResolution> vault_resolution;
  CancelFlag model_download_cancel = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<const std::filesystem::path> diarize_models_dir;
  // The resident diarization engine's worker; released at shutdown.
  std::shared_ptr<diarize::ResidentDiarizer> diarizer;
  CancelFlag diarize_download_cancel = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<const std::filesystem::path> summarize_models_dir;
  CancelFlag summarize_download_cancel = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<const std::filesystem::path> embed_models_dir;
  CancelFlag embed_download_cancel = std::make_shared<std::atomic<bool>>(false);
  GallerySlot gallery_writer = std::make_shared<Guarded<std::optional<voiceid::Gallery>>>();
  GalleryReaderSlot gallery_reader = std::make_shared<Guarded<std::optional<base::SqliteConnection>>>();
  // Set once at start-up; absent when the built-in cohort did not load (scores are raw cosines).
  std::shared_ptr<const voiceid::Cohort> cohort;
  // Speakers side file path to the lock every read-change-rewrite of that file holds.
  Guarded<std::map<std::filesystem::path, std::shared_ptr<std::mutex>>> speakers_locks;
  // Note id to the progress of its running enrichment pass; an entry lives from the pass's start to its end.
  Guarded<std::map<std::string, pipeline::EnrichmentState>> enrichment_states;
  // Note id to the transcription jobs running or queued for it.
  std::shared_ptr<pipeline::TranscriptionJobs> transcription_jobs =
      std::make_shared<pipeline::TranscriptionJobs>();
  // Note id to the pass that runs for it and the one waiting behind it: passes over one note
  // take turns.
  Guarded<std::map<std::string, pipeline::EnrichmentTurn>> enrichment_passes;
  // The speaker-embedding extractor shared by diarization, voice identification and enrollment.
  std::shared_ptr<pipeline::ResidentExtractorSlot> resident_extractor =
      std::make_shared<pipeline::ResidentExtractorSlot>();
  // Contact slug to the lock every read-change-rewrite of that contact file holds, so two writers
  // (a contact command, the assistant's write-back, a voice merge) never lose each other's change.
  vault::NoteLockMap contact_locks;
  // Voice and people commands: proposals per gallery generation; the generation of the last full
  // contact backfill (-1: none yet), whose runs take turns; the enrollment capture in progress.
  Guarded<std::optional<voices::ConsolidationCacheEntry>> consolidation_cache;
  std::atomic<std::int64_t> contact_backfill_marker{-1};
  std::mutex backfill_mutex;
  Guarded<std::shared_ptr<voices::SelfEnrollment>> self_enrollment;
  // Empty until the tray is installed, and for good when that failed.
  Guarded<std::shared_ptr<TrayState>> tray_state;
  // The start-up warm-up of resident models, and the sweeps that run once after start-up.
  BackgroundThread preload_thread;
  Guarded<std::list<BackgroundThread>> startup_sweeps;
  // At most one resident summarizer companion each; released (and so stopped) first.
  summarize::SidecarLane summary_lane;
  summarize::SidecarLane chat_lane;
  // The assistant's conversation; its mutex is the chat mutex, taken before a lane.
  Guarded<retrieval::ChatState> chat_state;
  // Transcription: where whisper models lie, the providers of this run (fixed at start-up) and the
  // local engine that owns the resident model.
  std::shared_ptr<const transcriber::ModelDirs> model_dirs;
  std::shared_ptr<const transcriber::ProviderRegistry> provider_registry;
  std::shared_ptr<transcriber::WhisperProvider> whisper_provider;
  // Recording control: the running recording's live workers, the microphone test, and the
  // sound server's hosts (empty when they could not be reached) for the device commands.
  Guarded<std::optional<LiveTranscriptionHandle>> live_transcription;
  // Live transcription threads a stop let go of while their last decode ends; joined by the next
  // stop and at exit.
  Guarded<std::vector<LiveThread>> released_live_workers;
  Guarded<std::optional<LiveDiarizeHandle>> live_diarization;
  std::shared_ptr<Guarded<std::unique_ptr<MicTest>>> mic_test =
      std::make_shared<Guarded<std::unique_ptr<MicTest>>>();
  std::shared_ptr<const audio::AudioHosts> audio_hosts;
};

}  // namespace kelvanto::app
