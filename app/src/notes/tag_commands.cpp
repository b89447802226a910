// The parts of a note that belong to the user: tags, manual topics and the "My notes" section,
// and the vault-wide tag list for pickers.
#include <algorithm>
#include <set>

#include "kelvanto/app/notes/note_summary.hpp"
#include "kelvanto/base/unicode.hpp"
#include "kelvanto/vault/note_body.hpp"
#include "kelvanto/vault/note_reads.hpp"
#include "kelvanto/vault/topic_edits.hpp"
#include "kelvanto/vault/transcript_save.hpp"
#include "note_access.hpp"
#include "note_edit.hpp"
#include "note_families.hpp"

namespace kelvanto::app::notes {
namespace {

using Json = nlohmann::ordered_json;

// Folds A to Z only and compares other bytes exactly: "Work" equals "wORK", but "É" and "é"
// differ. Lengths must match.
bool equals_ascii_fold(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// The old manual topics come out of the tags (ASCII case folded), the new ones go in front.
void swap_manual_topics(vault::Frontmatter& header, const std::vector<std::string>& new_topics) {
  // Has to be read before set_manual_topics_key below replaces it, or the old topics could no
  // longer be told from ordinary tags.
  const std::vector<std::string> old_topics = vault::manual_topics_of(header);
  // With tags [work, Alpha, Home], old topics [alpha] and new topics [beta, home], Alpha is
  // dropped and the list becomes [beta, home, work, Home]; the pass below then removes Home as a
  // repeat of home.
  std::vector<std::string> tags = new_topics;
  for (std::string& tag : header.tags) {
    const bool was_topic = std::ranges::any_of(
        old_topics, [&](const std::string& topic) { return equals_ascii_fold(tag, topic); });
    if (!was_topic) tags.push_back(std::move(tag));
  }
  std::set<std::string, std::less<>> seen;
  // The tags worth keeping have been moved out by now, so clearing loses only old topics.
  header.tags.clear();
  for (std::string& tag : tags) {
    // insert reports whether the lower-case form is new, so the first spelling stays. As new
    // topics stand in front, theirs wins over that of an older tag.
    if (seen.insert(base::unicode::to_lower(tag)).second) header.tags.push_back(std::move(tag));
  }
  vault::set_manual_topics_key(header, new_topics);
}

// Built from the index rows, so no note file is opened by this function.
CommandReply list_all_tags(CommandContext& context) {
  auto vault = current_vault(context);
  if (!vault) return std::unexpected(vault.error());
  auto rows = [&] { return (*vault)->lock_index()->list_notes(); }();
  if (!rows) return failed(rows.error());
  std::vector<std::pair<std::string, std::string>> taken;  // lower-case form, first spelling
  std::set<std::string, std::less<>> seen;
  for (const vault::NoteRow& row : *rows) {
    for (const std::string& tag : row.tags) {
      std::string lower = base::unicode::to_lower(tag);
      // insert copies the lower-case form, which leaves it free to be moved afterwards. If one row
      // has "Work" and a later one "work", the list shows "Work".
      if (seen.insert(lower).second) taken.emplace_back(std::move(lower), tag);
    }
  }
  // Orders by the lower-case form, so "apple" comes before "Zebra", which a plain byte order would
  // put first.
  std::ranges::stable_sort(taken, {}, &std::pair<std::string, std::string>::first);
  Json reply = Json::array();
  for (auto& [lower, tag] : taken) reply.push_back(std::move(tag));
  return reply;
}

// Replaces the whole tag list, so the caller must send the tags to keep as well as the new ones.
CommandReply update_note_tags(CommandContext& context) {
  auto id = context.args().required_string("id");
  if (!id) return std::unexpected(id.error());
  auto tags = context.args().required_string_list("tags");
  if (!tags) return std::unexpected(tags.error());
  auto vault = current_vault(context);
  if (!vault) return std::unexpected(vault.error());
  const auto edited = edit_note(**vault, *id, NoteFile::indexed, [&](vault::Note& note) {
    note.frontmatter.tags = vault::normalize_tags(*tags);
  });
  if (!edited) return failed(edited.error());
  // edit_note returns only a path, so the new row is fetched by id. The note's lock is already
  // released at this point, which is why a missing row is handled.
  auto row = vault::note_row(**vault, *id);
  if (!row) return failed(row.error());
  if (!*row) return std::unexpected("note " + *id + " vanished from the index just after it was re-indexed");
  return serialize_note_summary(**row);
}

CommandReply get_manual_notes(CommandContext& context) {
  auto id = context.args().required_string("id");
  if (!id) return std::unexpected(id.error());
  auto vault = current_vault(context);
  if (!vault) return std::unexpected(vault.error());
  auto notes = vault::read_manual_notes(**vault, *id);
  if (!notes) return failed(notes.error());
  // Keeps two cases apart: no value becomes null, while an empty text stays an empty string.
  return *notes ? Json(**notes) : Json(nullptr);
}

CommandReply set_manual_notes(CommandContext& context) {
  auto id = context.args().required_string("id");
  if (!id) return std::unexpected(id.error());
  auto text = context.args().required_string("notes");
  if (!text) return std::unexpected(text.error());
  auto vault = current_vault(context);
  if (!vault) return std::unexpected(vault.error());
  // A draft named by the id is edited in preference to the indexed note. Only the "My notes"
  // section is handed new text; the frontmatter is written back as read.
  const auto edited = edit_note(**vault, *id, NoteFile::draft_or_indexed, [&](vault::Note& note) {
    note.body = vault::replace_my_notes_section(note.body, *text);
  });
  if (!edited) return failed(edited.error());
  return Json(nullptr);
}

CommandReply set_manual_topics(CommandContext& context) {
  auto id = context.args().required_string("id");
  if (!id) return std::unexpected(id.error());
  auto topics = context.args().required_string_list("topics");
  if (!topics) return std::unexpected(topics.error());
  auto vault = current_vault(context);
  if (!vault) return std::unexpected(vault.error());
  // Normalized once, before the edit, so the tags and the manual topics key receive the same list.
  const std::vector<std::string> new_topics = vault::normalize_tags(*topics);
  // Accepts a draft as set_manual_notes does, whereas update_note_tags works on the indexed file
  // alone.
  const auto edited = edit_note(**vault, *id, NoteFile::draft_or_indexed,
                                [&](vault::Note& note) { swap_manual_topics(note.frontmatter, new_topics); });
  if (!edited) return failed(edited.error());
  return Json(nullptr);
}

}  // namespace

// The first refused command ends the registration, and those after it are not tried.
Added add_tag_commands(CommandTable& table) {
  for (const CommandSpec& spec : {CommandSpec{"list_all_tags", CommandMode::task, list_all_tags},
                                  CommandSpec{"update_note_tags", CommandMode::task, update_note_tags},
                                  CommandSpec{"get_manual_notes", CommandMode::task, get_manual_notes},
                                  CommandSpec{"set_manual_notes", CommandMode::task, set_manual_notes},
                                  CommandSpec{"set_manual_topics", CommandMode::task, set_manual_topics}}) {
    if (auto added = table.add(spec); !added) return added;
  }
  return {};
}

}  // namespace kelvanto::app::notes
