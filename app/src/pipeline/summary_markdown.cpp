// The generated summary's header entries and Markdown sections, rendered from a parsed reply (or
// from a note's own stored values, which read back into the same form).
#include "kelvanto/app/pipeline/summary_step.hpp"
#include "kelvanto/base/unicode.hpp"
#include "kelvanto/base/yaml.hpp"
#include "kelvanto/vault/note_body.hpp"
#include "kelvanto/vault/summary_merge.hpp"

namespace kelvanto::app::pipeline {
namespace {

namespace yaml = base::yaml;
using summarize::DecisionStatus;
using summarize::GeneratedActionItem;
using summarize::GeneratedActionStatus;
using summarize::GeneratedDecision;

yaml::Node text(std::string_view value) {
  return yaml::Node::string(std::string(value));
}

void put(std::vector<yaml::Entry>& entries, std::string_view key, yaml::Node value) {
  vault::set_extra_key(entries, text(key), std::move(value));
}

// Optional fields that are not set are left out rather than stored as null, and the status appears
// only when stored_word has a word for it.
yaml::Node action_item_entry(const GeneratedActionItem& item) {
  std::vector<yaml::Entry> entries;
  put(entries, "text", text(item.text));
  if (item.owner) put(entries, "owner", text(*item.owner));
  if (item.due) put(entries, "due", text(*item.due));
  if (item.due_date) put(entries, "due_date", text(base::format_ymd(*item.due_date)));
  if (item.source) put(entries, "source", text(*item.source));
  if (item.done) put(entries, "done", yaml::Node::boolean(*item.done));
  if (const auto word = summarize::stored_word(item.status)) put(entries, "status", text(*word));
  return yaml::Node::mapping(std::move(entries));
}

// A decided decision without an owner is stored as its bare text; readers take that back as decided.
yaml::Node decision_entry(const GeneratedDecision& decision) {
  // An owner or any other status needs the mapping form: a decided decision owned by "Ops" is
  // stored with text, status and owner.
  if (decision.status == DecisionStatus::decided && !decision.owner) return text(decision.text);
  std::vector<yaml::Entry> entries;
  put(entries, "text", text(decision.text));
  put(entries, "status", text(summarize::stored_word(decision.status)));
  if (decision.owner) put(entries, "owner", text(*decision.owner));
  return yaml::Node::mapping(std::move(entries));
}

// An item "Send notes" with owner "Ops" and due "Friday", neither completed nor deferred, reads "-
// [ ] Send notes — Ops (due Friday)" before list_item_text goes over it. A deferred item keeps the
// open box and gets its marker at the end.
std::string action_item_line(const GeneratedActionItem& item) {
  std::string line = item.status == GeneratedActionStatus::completed ? "- [x] " : "- [ ] ";
  line += base::unicode::trim(item.text);
  if (item.owner) line += " \u2014 " + *item.owner;
  if (item.due) line += " (due " + *item.due + ")";
  if (item.status == GeneratedActionStatus::deferred) line += " (deferred)";
  // The line break is added only after this call, so list_item_text sees the item alone and the
  // break that ends the line is not subject to it.
  line = vault::list_item_text(line);
  line += '\n';
  return line;
}

// Here the status marker comes before the owner, the reverse of an action item: "- Move the date
// (reversed) — Ops". A decided decision gets no marker, as that is the ordinary case.
std::string decision_line(const GeneratedDecision& decision) {
  std::string line = "- ";
  line += base::unicode::trim(decision.text);
  if (decision.status == DecisionStatus::reversed) line += " (reversed)";
  if (decision.status == DecisionStatus::open) line += " (open)";
  if (decision.owner) line += " \u2014 " + *decision.owner;
  line = vault::list_item_text(line);
  line += '\n';
  return line;
}

}  // namespace

// Builds two forms of the same content: entries for the note's header in extra, and Markdown in
// body_md. Empty parts get no header entry, but the body keeps its Summary and Action items
// headings with a placeholder line beneath. The Decisions heading appears only when there are
// decisions.
vault::MeetingSummary render_summary_markdown(const summarize::SummaryRepr& summary) {
  vault::MeetingSummary out;
  if (const auto title = base::unicode::trim(summary.title); !title.empty()) out.title = std::string(title);
  out.tags = summary.topics;

  // This view points into the caller's summary and is used for the body further down. Text made
  // only of whitespace counts as no summary.
  const std::string_view summary_text = base::unicode::trim(summary.summary);
  // The header stores the text untrimmed; the trimmed view only decides whether there is something
  // to store.
  if (!summary_text.empty()) put(out.extra, vault::kSummaryKey, text(summary.summary));
  if (!summary.action_items.empty()) {
    std::vector<yaml::Node> items;
    for (const auto& item : summary.action_items) items.push_back(action_item_entry(item));
    put(out.extra, vault::kActionItemsKey, yaml::Node::sequence(std::move(items)));
  }
  if (!summary.decisions.empty()) {
    std::vector<yaml::Node> decisions;
    for (const auto& decision : summary.decisions) decisions.push_back(decision_entry(decision));
    put(out.extra, vault::kDecisionsKey, yaml::Node::sequence(std::move(decisions)));
  }
  // The type and its source are written together or not at all, so a header entry made here always
  // tells that the type was generated.
  if (const auto meeting_type = base::unicode::trim(summary.meeting_type); !meeting_type.empty()) {
    put(out.extra, "meeting_type", text(meeting_type));
    put(out.extra, "meeting_type_source", text("generated"));
  }

  std::string& body = out.body_md;
  body = "\n## Summary\n\n";
  body += summary_text.empty() ? std::string("_No summary generated._") : vault::section_text(summary_text);
  body += "\n\n## Action items\n\n";
  for (const auto& item : summary.action_items) body += action_item_line(item);
  // Appended in two steps: GCC 12 misreads `std::string(...) + "\n"` here as an out-of-bounds copy.
  if (summary.action_items.empty()) {
    body += vault::kNoneCapturedLine;
    body += '\n';
  }
  if (!summary.decisions.empty()) {
    // The list above ends with a line break in either case, so the one at the start here makes the
    // blank line before the heading.
    body += "\n## Decisions\n\n";
    for (const auto& decision : summary.decisions) body += decision_line(decision);
  }
  return out;
}

}  // namespace kelvanto::app::pipeline
