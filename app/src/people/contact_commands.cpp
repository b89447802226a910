// Saving, reading, listing and deleting contacts, and the meetings a contact took part in.
#include <fmt/format.h>

#include <set>

#include "../notes/note_access.hpp"
#include "contact_input.hpp"
#include "contact_json.hpp"
#include "contact_sync.hpp"
#include "kelvanto/app/notes/note_summary.hpp"
#include "kelvanto/base/unicode.hpp"
#include "kelvanto/vault/contacts_merge.hpp"
#include "kelvanto/vault/contacts_vault.hpp"
#include "people_access.hpp"
#include "people_families.hpp"

namespace kelvanto::app::people {
namespace {

using Json = nlohmann::ordered_json;

// Trimmed; empty after trimming counts as absent.
std::optional<std::string> cleaned(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const auto trimmed = base::unicode::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// A full replacement, not a patch: a field absent or blank in the input clears the stored one, and
// the old aliases and voice id go too. The timestamps are left to the caller.
void apply_input(vault::ContactFrontmatter& header, const ContactInput& input, std::string name) {
  header.name = std::move(name);
  header.company = cleaned(input.company);
  header.email = cleaned(input.email);
  header.role = cleaned(input.role);
  header.phone = cleaned(input.phone);
  header.aliases.clear();
  for (const auto& alias : input.aliases) {
    const auto trimmed = base::unicode::trim(alias);
    if (!trimmed.empty()) header.aliases.emplace_back(trimmed);
  }
  header.voice_id = input.voice_id;
}

// Commands taking a slug go through here first, so a malformed one is refused before the vault is
// opened.
std::expected<std::string, std::string> slug_arg(const CommandContext& context) {
  auto slug = context.args().required_string("slug");
  if (!slug) return std::unexpected(slug.error());
  if (auto checked = check_contact_slug(*slug); !checked) return std::unexpected(checked.error());
  return *slug;
}

// Writes the contact under its lock: a stored file is re-read there, so nothing written
// meanwhile is lost.
std::expected<void, std::string> write_saved_contact(AppState& state, const vault::Vault& vault,
                                                     const std::string& slug, const ContactInput& input,
                                                     const std::string& name, bool merge) {
  // Held until the function returns, covering both the read and the write.
  const auto lock = lock_contact(state, slug);
  const auto now = now_utc();
  auto stored = vault::read_contact(vault, slug);
  // An unreadable file stops the save; treating it as absent would overwrite it with a new
  // contact.
  if (!stored) return std::unexpected(stored.error().message());
  vault::Contact target{slug, {}, input.notes};
  // Three cases: no file creates a contact with both timestamps set to now; a merge builds the
  // input as a full contact and lets merge_contact_fields combine the two; otherwise the input
  // overwrites the stored fields.
  if (!*stored) {
    apply_input(target.frontmatter, input, name);
    target.frontmatter.created_at = target.frontmatter.updated_at = now;
  } else if (merge) {
    vault::Contact given{slug, {}, input.notes};
    apply_input(given.frontmatter, input, name);
    given.frontmatter.created_at = given.frontmatter.updated_at = now;
    target = vault::merge_contact_fields(**stored, given, now);
  } else {
    // Starting from the stored header keeps created_at and whatever else apply_input does not set.
    // The body is not carried over: it is already input.notes, from where `target` was built.
    target.frontmatter = (*stored)->frontmatter;
    apply_input(target.frontmatter, input, name);
    target.frontmatter.updated_at = now;
  }
  auto written = vault::write_contact_file(vault.root(), slug, target.frontmatter, target.body);
  if (!written) return std::unexpected(written.error().message());
  return {};
}

// Settles which contact is meant, writes it, then replies with the file as read back. An explicit
// slug replaces that contact's fields, or creates it if there is no such file; without a slug, a
// contact found by name is merged into, and failing that a new slug is made.
CommandReply save_contact(CommandContext& context) {
  auto raw = context.args().required_value("input");
  if (!raw) return std::unexpected(raw.error());
  auto input = decode_contact_input(*raw);
  if (!input) return std::unexpected(fmt::format("invalid args `input` for command `save_contact`: {}", input.error()));
  if (input->slug) {
    if (auto checked = check_contact_slug(*input->slug); !checked) return std::unexpected(checked.error());
  }
  // The trimmed name is used throughout: for the lookup, the slug, the header and the gallery. A
  // name of only spaces is refused before the vault is opened.
  const std::string name(base::unicode::trim(input->name));
  if (name.empty()) return std::unexpected(std::string("name cannot be empty"));
  auto scope = people_scope(context);
  if (!scope) return std::unexpected(scope.error());
  const vault::Vault& vault = *scope->vault;

  std::string slug;
  bool merge = false;
  if (input->slug) {
    slug = *input->slug;
  } else {
    auto found = vault::find_contact_by_name(vault, name);
    if (!found) return notes::failed(found.error());
    // Saving "Ada" without a slug when a contact is found by that name reuses its slug and merges,
    // so a caller who did not know of the contact does not wipe its fields.
    if (*found) {
      slug = (*found)->slug;
      merge = true;
    }
  }
  if (slug.empty()) {
    // Held from choosing the slug until the file exists. Otherwise two saves of the same new name
    // could both be given the same free slug, and the second would overwrite the first. The
    // contact lock is taken inside this one, so code holding a contact lock must not ask for the
    // naming mutex.
    const std::lock_guard naming(scope->state->contact_locks.naming_mutex());
    slug = unique_contact_slug(vault, name);
    if (auto written = write_saved_contact(*scope->state, vault, slug, *input, name, false); !written)
      return std::unexpected(written.error());
  } else if (auto written = write_saved_contact(*scope->state, vault, slug, *input, name, merge); !written) {
    return std::unexpected(written.error());
  }

  auto saved = vault::read_contact(vault, slug);
  if (!saved) return notes::failed(saved.error());
  if (!*saved) return std::unexpected(std::string("contact missing after write"));
  // Uses the voice id read back from the file, not the one in the input, so it matches what the
  // write or merge actually left there.
  if (const auto voice = (*saved)->frontmatter.voice_id) {
    // Best effort: the contact stays saved whatever the gallery says.
    (void)with_gallery(*scope->state, [&](voiceid::Gallery& gallery) { return gallery.rename_speaker(*voice, name); });
  }
  return serialize_contact(**saved);
}

CommandReply get_contact(CommandContext& context) {
  auto slug = slug_arg(context);
  if (!slug) return std::unexpected(slug.error());
  auto scope = people_scope(context);
  if (!scope) return std::unexpected(scope.error());
  auto contact = vault::read_contact(*scope->vault, *slug);
  if (!contact) return notes::failed(contact.error());
  // An unknown slug is answered with null, not an error; errors are kept for a bad slug, an
  // unavailable scope or a failed read.
  if (!*contact) return nullptr;
  return serialize_contact(**contact);
}

// A gallery failure becomes an empty set, so list_contacts still answers, with has_voice_sample
// false for each contact.
std::set<std::int64_t> voices_with_clips(AppState& state) {
  auto ids = read_gallery(state, [](base::SqliteConnection& db) { return voiceid::Gallery::speakers_with_clips(db); });
  return ids ? *ids : std::set<std::int64_t>{};
}

CommandReply list_contacts(CommandContext& context) {
  auto scope = people_scope(context);
  if (!scope) return std::unexpected(scope.error());
  auto contacts = vault::list_contacts(*scope->vault);
  if (!contacts) return notes::failed(contacts.error());
  // Fetched once before the loop, so the gallery is not queried again for each contact.
  const auto with_clips = voices_with_clips(*scope->state);
  Json out = Json::array();
  for (const auto& contact : *contacts) {
    Json entry = serialize_contact(contact);
    const auto voice = contact.frontmatter.voice_id;
    // has_value() comes first because a contact without a voice has nothing to dereference.
    entry["has_voice_sample"] = voice.has_value() && with_clips.contains(*voice);
    out.push_back(std::move(entry));
  }
  return out;
}

CommandReply delete_contact(CommandContext& context) {
  auto slug = slug_arg(context);
  if (!slug) return std::unexpected(slug.error());
  auto scope = people_scope(context);
  if (!scope) return std::unexpected(scope.error());
  {
    // The block ends the contact lock before the marker below is stored.
    const auto lock = lock_contact(*scope->state, *slug);
    if (auto deleted = vault::delete_contact(*scope->vault, *slug); !deleted) return notes::failed(deleted.error());
  }
  // Reached only after a successful delete. Relaxed order makes the store itself atomic but orders
  // no other memory, so a reader must not infer from -1 that other writes are visible.
  scope->state->contact_backfill_marker.store(-1, std::memory_order_relaxed);
  return nullptr;
}

// Matches by name, not by slug or voice: a note counts when one of its participant strings equals
// the contact's name or an alias, ignoring case.
CommandReply contact_meetings(CommandContext& context) {
  auto slug = slug_arg(context);
  if (!slug) return std::unexpected(slug.error());
  auto scope = people_scope(context);
  if (!scope) return std::unexpected(scope.error());
  auto contact = vault::read_contact(*scope->vault, *slug);
  if (!contact) return notes::failed(contact.error());
  Json out = Json::array();
  // Unlike get_contact, an unknown slug gives an empty array here, so the reply is a list whenever
  // the command succeeds.
  if (!*contact) return out;
  // Whole strings are compared: a contact "Ann Lee" with the alias "Annie" matches the participant
  // "ANNIE" but not "Ann". The set also absorbs an alias that repeats the name.
  std::set<std::string> keys{base::unicode::to_lower((*contact)->frontmatter.name)};
  for (const auto& alias : (*contact)->frontmatter.aliases) keys.insert(base::unicode::to_lower(alias));
  auto rows = scope->vault->lock_index()->list_notes();
  if (!rows) return notes::failed(rows.error());
  for (const auto& row : *rows) {
    // any_of adds a note once even if several of its participants match. Results keep the order in
    // which the index listed the notes.
    const bool took_part = std::ranges::any_of(
        row.participants, [&](const std::string& participant) { return keys.contains(base::unicode::to_lower(participant)); });
    if (took_part) out.push_back(serialize_note_summary(row));
  }
  return out;
}

}  // namespace

// Stops at the first command the table refuses and returns that result, so the commands after it
// are not added.
Added add_contact_commands(CommandTable& table) {
  for (auto spec : {CommandSpec{"save_contact", CommandMode::task, save_contact},
                    CommandSpec{"get_contact", CommandMode::task, get_contact},
                    CommandSpec{"list_contacts", CommandMode::task, list_contacts},
                    CommandSpec{"delete_contact", CommandMode::task, delete_contact},
                    CommandSpec{"contact_meetings", CommandMode::task, contact_meetings}}) {
    if (auto added = table.add(std::move(spec)); !added) return added;
  }
  return {};
}

}  // namespace kelvanto::app::people
