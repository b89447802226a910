// The metadata panel of a note: its editable metadata read and written back in the vocabulary of
// generated summaries, and the meeting type set by hand.
#include <fmt/format.h>

#include "kelvanto/app/notes/note_summary.hpp"
#include "kelvanto/app/pipeline/summary_step.hpp"
#include "kelvanto/app/pipeline/summary_values.hpp"
#include "kelvanto/base/unicode.hpp"
#include "kelvanto/base/yaml.hpp"
#include "kelvanto/vault/note_reads.hpp"
#include "kelvanto/vault/summary_merge.hpp"
#include "metadata_json.hpp"
#include "note_access.hpp"
#include "note_edit.hpp"
#include "note_families.hpp"

namespace kelvanto::app::notes {
namespace {

namespace yaml = base::yaml;
using Json = nlohmann::ordered_json;

// These two keys live among the header's extra keys, not in fields of their own, and are written
// and removed as a pair.
constexpr std::string_view kMeetingTypeKey = "meeting_type";
constexpr std::string_view kMeetingTypeSourceKey = "meeting_type_source";

// The extra-key helpers take YAML nodes for keys as well as values. In panel_summary a local
// variable of the same name hides this function.
yaml::Node text(std::string_view value) {
  return yaml::Node::string(std::string(value));
}

// A blank type clears both keys; a set one records that a person chose it.
void apply_meeting_type(vault::Frontmatter& header, std::string_view meeting_type) {
  // Does not trim: set_meeting_type has done so already, which is why a type of spaces alone ends
  // up here as empty.
  if (meeting_type.empty()) {
    vault::remove_extra_key(header.extra, text(kMeetingTypeKey));
    // Goes together with the type, or the header would still name a source for a type it no longer
    // has.
    vault::remove_extra_key(header.extra, text(kMeetingTypeSourceKey));
    return;
  }
  vault::set_extra_key(header.extra, text(kMeetingTypeKey), text(meeting_type));
  vault::set_extra_key(header.extra, text(kMeetingTypeSourceKey), text("manual"));
}

// The reply is built from the frontmatter alone; the note's body is not looked at here.
CommandReply get_note_metadata(CommandContext& context) {
  auto id = context.args().required_string("id");
  if (!id) return std::unexpected(id.error());
  auto vault = current_vault(context);
  if (!vault) return std::unexpected(vault.error());
  const auto note = vault::read_note(**vault, *id);
  if (!note) return failed(note.error());
  return note_metadata_json(note->frontmatter);
}

// The panel's fields as a generated summary with no title and no meeting type, so the merge
// leaves both alone.
std::expected<summarize::SummaryRepr, std::string> panel_summary(const CommandArgs& args) {
  // Fields are checked in the order tags, summary, actionItems, decisions, and the first bad one
  // decides the error. Title and meeting type are left at their defaults on purpose.
  summarize::SummaryRepr summary;
  auto tags = args.required_string_list("tags");
  if (!tags) return std::unexpected(tags.error());
  auto text = args.required_string("summary");
  if (!text) return std::unexpected(text.error());
  // Fetched as raw JSON because an element may be a text or an object, which no string list can
  // hold; the array check is therefore done by hand.
  auto items = args.required_value("actionItems");
  if (!items) return std::unexpected(items.error());
  if (!items->is_array())
    return std::unexpected(fmt::format("invalid args `actionItems` for command `update_note_metadata`: {}",
                                       invalid_type_message(*items, "a sequence")));
  // One bad element rejects the whole update. With ["call back", 7] the first becomes an item, the
  // 7 returns an error, and nothing has been written yet.
  for (const auto& element : *items) {
    auto repr = action_item_repr_from_json(element);
    if (!repr)
      return std::unexpected(
          fmt::format("invalid args `actionItems` for command `update_note_metadata`: {}", repr.error()));
    summary.action_items.push_back(std::move(*repr).into_action_item());
  }
  auto decisions = args.required_string_list("decisions");
  if (!decisions) return std::unexpected(decisions.error());
  // Decisions arrive as bare texts, just as note_metadata_json sends them out, so each one is
  // stored as decided with its middle member unset.
  for (auto& decision : *decisions)
    summary.decisions.push_back({std::move(decision), std::nullopt, summarize::DecisionStatus::decided});
  summary.summary = std::move(*text);
  summary.topics = std::move(*tags);
  return summary;
}

// The arguments become a SummaryRepr, that is rendered to header keys and body text, and the merge
// puts both into the note. Everything that can fail on the arguments comes before the merge, so a
// bad call leaves the note as it was.
CommandReply update_note_metadata(CommandContext& context) {
  auto id = context.args().required_string("id");
  if (!id) return std::unexpected(id.error());
  auto participants = context.args().required_string_list("participants");
  if (!participants) return std::unexpected(participants.error());
  // Participants are read apart from the panel's summary because the merge takes them as an
  // argument of their own.
  auto summary = panel_summary(context.args());
  if (!summary) return std::unexpected(summary.error());
  auto vault = current_vault(context);
  if (!vault) return std::unexpected(vault.error());
  const auto rendered = pipeline::render_summary_markdown(*summary);
  // The panel's list stands for the entries it was shown, as `get_note_metadata` reads them.
  const auto shown = [](const yaml::Node& entry) {
    // The reader works on a list, so the single entry is wrapped in a sequence of one. An entry it
    // gives no value for counts as not shown to the user.
    return pipeline::action_items_from_value(yaml::Node::sequence({entry})).has_value();
  };
  // The panel's tags travel as summary->topics and are handed over separately from the rendered
  // keys.
  auto row = vault::merge_generated_into_note(**vault, *id, std::move(*participants), summary->topics,
                                              rendered.extra, rendered.body_md, base::system_clock(),
                                              base::random_id_source(), shown);
  if (!row) return failed(row.error());
  // Runs after the merge, so a failure here leaves the new details in place; the message says so,
  // to keep the caller from taking the edit as lost.
  if (auto cleared = vault::set_summary_degraded(**vault, *id, false); !cleared)
    return std::unexpected(fmt::format("details saved but degraded-summary status could not be cleared: {}",
                                       cleared.error().message()));
  return serialize_note_summary(*row);
}

// Passing an empty or blank type is the way to clear it; leaving out the argument is an error.
CommandReply set_meeting_type(CommandContext& context) {
  auto id = context.args().required_string("id");
  if (!id) return std::unexpected(id.error());
  auto meeting_type = context.args().required_string("meetingType");
  if (!meeting_type) return std::unexpected(meeting_type.error());
  auto vault = current_vault(context);
  if (!vault) return std::unexpected(vault.error());
  // The change below captures this by reference. That holds because edit_note runs the change
  // before it returns, while meeting_type is still alive.
  const std::string_view trimmed = base::unicode::trim(*meeting_type);
  const auto edited = edit_note(**vault, *id, NoteFile::indexed,
                                [&](vault::Note& note) { apply_meeting_type(note.frontmatter, trimmed); });
  if (!edited) return failed(edited.error());
  return Json(nullptr);
}

}  // namespace

// Registers in the listed order and gives up at the first refusal, handing its error to
// add_note_commands.
Added add_metadata_commands(CommandTable& table) {
  for (const CommandSpec& spec :
       {CommandSpec{"get_note_metadata", CommandMode::task, get_note_metadata},
        CommandSpec{"update_note_metadata", CommandMode::task, update_note_metadata},
        CommandSpec{"set_meeting_type", CommandMode::task, set_meeting_type}}) {
    if (auto added = table.add(spec); !added) return added;
  }
  return {};
}

}  // namespace kelvanto::app::notes
