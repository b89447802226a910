// Naming participants: the name reaches the gallery, the side file, header, transcript, contacts
// and the note's generated summary.
#include <fmt/format.h>
#include <sqlite3.h>

#include <set>

#include "../notes/note_edit.hpp"
#include "../people/contact_sync.hpp"
#include "../people/people_families.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/base/unicode.hpp"
#include "kelvanto/vault/frontmatter.hpp"
#include "participant_json.hpp"
#include "participant_steps.hpp"
#include "replace_whole_word.hpp"
#include "speaker_links.hpp"

namespace kelvanto::app::participants {
namespace {

namespace yaml = base::yaml;
using people::kCommandsLogTarget;
using Failure = std::unexpected<std::string>;

// One requested rename. The name is still untrimmed when renames_arg fills it in;
// rename_participants trims it and refuses an empty one.
struct ParticipantRename {
  std::uint32_t cluster = 0;
  std::string name;
};

// A participant's state before the rename, plus the voice it gets. The previous values have to be
// copied because the participant is overwritten later, while the old voice and label are still
// needed for clean-up and logging.
struct WorkRecord {
  std::optional<std::int64_t> previous_voice;
  // Filled in once the gallery has taken the fingerprint; stays empty for a participant without
  // one.
  std::optional<std::int64_t> new_voice;
  std::string name;
  voiceid::Voiceprint fingerprint;
  std::string previous_label;
  std::optional<voiceid::SampleClip> clip;
  std::uint64_t total_speech_ms = 0;
  std::uint32_t cluster = 0;
  std::optional<std::string> previous_attribution;
};

// What is left to do once the gallery work is over: contacts to link, contacts to unlink, and old
// and new labels to replace in the note.
struct GalleryOutcome {
  std::vector<std::pair<std::int64_t, std::string>> voices_to_link;
  std::vector<std::int64_t> deleted_voices;
  std::vector<std::pair<std::string, std::string>> label_changes;
};

// Takes each entry as an object or as a pair, so {"cluster": 3, "name": "Ana"} and [3, "Ana"] mean
// the same. One malformed entry refuses the whole list. An empty array passes here and is refused
// by rename_participants.
std::expected<std::vector<ParticipantRename>, std::string> renames_arg(const CommandContext& context) {
  auto value = context.args().required_value("renames");
  if (!value) return std::unexpected(value.error());
  auto invalid = [](std::string message) {
    return Failure(fmt::format("invalid args `renames` for command `name_participants`: {}", message));
  };
  if (!value->is_array()) return invalid(invalid_type_message(*value, "a sequence"));
  std::vector<ParticipantRename> renames;
  for (const auto& item : *value) {
    const nlohmann::json* cluster = nullptr;
    const nlohmann::json* name = nullptr;
    if (item.is_object()) {
      if (auto it = item.find("cluster"); it != item.end()) cluster = &*it;
      if (auto it = item.find("name"); it != item.end()) name = &*it;
      if (!cluster) return invalid("missing field `cluster`");
      if (!name) return invalid("missing field `name`");
    } else if (item.is_array() && item.size() == 2) {
      cluster = &item[0];
      name = &item[1];
    } else {
      return invalid(invalid_type_message(item, "struct ParticipantRename"));
    }
    // Negative and fractional numbers are refused. The value is compared as 64 bits before it is
    // narrowed, since 4294967296 would otherwise become cluster 0.
    if (!cluster->is_number_unsigned() || cluster->get<std::uint64_t>() > UINT32_MAX)
      return invalid(invalid_type_message(*cluster, "u32"));
    if (!name->is_string()) return invalid(invalid_type_message(*name, "a string"));
    renames.push_back({static_cast<std::uint32_t>(cluster->get<std::uint64_t>()), name->get<std::string>()});
  }
  return renames;
}

// Records that a user replaced an automatic label. Any failure is logged and the rename goes on.
void log_override(voiceid::Gallery& gallery, const std::string& note_id, const WorkRecord& record) {
  sqlite3* db = gallery.connection().handle();
  sqlite3_stmt* statement = nullptr;
  const std::string now = base::format_rfc3339(people::now_utc(), base::UtcSuffix::plus_zero);
  int code = sqlite3_prepare_v2(db,
                                "INSERT INTO attribution_overrides (note_id, cluster, previous_label, "
                                "previous_attribution, new_label, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                                -1, &statement, nullptr);
  if (code == SQLITE_OK) {
    sqlite3_bind_text(statement, 1, note_id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(statement, 2, record.cluster);
    sqlite3_bind_text(statement, 3, record.previous_label.c_str(), -1, SQLITE_TRANSIENT);
    // The literal fits because this is called only for records whose previous attribution was
    // "auto". It outlives the statement, so SQLite need not copy it as it does the other texts.
    sqlite3_bind_text(statement, 4, "auto", -1, SQLITE_STATIC);
    sqlite3_bind_text(statement, 5, record.name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(statement, 6, now.c_str(), -1, SQLITE_TRANSIENT);
    code = sqlite3_step(statement);
  }
  // `code` holds the prepare error or the step result, so one test covers both. The message is
  // read before finalize, and finalize accepts the null statement left by a failed prepare.
  if (code != SQLITE_DONE) base::log::warn(kCommandsLogTarget, "voice-id: failed to log attribution override: {}", sqlite3_errmsg(db));
  sqlite3_finalize(statement);
}

// Works in passes over all records: collect, add new voices, drop old ones, log overrides, then
// update participants. Participants change only in the last pass, so an error in an earlier one
// leaves them as they were. The caller provides exclusive use of the gallery through with_gallery.
std::expected<GalleryOutcome, std::string> apply_renames_to_gallery(voiceid::Gallery& gallery,
                                                                    std::vector<voiceid::Participant>& participants,
                                                                    const std::optional<std::vector<float>>& audio,
                                                                    const std::string& note_id,
                                                                    const std::vector<ParticipantRename>& renames) {
  std::vector<WorkRecord> records;
  for (const auto& rename : renames) {
    auto p = participant_of(participants, rename.cluster);
    // An unknown cluster ends the request here, before the gallery has been changed for any of the
    // renames.
    if (!p) return Failure(p.error());
    WorkRecord record{(*p)->speaker_id, std::nullopt, rename.name, (*p)->fingerprint, (*p)->label,
                      std::nullopt, (*p)->total_speech_ms, rename.cluster, (*p)->attribution};
    if (!record.fingerprint.empty() && audio) record.clip = first_range_clip(*audio, **p);
    records.push_back(std::move(record));
  }
  GalleryOutcome outcome;
  for (auto& record : records) {
    // Without a fingerprint there is nothing to store, so the participant changes its name but
    // keeps its voice id.
    if (record.fingerprint.empty()) continue;
    auto voice = gallery.add_speaker(record.name, false, record.fingerprint, note_id,
                                     static_cast<std::int64_t>(record.total_speech_ms), record.clip);
    if (!voice) return Failure(voice.error().message());
    record.new_voice = *voice;
  }
  for (const auto& record : records) {
    // Clean-up is needed only when the participant moved to another voice. If the gallery returned
    // the id it already had, deleting this note's samples would remove the one just added.
    if (!record.previous_voice || !record.new_voice || *record.previous_voice == *record.new_voice) continue;
    const std::int64_t old = *record.previous_voice;
    (void)gallery.delete_note_samples(old, note_id);
    // Listed again for every record, because the count must reflect the deletion just made. If the
    // listing fails, the old voice is left in place.
    auto listed = voiceid::Gallery::list_speakers(gallery.connection());
    if (!listed) continue;
    const auto it = std::ranges::find(*listed, old, &voiceid::SpeakerSummary::id);
    // A voice with samples from other notes survives: of five samples with one from this note,
    // four remain. If that one was its only sample, the voice is deleted and noted so its contact
    // can be unlinked.
    if (it != listed->end() && it->sample_count > 0) continue;
    (void)gallery.delete_speaker(old);
    outcome.deleted_voices.push_back(old);
  }
  for (const auto& record : records) {
    // Only a changed name on an automatic attribution counts as an override; confirming the same
    // label leaves no record.
    if (record.previous_attribution == "auto" && record.previous_label != record.name) log_override(gallery, note_id, record);
  }
  std::optional<std::int64_t> owner;
  // Read after voices were added and removed, so the comparison below uses the current owner.
  if (auto self = voiceid::Gallery::self_speaker(gallery.connection()); self && *self) owner = (*self)->id;
  for (const auto& record : records) {
    auto p = participant_of(participants, record.cluster);
    if (!p) return Failure(p.error());
    voiceid::Participant& q = **p;
    q.label = record.name;
    // The earlier voice id stays when no new voice was made. If a cluster appears twice in the
    // request, its later entry decides the final label.
    if (record.new_voice) q.speaker_id = record.new_voice;
    q.matched = true;
    q.user_named = true;
    q.attribution = "manual";
    q.is_self = q.speaker_id && owner && *q.speaker_id == *owner;
    if (record.new_voice) outcome.voices_to_link.emplace_back(*record.new_voice, record.name);
    if (record.previous_label != record.name) outcome.label_changes.emplace_back(record.previous_label, record.name);
  }
  return outcome;
}

// Replaces the old label in a header value's texts; true when something changed.
bool replace_in_node(yaml::Node& node, std::string_view old, std::string_view name, bool whole_mapping) {
  if (node.is_scalar()) {
    auto text = node.as_string();
    if (!text) return false;
    auto [changed, replaced] = replace_whole_word(*text, old, name);
    // The node is rebuilt only after a hit, so values without the old label keep their original
    // form.
    if (replaced) node = yaml::Node::string(std::move(changed));
    return replaced;
  }
  bool replaced = false;
  if (node.is_sequence()) {
    // The recursive call stands left of || on purpose: the other way round, the first hit would
    // short-circuit and the remaining items would go unchanged.
    for (auto& item : node.items()) replaced = replace_in_node(item, old, name, whole_mapping) || replaced;
    return replaced;
  }
  for (auto& entry : node.entries()) {
    const auto key = entry.key.as_string();
    // Other keys are left alone even if they contain the old label. With whole_mapping, an action
    // item with text "Ask Speaker 1" and owner "Speaker 1" changes in both places; without it,
    // only the text does.
    if (key == "text" || (whole_mapping && key == "owner")) replaced = replace_in_node(entry.value, old, name, false) || replaced;
  }
  return replaced;
}

// The generated sections of the body: "## Summary", "## Action items" and "## Decisions".
bool replace_in_generated_sections(std::string& body, std::string_view old, std::string_view name) {
  static constexpr std::array<std::string_view, 3> kSections{"## Summary", "## Action items", "## Decisions"};
  std::string out;
  bool in_generated = false;
  bool replaced = false;
  std::size_t pos = 0;
  while (pos < body.size()) {
    // On a last line without a newline, find returns npos, and min turns that into the end of the
    // body.
    const auto end = std::min(body.find('\n', pos), body.size());
    std::string line = body.substr(pos, end - pos);
    // Each second-level heading decides anew whether its section is generated. The whole line must
    // match, so "## Summary notes" ends replacement, while "### Details" is not a second-level
    // heading and leaves the state as it is. Matched headings are never rewritten themselves.
    if (line.starts_with("## ")) {
      in_generated = std::ranges::find(kSections, std::string_view(line)) != kSections.end();
    } else if (in_generated) {
      auto [changed, hit] = replace_whole_word(line, old, name);
      if (hit) {
        line = std::move(changed);
        replaced = true;
      }
    }
    out += line;
    // The newline is added back only where there was one, so apart from the replaced labels the
    // body stays identical byte for byte.
    if (end < body.size()) out += '\n';
    pos = end + 1;
  }
  if (replaced) body = std::move(out);
  return replaced;
}

// Header values and body sections change inside one edit of the note. A failure is logged only,
// because the rename itself has been saved by then.
void propagate_label(vault::Vault& vault, const std::string& note_id, const std::string& old, const std::string& name) {
  auto edited = notes::edit_note(vault, note_id, notes::NoteFile::indexed, [&](vault::Note& note) {
    bool replaced = false;
    for (auto& entry : note.frontmatter.extra) {
      const auto key = entry.key.as_string();
      if (key == "summary") replaced = replace_in_node(entry.value, old, name, false) || replaced;
      if (key == "action_items") replaced = replace_in_node(entry.value, old, name, true) || replaced;
      if (key == "decisions") replaced = replace_in_node(entry.value, old, name, false) || replaced;
    }
    // The body is touched only when a header value contained the old label; otherwise its sections
    // stay as they are.
    if (replaced) replace_in_generated_sections(note.body, old, name);
  });
  if (!edited)
    base::log::warn(kCommandsLogTarget, "KVT-275: failed to propagate rename into summary for {}: {}", note_id,
                    edited.error().message());
}

// Carries both naming commands. The gallery comes first because it decides the voice ids;
// participants are saved next, and only then do the renames reach contacts, write_back and the
// note's texts. A failed save therefore stops those later steps.
CommandReply rename_participants(const CommandContext& context, const std::string& note_id,
                                 std::vector<ParticipantRename> renames) {
  // Trimmed before the emptiness test, so a name of blanks is refused too.
  for (auto& rename : renames) rename.name = std::string(base::unicode::trim(rename.name));
  if (renames.empty()) return Failure("no renames given");
  if (std::ranges::any_of(renames, [](const ParticipantRename& r) { return r.name.empty(); }))
    return Failure("name cannot be empty");
  auto edit = open_note_speakers(context, note_id);
  if (!edit) return std::unexpected(edit.error());
  AppState& state = *edit->scope.state;
  hydrate_note_centroids(state, note_id, edit->participants);

  std::optional<std::vector<float>> audio;
  // Audio is loaded once for all renames, and only if at least one has both a fingerprint and a
  // sample range. An unknown cluster counts as no here and is reported later by
  // apply_renames_to_gallery.
  const bool wants_clip = std::ranges::any_of(renames, [&](const ParticipantRename& rename) {
    auto p = participant_of(edit->participants, rename.cluster);
    return p && !(*p)->fingerprint.empty() && !(*p)->samples_ms.empty();
  });
  if (wants_clip) audio = load_note_audio(*edit);

  // Declared outside the lambda because the pairs are taken inside with_gallery but settled after
  // it returns.
  std::vector<std::pair<std::int64_t, std::int64_t>> merged;
  // Two layers of error come back: the outer one from with_gallery, the inner one from the
  // renames. Both are tested below before anything is saved.
  auto outcome = people::with_gallery(state, [&](voiceid::Gallery& gallery) -> voiceid::Result<std::expected<GalleryOutcome, std::string>> {
    auto applied = apply_renames_to_gallery(gallery, edit->participants, audio, note_id, renames);
    merged = gallery.take_merged_pairs();
    return applied;
  });
  // Done even when the renames failed, since merges reported by the gallery must still be followed
  // by the records that hold the old ids.
  if (!merged.empty()) {
    SpeakerRelinks relinks;
    relinks.add_merged_pairs(merged);
    relink_participants(edit->participants, relinks);
    settle_merged_voices(state, *edit->scope.vault, merged, edit->path);
  }
  if (!outcome) return std::unexpected(outcome.error());
  if (!*outcome) return std::unexpected(outcome->error());
  if (auto saved = save_participants(*edit); !saved) return std::unexpected(saved.error());

  std::set<std::int64_t> handled;
  for (const auto& [voice, name] : (*outcome)->voices_to_link) {
    // Two participants can end up on the same voice; its contact is then ensured once, with the
    // first name in request order.
    if (!handled.insert(voice).second) continue;
    if (auto ensured = people::ensure_contact_for_voice(state, *edit->scope.vault, voice, name); !ensured)
      base::log::warn(kCommandsLogTarget, "contact auto-stub for voice {} failed: {}", voice, ensured.error());
  }
  // The deleted voices no longer exist in the gallery, so a contact must not keep pointing at
  // them. The result is ignored, and the rename goes on either way.
  for (const auto voice : (*outcome)->deleted_voices) {
    (void)people::edit_voice_contact(state, *edit->scope.vault, voice,
                                     [](vault::ContactFrontmatter& header) { header.voice_id.reset(); });
  }
  write_back(*edit);
  for (const auto& [old, name] : (*outcome)->label_changes) {
    // A blank old label gives nothing to search for, so the note's texts are left alone.
    if (base::unicode::trim(old).empty()) continue;
    propagate_label(*edit->scope.vault, note_id, old, name);
  }
  return serialize_participants(edit->participants);
}

CommandReply name_participants(CommandContext& context) {
  auto id = context.args().required_string("id");
  if (!id) return std::unexpected(id.error());
  auto renames = renames_arg(context);
  if (!renames) return std::unexpected(renames.error());
  return rename_participants(context, *id, std::move(*renames));
}

// Wraps its arguments in a list of one, so a single rename follows the same checks and steps as a
// batch.
CommandReply name_participant(CommandContext& context) {
  auto id = context.args().required_string("id");
  if (!id) return std::unexpected(id.error());
  auto cluster = context.args().required_u32("cluster");
  if (!cluster) return std::unexpected(cluster.error());
  auto name = context.args().required_string("name");
  if (!name) return std::unexpected(name.error());
  return rename_participants(context, *id, {{*cluster, *name}});
}

}  // namespace

}  // namespace kelvanto::app::participants

namespace kelvanto::app::voices {

Added add_naming_commands(CommandTable& table) {
  // Each spec is copied out of the initializer list, whose elements are const, and the copy can
  // then be moved into the table.
  for (auto spec : {CommandSpec{"name_participants", CommandMode::task, participants::name_participants},
                    CommandSpec{"name_participant", CommandMode::task, participants::name_participant}}) {
    if (auto added = table.add(std::move(spec)); !added) return added;
  }
  return {};
}

}  // namespace kelvanto::app::voices
