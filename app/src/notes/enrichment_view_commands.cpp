// What the note view asks of a note's enrichment: how far a running pass has come, and the
// participants of its speakers side file with the contacts their voices belong to now.
#include "../participants/participant_json.hpp"
#include "kelvanto/app/pipeline/speakers.hpp"
#include "kelvanto/vault/contact_lookup.hpp"
#include "note_access.hpp"
#include "note_families.hpp"

namespace kelvanto::app::notes {
namespace {

using Json = nlohmann::ordered_json;

CommandReply note_enrichment_state(CommandContext& context) {
  auto id = context.args().required_string("id");
  if (!id) return std::unexpected(id.error());
  auto state = context.state();
  if (!state) return std::unexpected(state.error());
  std::optional<pipeline::EnrichmentState> entry;
  {
    auto& states = (**state).enrichment_states;
    std::lock_guard lock(states.mutex);
    if (const auto found = states.value.find(*id); found != states.value.end()) entry = found->second;
  }
  if (!entry) return Json(nullptr);
  return Json{{"phase", entry->phase},
              {"pct", entry->pct},
              {"run_pct", entry->run_pct},
              {"step_started_at_ms", entry->step_started_at_ms},
              {"run_started_at_ms", entry->run_started_at_ms}};
}

// The stored slugs are not trusted: each matched voice is looked up among the contacts of now.
CommandReply note_speakers(CommandContext& context) {
  auto note = note_by_id_arg(context);
  if (!note) return std::unexpected(note.error());
  if (!note->row) return Json(nullptr);
  const auto path = pipeline::speakers_sidecar_path(note->vault->root(), *note->row);
  if (!path) return Json(nullptr);
  auto speakers = voiceid::read_speakers_sidecar(*path);
  if (!speakers) return std::unexpected(speakers.error().message());
  if (!*speakers) return Json(nullptr);
  auto& participants = (**speakers).participants;
  for (auto& participant : participants) {
    std::optional<std::string> slug;
    if (participant.speaker_id && participant.matched) {
      const auto contact = vault::find_contact_by_voice(*note->vault, *participant.speaker_id);
      if (contact && *contact) slug = (**contact).slug;
    }
    participant.contact_slug = std::move(slug);
  }
  return participants::serialize_participants(participants);
}

}  // namespace

Added add_enrichment_view_commands(CommandTable& table) {
  if (auto added = table.add({"note_enrichment_state", CommandMode::task, note_enrichment_state}); !added)
    return added;
  return table.add({"note_speakers", CommandMode::task, note_speakers});
}

}  // namespace kelvanto::app::notes
