/*
 * Merges newly generated summary data into a stored note while its action items keep their
 * identity. Under the note's lock the merge reads the note, pairs incoming items with stored ones,
 * fills in missing ids, updates the header and renders the items as a checklist in the body. It
 * then writes the file, indexes it and reads the row back. The flag for a degraded summary is
 * changed under the same lock, whereas the helpers for statuses, anchors and the checklist section
 * take none.
 */
#include "kelvanto/vault/summary_merge.hpp"

#include <algorithm>
#include <functional>
#include <mutex>

#include "kelvanto/base/unicode.hpp"
#include "kelvanto/vault/index_entry.hpp"
#include "kelvanto/vault/note.hpp"
#include "kelvanto/vault/note_body.hpp"
#include "kelvanto/vault/note_files.hpp"
#include "kelvanto/vault/vault.hpp"
#include "summary_merge_note.hpp"

namespace kelvanto::vault {

namespace yaml = base::yaml;

namespace {

// The fields a person edits; any difference from the stored item makes the item manual.
constexpr std::string_view kEditedFields[] = {"text", "owner", "due", "status", "done"};

// A missing field reads the same as a blank one, so going from one to the other does not count as
// an edit.
std::string trimmed_text_field(const yaml::Node& item, std::string_view name) {
  const yaml::Node* value = item.find(name);
  if (value == nullptr) return {};
  const std::optional<std::string_view> text = value->as_string();
  return text ? std::string(base::unicode::trim(*text)) : std::string();
}

// Entries without text share the key of an empty text, so they can be matched with one another.
std::string item_key(const yaml::Node& item) {
  const yaml::Node* text = item.is_mapping() ? item.find("text") : nullptr;
  const std::optional<std::string_view> value = text ? text->as_string() : std::nullopt;
  return normalize_item_key(value.value_or(""));
}

bool is_string_field(const yaml::Node& item, std::string_view name) {
  const yaml::Node* value = item.find(name);
  return value != nullptr && value->as_string().has_value();
}

// The status an item reads as: a text `status` read leniently (unknown words are todo), else the
// `done` flag. Only for entries that read as action items.
ActionStatus item_status(const yaml::Node& item) {
  const std::optional<ActionItem> read = ActionItem::from_yaml(item);
  return read ? read->status : ActionStatus(ActionStatus::todo);
}

// Returns copies, so changes to the items reach the note only when the list is set again. Anything
// but a sequence counts as empty.
std::vector<yaml::Node> list_items(const yaml::Node* value) {
  if (value == nullptr || !value->is_sequence()) return {};
  return value->items();
}

void mark_manual(yaml::Node& item) {
  if (item.is_mapping()) set_extra_key(item.entries(), text_key("source"), yaml::Node::string("manual"));
}

// A copy of the incoming item carrying forward what only the stored one knows (identity,
// creation time, meeting, topics, a due date that still fits the due text).
yaml::Node merge_matched(const yaml::Node& incoming, const yaml::Node& stored) {
  yaml::Node merged = incoming;
  if (!merged.is_mapping() || !stored.is_mapping()) return merged;
  const bool due_changed = trimmed_text_field(stored, "due") != trimmed_text_field(incoming, "due");
  for (const yaml::Entry& entry : stored.entries()) {
    const std::optional<std::string_view> name = entry.key.as_string();
    if (name) {
      // An edited field that the incoming item lacks was cleared, so the stored value must not
      // come back.
      if (std::ranges::find(kEditedFields, *name) != std::end(kEditedFields)) continue;
      // When the due text goes from "Friday" to "Monday", the stored date belongs to the old text.
      if (*name == "due_date" && due_changed) continue;
    }
    const bool present =
        std::ranges::any_of(merged.entries(), [&](const yaml::Entry& e) { return e.key == entry.key; });
    // The incoming value wins where both have the key. A stored "source" therefore survives only
    // if the incoming item brings none.
    if (!present) merged.entries().push_back(entry);
  }
  for (std::string_view field : kEditedFields) {
    if (trimmed_text_field(stored, field) != trimmed_text_field(incoming, field)) {
      mark_manual(merged);
      break;
    }
  }
  return merged;
}

// For each incoming item, the stored item it continues, if any.
std::vector<std::optional<std::size_t>> match_items(const std::vector<yaml::Node>& incoming,
                                                    const std::vector<yaml::Node>& stored) {
  std::vector<std::string> stored_keys;
  for (const yaml::Node& item : stored) stored_keys.push_back(item_key(item));
  // Each stored item can be used once, so two items with equal text are paired one to one and do
  // not end up with the same id.
  std::vector<bool> taken(stored.size(), false);
  std::vector<std::optional<std::size_t>> matches(incoming.size());

  for (std::size_t i = 0; i < incoming.size(); ++i) {
    const std::string key = item_key(incoming[i]);
    std::optional<std::size_t> found;
    // The same position is tried first, which keeps items with equal text in their order.
    // Otherwise the first free item with that text is taken: stored [A, B] and incoming [B, A]
    // give matches 1 and 0.
    if (i < stored.size() && !taken[i] && stored_keys[i] == key) {
      found = i;
    } else {
      for (std::size_t j = 0; j < stored.size(); ++j) {
        if (!taken[j] && stored_keys[j] == key) {
          found = j;
          break;
        }
      }
    }
    if (found) {
      taken[*found] = true;
      matches[i] = found;
    }
  }
  // A text edited in place keeps its place and identity.
  for (std::size_t i = 0; i < incoming.size(); ++i) {
    // This needs the first pass to be complete, or a guess by position could take an item that a
    // later entry matches by text. With stored [A, B] and incoming [N, A, B], A and B are matched
    // first and N stays new; with incoming [N, B], N continues A.
    if (!matches[i] && i < stored.size() && !taken[i]) {
      taken[i] = true;
      matches[i] = i;
    }
  }
  return matches;
}

// An item "Send draft" with owner "Sales", due "Friday" and status in progress gives "- [ ] Send
// draft — Sales (due Friday) (in progress)", followed by its anchor if it has an id. Only a done
// item gets a ticked box; cancelled and deferred ones are told apart by their suffix.
std::string render_item_line(const yaml::Node& item) {
  const ActionStatus status = item_status(item);
  std::string line = status == ActionStatus::done ? "- [x] " : "- [ ] ";
  line += trimmed_text_field(item, "text");
  if (const std::string owner = trimmed_text_field(item, "owner"); !owner.empty()) line += " \u2014 " + owner;
  if (const std::string due = trimmed_text_field(item, "due"); !due.empty()) line += " (due " + due + ")";
  switch (status) {
    case ActionStatus::in_progress:
      line += " (in progress)";
      break;
    case ActionStatus::cancelled:
      line += " (cancelled)";
      break;
    case ActionStatus::deferred:
      line += " (deferred)";
      break;
    default:
      break;
  }
  if (const std::string id = trimmed_text_field(item, "id"); !id.empty())
    line += " " + action_item_anchor(id);
  line = list_item_text(line);
  line += '\n';
  return line;
}

std::string action_items_section(const yaml::Node* action_items) {
  std::string section(kActionItemsHeading);
  section += "\n\n";
  bool any = false;
  for (const yaml::Node& item : list_items(action_items)) {
    // Entries without text are not shown. If that leaves nothing, the section gets the line for no
    // items, so it is not left blank under its heading.
    if (!item.is_mapping() || trimmed_text_field(item, "text").empty()) continue;
    section += render_item_line(item);
    any = true;
  }
  if (!any) {
    section += kNoneCapturedLine;
    section += '\n';
  }
  section += '\n';
  return section;
}

}  // namespace

void normalize_action_items(std::vector<yaml::Node>& items, std::string_view note_id, base::UtcInstant now,
                            base::IdSource& ids, OtherEntries others) {
  auto modeled = [](const yaml::Node& item) { return ActionItem::from_yaml(item).has_value(); };
  if (others == OtherEntries::drop) std::erase_if(items, std::not_fn(modeled));
  for (yaml::Node& item : items) {
    // With the other entries kept, those that do not read as action items pass through unchanged.
    if (!modeled(item)) continue;
    const yaml::Node* id = item.find("id");
    if (id == nullptr || !id->as_string() || id->as_string()->empty()) {
      set_extra_key(item.entries(), text_key("id"), yaml::Node::string(ids.new_ulid()));
      // The creation time is filled in only together with a new id. An item that already has an id
      // but no time is left so, as its true age is not known here.
      if (!is_string_field(item, "created"))
        set_extra_key(item.entries(), text_key("created"),
                      yaml::Node::timestamp(base::format_rfc3339(now, base::UtcSuffix::plus_zero)));
    }
    if (!is_string_field(item, "source_meeting") && !note_id.empty())
      set_extra_key(item.entries(), text_key("source_meeting"), yaml::Node::string(std::string(note_id)));
    set_action_item_status_value(item, item_status(item));
  }
}

bool set_action_item_status_value(yaml::Node& item, ActionStatus status) {
  // The copy lets the caller learn whether the write changed anything.
  const yaml::Node before = item;
  write_action_status(item, status);
  return !(item == before);
}

// Only ASCII letters are lowered: the id "01HX" gives "^ai-01hx".
std::string action_item_anchor(std::string_view id) {
  std::string anchor = "^ai-";
  for (char c : base::unicode::trim(id))
    anchor += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  return anchor;
}

std::string render_action_items_section(std::string_view base_md, const yaml::Node* action_items) {
  const bool has_items = !list_items(action_items).empty();
  const std::optional<std::size_t> heading = find_heading(base_md, kActionItemsHeading);
  // Without items a section is not added, but one that is already there is still rewritten below
  // to say that there are none.
  if (!has_items && !heading) return std::string(base_md);

  const std::string section = action_items_section(action_items);
  if (heading) {
    // The section ends at the next heading: what follows is another section, the user's or ours.
    const std::optional<std::size_t> next = next_heading_line(base_md, *heading);
    std::string body(base_md.substr(0, *heading));
    body += section;
    if (next) body += base_md.substr(*next);
    return body;
  }
  // A new section goes before the transcript, or at the end if there is none: npos then makes
  // substr take the whole text.
  const std::optional<std::size_t> transcript = find_heading(base_md, kTranscriptHeading);
  std::string body(base_md.substr(0, transcript.value_or(std::string_view::npos)));
  // Ends the text before the section with a blank line. An empty body needs none, and the section
  // starts it.
  if (!body.empty()) {
    while (!body.ends_with("\n\n")) body += '\n';
  }
  body += section;
  if (transcript) body += base_md.substr(*transcript);
  return body;
}

std::expected<NoteRow, VaultError> merge_generated_into_note(
    Vault& vault, std::string_view note_id, std::vector<std::string> participants,
    std::vector<std::string> tags, const ExtraMap& extra, std::string_view summary_md, base::Clock& clock,
    base::IdSource& ids, const StandsFor& stands_for) {
  // Held from the read to the last write, so another holder of this lock cannot change the note in
  // between. The guard is declared after the pointer and so unlocks before the pointer lets go of
  // the lock.
  const std::shared_ptr<NoteLock> lock = vault.note_lock(note_id);
  std::lock_guard guard(*lock);

  auto note = read_indexed_note(vault, note_id);
  if (!note) return std::unexpected(std::move(note.error()));
  Frontmatter& header = note->frontmatter;

  header.participants = std::move(participants);
  header.tags = std::move(tags);

  // Stored entries the incoming list does not stand for (a person's plain string beside a
  // generated list, a number) were no one's to replace: they stay where they were.
  std::vector<yaml::Node> stored;
  // Each kept entry remembers its position in the full stored list, not among the kept ones.
  std::vector<std::pair<std::size_t, yaml::Node>> kept;
  const std::vector<yaml::Node> stored_all = list_items(find_extra_key(header.extra, kActionItemsKey));
  for (std::size_t at = 0; at < stored_all.size(); ++at) {
    const yaml::Node& item = stored_all[at];
    // Without a rule from the caller, the incoming list stands for whatever reads as an action
    // item.
    const bool stood_for = stands_for ? stands_for(item) : ActionItem::from_yaml(item).has_value();
    if (stood_for) {
      stored.push_back(item);
    } else {
      kept.emplace_back(at, item);
    }
  }
  const std::vector<yaml::Node> incoming = list_items(find_extra_key(extra, kActionItemsKey));
  const std::vector<std::optional<std::size_t>> matches = match_items(incoming, stored);
  std::vector<yaml::Node> merged;
  for (std::size_t i = 0; i < incoming.size(); ++i) {
    if (matches[i]) {
      merged.push_back(merge_matched(incoming[i], stored[*matches[i]]));
    } else {
      merged.push_back(incoming[i]);
      mark_manual(merged.back());
    }
  }
  // Runs before the kept entries return, so those are given no ids, times or statuses.
  normalize_action_items(merged, note_id, clock.now_utc(), ids);
  // Positions rise, so each insert already counts the kept entries before it. If x and y were kept
  // from [x, A, y] and the merged list is [A], x goes in at 0 and y at 2. A position beyond a
  // shortened list becomes its end.
  for (auto& [at, item] : kept)
    merged.insert(merged.begin() + static_cast<std::ptrdiff_t>(std::min(at, merged.size())), std::move(item));

  // Replaced keys keep their places; one the merge no longer has goes.
  for (std::string_view replaced : {kSummaryKey, kActionItemsKey, kDecisionsKey}) {
    // Kept entries hold the action items key in place even when the incoming data has no such key.
    const bool stays =
        find_extra_key(extra, replaced) != nullptr || (replaced == kActionItemsKey && !merged.empty());
    if (!stays) remove_extra_key(header.extra, text_key(replaced));
  }
  for (const yaml::Entry& entry : extra) set_extra_key(header.extra, entry.key, entry.value);
  // Must follow the loop above, which has just stored the incoming items as they came, without the
  // merged ids and kept entries.
  if (!merged.empty())
    set_extra_key(header.extra, text_key(kActionItemsKey), yaml::Node::sequence(std::move(merged)));

  // Taken from the old body, since the incoming summary does not replace the transcript. The same
  // text goes into the new body and the index.
  const std::optional<std::string> transcript = split_transcript_section(note->body);
  // The list is read back from the header because `merged` was moved into it.
  const std::string upper =
      render_action_items_section(summary_md, find_extra_key(header.extra, kActionItemsKey));
  const std::string body = render_note_body(note->body, transcript, upper);

  // The file is written before the index. If indexing fails, the caller gets the error although
  // the file already holds the merge.
  if (auto written = write_note_file(note->path, header, body); !written)
    return std::unexpected(std::move(written.error()));
  if (auto indexed = index_note(vault, note->path, header, body, transcript.value_or("")); !indexed)
    return std::unexpected(std::move(indexed.error()));
  return read_back_row(vault, header.id);
}

std::expected<void, VaultError> set_summary_degraded(Vault& vault, std::string_view note_id, bool degraded) {
  const std::shared_ptr<NoteLock> lock = vault.note_lock(note_id);
  std::lock_guard guard(*lock);

  auto note = read_indexed_note(vault, note_id);
  if (!note) return std::unexpected(std::move(note.error()));
  // The key is removed when the flag is off, so a note carries it only while it is true.
  if (degraded) {
    set_extra_key(note->frontmatter.extra, text_key(kSummaryDegradedKey), yaml::Node::boolean(true));
  } else {
    remove_extra_key(note->frontmatter.extra, text_key(kSummaryDegradedKey));
  }
  // Only the file is written here; the index row is not updated.
  return write_note_file(note->path, note->frontmatter, note->body);
}

}  // namespace kelvanto::vault
