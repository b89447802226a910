/*
 * Carries out one enrichment pass: it reads the note and transcript into a working copy, tries the
 * cached record, and otherwise finds speakers, makes a summary and builds chapters, saving as it
 * goes. The steps change the same working copy, which also remembers the transcript as it was
 * read, so a save can report that the user changed the file meanwhile. From then on the pass
 * leaves the transcript alone and merges only the summary. The cache record comes last. Failures
 * to write the speakers file or the cache are logged and do not end the pass.
 */
#include <fmt/format.h>

#include <algorithm>

#include "duration_text.hpp"
#include "kelvanto/app/app_state.hpp"
#include "kelvanto/app/pipeline/calendar_priors.hpp"
#include "kelvanto/app/pipeline/chapters_step.hpp"
#include "kelvanto/app/pipeline/diarization_step.hpp"
#include "kelvanto/app/pipeline/enrichment.hpp"
#include "kelvanto/app/pipeline/enrichment_progress.hpp"
#include "kelvanto/app/pipeline/live_corrections.hpp"
#include "kelvanto/app/pipeline/participant_frontmatter.hpp"
#include "kelvanto/app/pipeline/side_files.hpp"
#include "kelvanto/app/pipeline/speakers.hpp"
#include "kelvanto/app/pipeline/summary_step.hpp"
#include "kelvanto/app/pipeline/voice_identification.hpp"
#include "kelvanto/base/file_read.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/base/sha256.hpp"
#include "kelvanto/diarize/model_files.hpp"
#include "kelvanto/summarize/model_catalog.hpp"
#include "kelvanto/transcriber/markdown.hpp"
#include "kelvanto/vault/note_reads.hpp"
#include "kelvanto/vault/summary_merge.hpp"
#include "kelvanto/voiceid/matcher.hpp"

namespace kelvanto::app::pipeline {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr std::string_view kTarget = "kelvanto_lib::commands";

std::optional<std::string> read_bytes(const fs::path& path) {
  auto bytes = base::read_whole_file(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// A missing, zero or negative duration gives 0; 90 seconds give 90000. Values above `UINT64_MAX /
// 1000` are held at the maximum, because the product would wrap round.
std::uint64_t duration_ms_of(const vault::NoteRow& row) {
  if (!row.duration_seconds || *row.duration_seconds <= 0) return 0;
  const auto seconds = static_cast<std::uint64_t>(*row.duration_seconds);
  return seconds > UINT64_MAX / 1000 ? UINT64_MAX : seconds * 1000;
}

// Everything one pass works on, read when it starts.
struct PassNote {
  vault::NoteRow row;
  fs::path audio;
  fs::path speakers_path;
  fs::path cache_path;
  transcriber::TranscriptHeader header;
  TranscriptWorkingCopy copy;
};

// Gives nothing when the row, a path or a readable transcript is missing; the pass then ends
// before it has changed the note.
std::optional<PassNote> read_pass_note(vault::Vault& vault, std::string_view note_id) {
  auto row = vault::note_row(vault, note_id);
  if (!row || !*row) return std::nullopt;
  if (!(*row)->audio_rel || !(*row)->transcript_rel) return std::nullopt;
  const auto audio = note_audio_path(vault.root(), **row);
  const auto transcript = note_transcript_path(vault.root(), **row);
  if (!audio || !transcript) return std::nullopt;
  // The same bytes are parsed here and hashed at the end, so the stored identity belongs to
  // exactly the text the pass works on. A second read could pick up a newer file.
  const auto bytes = read_bytes(*transcript);
  if (!bytes) return std::nullopt;
  auto document = vault::TranscriptDocument::from_json(std::string_view(*bytes));
  if (!document) return std::nullopt;
  PassNote note{std::move(**row),
                *audio,
                transcript->parent_path() / voiceid::kSpeakersSidecarName,
                transcript->parent_path() / kEnrichmentCacheName,
                {},
                {}};
  note.header = transcriber::TranscriptHeader{note.row.title, duration_ms_of(note.row), note.row.started_at};
  // The edited mark and the markdown are taken first, as the document is moved away two lines
  // below.
  note.copy.user_edited = document->is_edited();
  note.copy.markdown = transcriber::render_transcript_markdown(note.header, document->segments);
  note.copy.document = std::move(*document);
  note.copy.stored = vault::TranscriptIdentity{*transcript, base::sha256_hex(*bytes)};
  return note;
}

void warn_transcript_changed(std::string_view note_id) {
  base::log::warn(kTarget, "enrichment[{}]: transcript changed during the pass; keeping the user's version",
                  note_id);
}

// The user's earlier names carried onto fresh participants; an unreadable file is passed over.
void carry_over_names(const fs::path& speakers_path, std::vector<voiceid::Participant>& participants) {
  auto stored = voiceid::read_speakers_sidecar(speakers_path);
  if (stored && *stored && !(*stored)->participants.empty())
    voiceid::carry_over_user_named_participants(participants, (*stored)->participants);
}

void store_centroids(const AppState& state, std::string_view note_id,
                     std::span<const voiceid::Participant> participants) {
  std::lock_guard lock(state.gallery_writer->mutex);
  auto& gallery = state.gallery_writer->value;
  if (!gallery) return;
  for (const auto& p : participants) {
    if (p.fingerprint.empty()) continue;
    // Cluster 3 is stored under the label c3; a failed store is logged and the loop goes on.
    if (auto stored = gallery->upsert_note_centroid(note_id, fmt::format("c{}", p.cluster), p.fingerprint);
        !stored)
      base::log::warn(kTarget, "voice-id: persisting note centroid for {} cluster {} failed: {}", note_id,
                      p.cluster, stored.error().message());
  }
}

// Side file, header and centroids of fresh participants, under the side file's lock.
void commit_speakers(AppState& state, vault::Vault& vault, std::string_view note_id,
                     const fs::path& speakers_path, std::vector<voiceid::Participant>& participants) {
  // Reading the stored names and writing the new file happen under this one lock; otherwise a name
  // saved between the two by another holder would be overwritten. `lock_of` is declared before the
  // guard so that it outlives it.
  const auto lock_of = note_lock(state, speakers_path);
  std::lock_guard lock(*lock_of);
  // Order matters: stored names first, then live corrections on top, then the writes, so the
  // gallery, side file and header all get the same list.
  carry_over_names(speakers_path, participants);
  apply_live_corrections(state, note_id, speakers_path, participants);
  store_centroids(state, note_id, participants);
  if (auto written = voiceid::write_speakers_sidecar(participants, speakers_path); !written)
    base::log::warn(kTarget, "could not write speakers sidecar: {}", written.error().message());
  if (auto header = write_participant_frontmatter(vault, note_id, participants); !header)
    base::log::warn(kTarget, "could not write participant frontmatter: {}", header.error());
}

// The summary without the transcript, for a note whose transcript the user saved meanwhile.
std::expected<void, vault::VaultError> merge_summary_only(vault::Vault& vault, std::string_view note_id,
                                                          const vault::MeetingSummary& summary) {
  auto note = vault::read_note(vault, note_id);
  if (!note) return std::unexpected(note.error());
  // Starts from the tags now in the note and adds the missing ones: a, b with b, c gives a, b, c.
  // The note's participants are handed back as read.
  std::vector<std::string> tags = note->frontmatter.tags;
  for (const auto& tag : summary.tags)
    if (std::ranges::find(tags, tag) == tags.end()) tags.push_back(tag);
  auto merged = vault::merge_generated_into_note(vault, note_id, note->frontmatter.participants,
                                                 std::move(tags), summary.extra, summary.body_md);
  if (!merged) return std::unexpected(merged.error());
  return {};
}

// Leaves `calendar_candidates` for the caller to fill before hashing.
EnrichmentKeyInputs key_inputs(const EnrichmentJob& job, const PassNote& note,
                               const std::optional<std::string>& manual_notes) {
  EnrichmentKeyInputs inputs;
  inputs.audio = note.audio;
  inputs.segments = note.copy.document.segments;
  inputs.manual_notes = manual_notes;
  inputs.segmentation_model =
      diarize::resolve_model_path(job.diarize_models_dir, diarize::segmentation_model_spec());
  inputs.embedding_model =
      diarize::resolve_model_path(job.diarize_models_dir, diarize::embedding_model_spec());
  inputs.summarizer_model = summarize::resolve_summarizer_model_path(job.summarize_models_dir);
  inputs.diarization_enabled = job.settings.diarization_enabled;
  inputs.summarization_enabled = job.settings.summarization_enabled;
  inputs.auto_attribution_enabled = job.settings.auto_attribution_enabled;
  inputs.diarize_cluster_threshold = job.settings.diarize_cluster_threshold;
  inputs.overlap_near = job.settings.overlap_near;
  inputs.auto_attribution_tau_abs = job.settings.auto_attribution_tau_abs;
  inputs.auto_attribution_tau_margin = job.settings.auto_attribution_tau_margin;
  return inputs;
}

}  // namespace

// Puts a stored result back into the note without diarizing or summarising again. Names the user
// gave after the record was made are carried from the speakers file onto the cached participants
// before that file is rewritten. Returns false only when the note could not be saved.
bool restore_cached_enrichment(const shell::AppHandle& app, const EnrichmentJob& job,
                               const fs::path& speakers_path, TranscriptWorkingCopy& copy,
                               const EnrichmentCache& cache, const transcriber::TranscriptHeader& header) {
  const auto state = app.state<AppState>();
  copy.document.segments = cache.segments;
  copy.markdown = transcriber::render_transcript_markdown(header, copy.document.segments);
  if (cache.speakers) {
    const auto lock_of = note_lock(*state, speakers_path);
    std::lock_guard lock(*lock_of);
    std::vector<voiceid::Participant> participants = cache.speakers->participants;
    carry_over_names(speakers_path, participants);
    if (auto written = voiceid::write_speakers_sidecar(participants, speakers_path); !written)
      base::log::warn(kTarget, "could not restore speakers sidecar: {}", written.error().message());
    apply_speaker_names(copy.document.segments, participants);
    (void)write_participant_frontmatter(*job.vault, job.note_id, participants);
  }
  switch (persist_enriched_note(*job.vault, job.note_id, copy, cache.summary)) {
    case PersistOutcome::saved:
      return true;
    // Counts as success: the user's newer text stands, and the pass has no reason to recompute.
    case PersistOutcome::transcript_changed:
      warn_transcript_changed(job.note_id);
      return true;
    case PersistOutcome::failed:
      break;
  }
  return false;
}

// Returns true for a finished pass, even if the speaker step gave nothing. An early false undoes
// nothing: speakers saved before a failed summary stay in the note.
bool run_enrichment(const shell::AppHandle& app, const EnrichmentJob& job, Clock::time_point started) {
  const auto state = app.state<AppState>();
  vault::Vault& vault = *job.vault;
  const std::string& id = job.note_id;
  auto pass = read_pass_note(vault, id);
  if (!pass) return false;
  TranscriptWorkingCopy& copy = pass->copy;

  // Taken once, before any step writes to the note; both the cache key and the summary use this
  // same snapshot.
  auto manual = vault::read_note_section(vault, id);
  if (!manual) {
    base::log::error(kTarget, "enrichment[{}]: could not snapshot manual notes: {}", id,
                     manual.error().message());
    return false;
  }
  const std::vector<voiceid::CalendarCandidate> priors =
      job.settings.calendar_priors_enabled ? calendar_priors_for_note(vault, id, gallery_voices(*state))
                                           : std::vector<voiceid::CalendarCandidate>{};
  EnrichmentKeyInputs inputs = key_inputs(job, *pass, *manual);
  inputs.calendar_candidates = priors;
  // Must be computed before the steps edit `copy`, so that it describes the transcript as read.
  // Without a key the cache is neither read nor written.
  const auto key = enrichment_cache_key(inputs);

  // A note with calendar candidates is recomputed on every pass.
  if (!job.force && key && priors.empty()) {
    // A record with another key is treated as if there were none. A forced pass does not look here
    // but can still write its own record at the end.
    if (auto cache = read_enrichment_cache(pass->cache_path); cache && cache->key == *key) {
      if (!restore_cached_enrichment(app, job, pass->speakers_path, copy, *cache, pass->header)) return false;
      // Chapters are not part of the record, so they are built here if the note has none.
      if (job.settings.summarization_enabled)
        build_chapters(app, vault, id, job.summarize_models_dir, ChapterMode::only_when_missing);
      base::log::info(
          kTarget, "enrichment[{}]: cache hit — reused diarize/voice-ID/summary, skipped recompute (took {})",
          id, duration_text(Clock::now() - started));
      return true;
    }
  }

  // `diarized` means the diarization step gave a result, `speaker_commit_saved` that its speakers
  // have reached the note, and `user_saved_transcript` that the user's file must no longer be
  // overwritten. The last one, once set, is not reset.
  bool diarized = false;
  bool speaker_commit_saved = false;
  bool user_saved_transcript = false;
  if (job.settings.diarization_enabled) {
    const auto analysis_started = Clock::now();
    emit_enrichment_progress(app, id, "preparing", -1);
    // An empty outcome does not end the pass: voice identification still runs and is handed the
    // empty outcome.
    auto outcome = diarize_note(app, state->diarizer, job.diarize_models_dir, pass->audio, pass->header,
                                job.settings.diarize_cluster_threshold, copy,
                                enrichment_step_callback(app, id), enrichment_percent_callback(app, id));
    diarized = outcome.has_value();
    if (diarized) emit_enrichment_progress(app, id, "voice_id", -1);
    const VoiceIdSettings voice_settings{job.settings.auto_attribution_enabled,
                                         job.settings.calendar_priors_enabled, job.settings.overlap_near,
                                         job.settings.auto_attribution_tau_abs,
                                         job.settings.auto_attribution_tau_margin};
    auto participants =
        identify_voices(*state, job.diarize_models_dir, id, voice_settings, copy.document, outcome);
    // Drops the diarization result before the summary step, which does not need it.
    outcome.reset();
    if (participants) {
      // Comes before the names go into the segments, because this call may still change names in
      // the list.
      commit_speakers(*state, vault, id, pass->speakers_path, *participants);
      apply_speaker_names(copy.document.segments, *participants);
      if (diarized) {
        // Saves the speakers before the summary step, so they are kept if that step fails; no
        // summary is passed yet.
        const auto saved = persist_enriched_note(vault, id, copy, std::nullopt);
        speaker_commit_saved = saved == PersistOutcome::saved;
        if (saved == PersistOutcome::transcript_changed) {
          user_saved_transcript = true;
          warn_transcript_changed(id);
        }
      }
      (void)app.emit("enrichment:speakers", nlohmann::ordered_json{{"note_id", id}});
    }
    base::log::info(kTarget, "enrichment[{}]: speaker recognition (diarize + identify) took {}", id,
                    duration_text(Clock::now() - analysis_started));
  }

  std::optional<vault::MeetingSummary> summary;
  if (job.settings.summarization_enabled) {
    const auto summary_started = Clock::now();
    emit_enrichment_progress(app, id, "summarising", -1);
    auto made = summarise_note(app, vault, id, job.summarize_models_dir, copy.document.segments, *manual);
    if (!made) {
      base::log::error(kTarget, "enrichment[{}]: could not update degraded-summary status: {}", id,
                       made.error().message());
      return false;
    }
    base::log::info(kTarget, "enrichment[{}]: summarisation took {}", id,
                    duration_text(Clock::now() - summary_started));
    summary = std::move(*made);
  }

  bool summary_written = false;
  // A second save is needed for a summary, or for diarized segments that have not reached the
  // note: the first save failed, or no participants came back. With speakers saved and no summary
  // there is nothing left to write.
  if (summary || (diarized && !speaker_commit_saved)) {
    // The starting value is the answer for a transcript already known to be changed: the save is
    // skipped and control goes straight to the summary-only merge.
    PersistOutcome saved = PersistOutcome::transcript_changed;
    if (!user_saved_transcript) saved = persist_enriched_note(vault, id, copy, summary);
    if (saved == PersistOutcome::failed) {
      base::log::error(kTarget, "enrichment[{}]: could not persist enriched note", id);
      return false;
    }
    if (saved == PersistOutcome::transcript_changed) {
      if (!user_saved_transcript) warn_transcript_changed(id);
      user_saved_transcript = true;
      if (summary && !merge_summary_only(vault, id, *summary)) {
        base::log::error(kTarget, "enrichment[{}]: could not persist enriched note", id);
        return false;
      }
    }
    summary_written = summary.has_value();
  }
  // Cleared only once the summary is in the note; a pass that made none does not touch the mark
  // here.
  if (summary_written) {
    if (auto cleared = vault::set_summary_degraded(vault, id, false); !cleared) {
      base::log::error(kTarget, "enrichment[{}]: could not clear degraded-summary status: {}", id,
                       cleared.error().message());
      return false;
    }
  }
  // A full pass rebuilds chapters even if the note has some, unlike the cache hit above.
  if (job.settings.summarization_enabled)
    build_chapters(app, vault, id, job.summarize_models_dir, ChapterMode::always);

  // A transcript the user saved meanwhile is not what the key describes: no record for it.
  if (key && !user_saved_transcript) {
    EnrichmentCache record{*key, copy.document.segments, std::nullopt, std::move(summary)};
    // Read back from the file and not taken from memory, so the record has the carried-over names
    // and corrections, and a pass that found no participants still records an older speakers file.
    if (auto stored = voiceid::read_speakers_sidecar(pass->speakers_path); stored && *stored)
      record.speakers = std::move(**stored);
    // Failing here costs only a recompute next time, so the pass still counts as done.
    if (auto written = write_enrichment_cache(record, pass->cache_path); !written)
      base::log::warn(kTarget, "enrichment[{}]: could not write enrichment cache: {}", id,
                      written.error().message());
  }
  return true;
}

}  // namespace kelvanto::app::pipeline
