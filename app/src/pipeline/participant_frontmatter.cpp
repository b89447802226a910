/*
 * Records who spoke in a note, first in the note's header and then in the voice gallery. The
 * header writer gathers labels, attributions and metadata from the participants, stores them in a
 * single edit and redraws the summary sections to agree with them. The gallery writer takes only
 * participants matched with enough similarity and speech, and adds their fingerprint along with a
 * short audio clip when one can be made.
 */
#include "kelvanto/app/pipeline/participant_frontmatter.hpp"

#include <algorithm>

#include "../notes/note_edit.hpp"
#include "kelvanto/app/pipeline/summary_step.hpp"
#include "kelvanto/app/pipeline/summary_values.hpp"
#include "kelvanto/app/pipeline/wav_clip.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/vault/contact_lookup.hpp"
#include "kelvanto/vault/index_entry.hpp"
#include "kelvanto/vault/note_body.hpp"
#include "kelvanto/vault/summary_merge.hpp"

namespace kelvanto::app::pipeline {
namespace {

namespace yaml = base::yaml;

constexpr std::string_view kTarget = "kelvanto_lib::commands";

yaml::Node text(std::string_view value) {
  return yaml::Node::string(std::string(value));
}

bool has_key(const std::vector<yaml::Entry>& entries, std::string_view key) {
  return std::ranges::any_of(entries, [&](const yaml::Entry& entry) { return entry.key.as_string() == key; });
}

// Removing the key for an empty list clears what an earlier write left there, where skipping the
// step would keep outdated values.
void put_or_remove(vault::ExtraMap& extra, std::string_view key, std::vector<yaml::Entry> entries) {
  if (entries.empty()) {
    vault::remove_extra_key(extra, text(key));
  } else {
    vault::set_extra_key(extra, text(key), yaml::Node::mapping(std::move(entries)));
  }
}

// The summary, action-item and decision sections drawn again from the header's current values, as
// the generated-summary merge draws them. The stored header entries stay the truth: an action
// item's status and identity are never narrowed to the summary's vocabulary here.
void rerender_summary_sections(vault::Note& note) {
  const auto rendered = render_summary_markdown(summary_of_header(note.frontmatter));
  // The transcript is taken from the old body before that is replaced, so that it can be put back
  // beneath the redrawn sections.
  const auto transcript = vault::split_transcript_section(note.body);
  const auto upper = vault::render_action_items_section(
      rendered.body_md, vault::find_extra_key(note.frontmatter.extra, vault::kActionItemsKey));
  note.body = vault::render_note_body(note.body, transcript, upper);
}

}  // namespace

std::expected<void, std::string> write_participant_frontmatter(
    vault::Vault& vault, std::string_view note_id, std::span<const voiceid::Participant> participants) {
  std::vector<std::string> labels;
  std::vector<yaml::Entry> attribution;
  std::vector<yaml::Entry> meta;
  for (const auto& p : participants) {
    // Participants who share a label become one entry, in order of first appearance: A, B, A gives
    // A, B.
    if (std::ranges::find(labels, p.label) == labels.end()) labels.push_back(p.label);
    if (p.attribution && !has_key(attribution, p.label))
      attribution.push_back({text(p.label), text(*p.attribution)});
    // A label counts as done only once it has an entry. If the first of two matched participants
    // called A has neither a role nor the self mark, the second can still supply them.
    if (!p.matched || has_key(meta, p.label)) continue;
    std::vector<yaml::Entry> entry;
    if (p.is_self) entry.push_back({text("is_self"), yaml::Node::boolean(true)});
    if (p.speaker_id) {
      auto contact = vault::find_contact_by_voice(vault, *p.speaker_id);
      // A failed lookup, a missing contact and a contact without a role all just leave the role
      // out; none of them stops the header from being written.
      if (contact && *contact && (*contact)->frontmatter.role)
        entry.push_back({text("role"), text(*(*contact)->frontmatter.role)});
    }
    if (!entry.empty()) meta.push_back({text(p.label), yaml::Node::mapping(std::move(entry))});
  }
  auto edited = notes::edit_note(vault, note_id, notes::NoteFile::indexed, [&](vault::Note& note) {
    note.frontmatter.participants = labels;
    put_or_remove(note.frontmatter.extra, "participant_attribution", attribution);
    put_or_remove(note.frontmatter.extra, "participant_meta", meta);
    // Must follow the assignments above, because the sections are drawn from the header as it
    // stands.
    rerender_summary_sections(note);
  });
  if (!edited) return std::unexpected(edited.error().message());
  return {};
}

void grow_voice_fingerprint(const AppState& state, std::string_view note_id, const base::SampleSource* audio,
                            std::span<const voiceid::Participant> participants) {
  for (const auto& p : participants) {
    // All conditions must hold: a known speaker, a match, a similarity of at least 0.7, at least
    // 6000 ms of speech and a fingerprint. A missing similarity counts as 0 and so fails.
    if (!p.speaker_id || !p.matched || p.similarity.value_or(0.0F) < 0.7F || p.total_speech_ms < 6000 ||
        p.fingerprint.empty())
      continue;
    std::optional<voiceid::SampleClip> clip;
    // The clip is optional. Without audio or a sample range, or if encoding fails, it stays empty
    // and the fingerprint is added alone.
    if (audio != nullptr && audio->size() != 0 && !p.samples_ms.empty()) {
      const auto& range = p.samples_ms.front();
      const auto start = static_cast<std::int64_t>(range.start_ms);
      const auto end = static_cast<std::int64_t>(range.end_ms);
      // Only the clip's own samples are read; the clip then starts at 0 within them.
      const auto samples =
          audio->slice(range.start_ms * 16, std::min(range.end_ms, range.start_ms + kMaxClipMs) * 16);
      if (auto wav = encode_wav_clip(samples, 0, end - start))
        clip = voiceid::SampleClip{std::move(*wav), "wav", start, std::min(end, start + kMaxClipMs)};
    }
    // Taken anew for each participant and only after encoding, so the gallery is not blocked
    // during the audio work.
    std::lock_guard lock(state.gallery_writer->mutex);
    if (!state.gallery_writer->value) return;
    auto added = state.gallery_writer->value->accumulate_sample(
        *p.speaker_id, p.fingerprint, std::string(note_id), static_cast<std::int64_t>(p.total_speech_ms),
        clip, voiceid::ConsentBasis::auto_attribution);
    if (!added) {
      base::log::warn(kTarget, "voice-id: accumulate sample failed: {}", added.error().message());
    } else if (*added) {
      base::log::info(kTarget, "voice-id: grew fingerprint for speaker {} (note {})", *p.speaker_id, note_id);
    }
  }
}

}  // namespace kelvanto::app::pipeline
