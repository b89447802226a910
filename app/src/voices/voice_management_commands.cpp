// Listing, renaming, marking, forgetting and wiping the gallery's voices, keeping the linked
// contacts and the live worker in step.
#include "../participants/speaker_links.hpp"
#include "../people/contact_sync.hpp"
#include "../people/people_access.hpp"
#include "../people/people_families.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/base/unicode.hpp"
#include "kelvanto/vault/contacts_vault.hpp"
#include "live_channel.hpp"
#include "voice_json.hpp"

namespace kelvanto::app::voices {
namespace {

using Json = nlohmann::ordered_json;
using people::kCommandsLogTarget;
using people::with_gallery;

// The summaries are fetched inside with_gallery and turned into JSON after it returns, so the
// gallery is not held for the conversion.
CommandReply list_voices(CommandContext& context) {
  auto state = context.state();
  if (!state) return std::unexpected(state.error());
  auto voices = with_gallery(**state, [](voiceid::Gallery& gallery) {
    return voiceid::Gallery::list_speakers(gallery.connection());
  });
  if (!voices) return std::unexpected(voices.error());
  Json out = Json::array();
  for (const auto& voice : *voices) out.push_back(speaker_summary_json(voice));
  return out;
}

// Renames the voice in the gallery first and then copies the trimmed name to its contact, so a
// refused rename leaves the contact as it was.
CommandReply rename_voice(CommandContext& context) {
  auto id = context.args().required_i64("speakerId");
  if (!id) return std::unexpected(id.error());
  auto name = context.args().required_string("name");
  if (!name) return std::unexpected(name.error());
  const std::string trimmed(base::unicode::trim(*name));
  if (trimmed.empty()) return std::unexpected(std::string("name cannot be empty"));
  auto scope = people::people_scope(context);
  if (!scope) return std::unexpected(scope.error());
  auto renamed = with_gallery(
      *scope->state, [&](voiceid::Gallery& gallery) { return gallery.rename_speaker(*id, trimmed); });
  if (!renamed) return std::unexpected(renamed.error());
  auto synced = people::edit_voice_contact(*scope->state, *scope->vault, *id,
                                           [&](vault::ContactFrontmatter& header) { header.name = trimmed; });
  // The gallery already has the new name, so a contact that could not be updated is logged and the
  // command still succeeds.
  if (!synced)
    base::log::warn(kCommandsLogTarget, "syncing contact rename for voice {} failed: {}", *id,
                    synced.error().message());
  return nullptr;
}

// Marking a voice as the user's own can merge voices, so the merged pairs are collected and
// settled along with the change.
CommandReply mark_voice_self(CommandContext& context) {
  auto id = context.args().required_i64("speakerId");
  if (!id) return std::unexpected(id.error());
  auto scope = people::people_scope(context);
  if (!scope) return std::unexpected(scope.error());
  std::vector<std::pair<std::int64_t, std::int64_t>> merged;
  auto marked = with_gallery(*scope->state, [&](voiceid::Gallery& gallery) {
    auto outcome = gallery.set_self(*id);
    // Taken while the gallery is still at hand, and before the outcome is looked at, so pairs are
    // not lost when set_self fails.
    merged = gallery.take_merged_pairs();
    return outcome;
  });
  // Settling comes before the error check for the same reason: merges that did happen need it even
  // if the marking failed.
  participants::settle_merged_voices(*scope->state, *scope->vault, merged);
  if (!marked) return std::unexpected(marked.error());
  return nullptr;
}

// Clears only the link; the contact itself and its other fields stay. Shared by forget_voice and
// wipe_all_voice_data.
void unlink_voice(vault::ContactFrontmatter& header) {
  header.voice_id.reset();
}

// The gallery deletion decides the outcome. Only after it succeeds are the live worker and the
// contact told, and trouble with either does not fail the command.
CommandReply forget_voice(CommandContext& context) {
  auto id = context.args().required_i64("speakerId");
  if (!id) return std::unexpected(id.error());
  auto scope = people::people_scope(context);
  if (!scope) return std::unexpected(scope.error());
  auto deleted =
      with_gallery(*scope->state, [&](voiceid::Gallery& gallery) { return gallery.delete_speaker(*id); });
  if (!deleted) return std::unexpected(deleted.error());
  // Sent so that a running worker can drop the voice too; without a worker the message is
  // discarded.
  send_to_live_worker(*scope->state, LiveSpeakerForget{*id});
  auto unlinked = people::edit_voice_contact(*scope->state, *scope->vault, *id, unlink_voice);
  if (!unlinked) {
    base::log::warn(kCommandsLogTarget, "unlinking contact from forgotten voice {} failed: {}", *id,
                    unlinked.error().message());
  }
  return nullptr;
}

// Empties the voice tables and rebuilds the file, so no sample bytes survive in it or its log.
CommandReply wipe_all_voice_data(CommandContext& context) {
  auto scope = people::people_scope(context);
  if (!scope) return std::unexpected(scope.error());
  AppState& state = *scope->state;
  std::vector<std::int64_t> ids;
  {
    // The lock is held through the deletion, the rebuild and the contact edits, so nobody else can
    // use this writer on a half-wiped gallery.
    std::lock_guard lock(state.gallery_writer->mutex);
    if (!state.gallery_writer->value) return std::unexpected(std::string(people::kGalleryUnavailable));
    voiceid::Gallery& gallery = *state.gallery_writer->value;
    // The ids are collected before the rows go, as the live worker is told about them at the end.
    // If listing fails, the wipe goes on and no forget messages are sent.
    if (auto voices = voiceid::Gallery::list_speakers(gallery.connection())) {
      for (const auto& voice : *voices) ids.push_back(voice.id);
    }
    gallery.advance_change_counter();
    auto& db = gallery.connection();
    if (auto wiped = db.execute("DELETE FROM speaker_embeddings; DELETE FROM speakers; "
                                "DELETE FROM consent_events; DELETE FROM note_centroids;");
        !wiped)
      return std::unexpected(voiceid::VoiceIdError::database(wiped.error()).message());
    // Deleted rows can leave their bytes in free pages, and VACUUM rewrites the file without them.
    // SQLite refuses it inside a transaction, so it runs apart from the deletes. The checkpoint
    // that follows moves the log's content into the file and cuts the log to zero length; its
    // result is ignored.
    if (auto vacuumed = db.execute("VACUUM;"); !vacuumed)
      return std::unexpected(voiceid::VoiceIdError::database(vacuumed.error()).message());
    (void)db.execute("PRAGMA wal_checkpoint(TRUNCATE);");
    // Goes through the contacts and not the collected ids, so a link to a voice that was no longer
    // in the gallery is cleared as well. One failed edit is logged and the others continue.
    if (auto contacts = vault::list_contacts(*scope->vault)) {
      for (const auto& contact : *contacts) {
        if (!contact.frontmatter.voice_id) continue;
        auto edited = people::edit_contact(state, *scope->vault, contact.slug, unlink_voice);
        if (!edited)
          base::log::warn(kCommandsLogTarget, "wipe_all_voice_data: unlinking contact {} failed: {}",
                          contact.slug, edited.error().message());
      }
    }
  }
  // Sent after the gallery lock is released, so that lock is not held while send_to_live_worker
  // takes the worker's own.
  for (const auto id : ids) send_to_live_worker(state, LiveSpeakerForget{id});
  return nullptr;
}

}  // namespace

// A refused command ends the loop, and its error goes to the caller.
Added add_voice_management_commands(CommandTable& table) {
  for (auto spec : {CommandSpec{"list_voices", CommandMode::task, list_voices},
                    CommandSpec{"rename_voice", CommandMode::task, rename_voice},
                    CommandSpec{"mark_voice_self", CommandMode::task, mark_voice_self},
                    CommandSpec{"forget_voice", CommandMode::task, forget_voice},
                    CommandSpec{"wipe_all_voice_data", CommandMode::task, wipe_all_voice_data}}) {
    if (auto added = table.add(std::move(spec)); !added) return added;
  }
  return {};
}

}  // namespace kelvanto::app::voices
