#include "kelvanto/vault/accountability_vault.hpp"

#include "kelvanto/vault/accountability_brief.hpp"
#include "kelvanto/vault/accountability_graph.hpp"
#include "kelvanto/vault/accountability_owners.hpp"
#include "kelvanto/vault/note_reads.hpp"
#include "kelvanto/vault/vault.hpp"

namespace kelvanto::vault {

std::expected<std::vector<NoteRow>, VaultError> list_notes(Vault& vault) {
  return vault.lock_index()->list_notes();
}

std::expected<std::vector<AccountabilityNote>, VaultError> accountability_snapshot(Vault& vault) {
  auto rows = list_notes(vault);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<AccountabilityNote> notes;
  notes.reserve(rows->size());
  for (NoteRow& row : *rows) {
    auto note = read_note(vault, row.id);
    if (!note) continue;
    notes.push_back(accountability_note(std::move(row.id), std::move(row.title), row.started_at,
                                        std::move(row.participants), note->frontmatter));
  }
  return notes;
}

std::expected<void, VaultError> resolve_owner_contacts(const Vault& vault,
                                                       std::span<AccountabilityItem> items) {
  return resolve_owner_contacts(vault.root(), items);
}

std::expected<void, VaultError> complete_prep_brief(Vault& vault, PrepBrief& brief) {
  return complete_prep_brief(vault.root(), brief, [&](std::string_view id) { return read_note(vault, id); });
}

std::expected<PrepBrief, VaultError> prep_brief(Vault& vault, std::span<const std::string> attendees,
                                                std::optional<std::string_view> topic, base::UtcInstant now) {
  auto notes = accountability_snapshot(vault);
  if (!notes) return std::unexpected(std::move(notes.error()));
  PrepBrief brief = build_prep_brief(*notes, attendees, topic, now);
  if (auto completed = complete_prep_brief(vault, brief); !completed)
    return std::unexpected(completed.error());
  return brief;
}

}  // namespace kelvanto::vault
