/*
 * Converts the graph, the brief and the records within them to JSON, with each to_json calling
 * those of its nested parts. Absent optional values are left out rather than written as null, so a
 * reader must accept missing keys. Lists are written even when empty.
 */
#include "kelvanto/vault/accountability_json.hpp"

namespace kelvanto::vault {

namespace json = base::json;

namespace {

json::Value text(std::string value) {
  return json::Value::string(std::move(value));
}

json::Value time(base::UtcInstant instant) {
  return text(base::format_rfc3339(instant));
}

// Tests presence, not content: an empty string that is present is still written.
void add_optional(json::Value& object, std::string key, const std::optional<std::string>& value) {
  if (value) object.add(std::move(key), text(*value));
}

// The to_json call is resolved for each T on instantiation, so a new record type needs just its
// own overload in this namespace.
template <typename T>
json::Value list(const std::vector<T>& values) {
  json::Value array = json::Value::array();
  for (const T& value : values) array.push(to_json(value));
  return array;
}

}  // namespace

json::Value to_json(const MeetingRef& meeting) {
  return json::Value::object()
      .add("note_id", text(meeting.note_id))
      .add("title", text(meeting.title))
      .add("started_at", time(meeting.started_at));
}

json::Value to_json(const AccountabilityItem& item) {
  json::Value object = json::Value::object();
  object.add("id", text(item.id)).add("text", text(item.text));
  add_optional(object, "owner", item.owner);
  add_optional(object, "owner_contact", item.owner_contact);
  // Written only when true, unlike the other flags, so a missing key means false.
  if (item.owner_voice_backed) object.add("owner_voice_backed", json::Value::boolean(true));
  add_optional(object, "due", item.due);
  // The parsed date goes beside the free wording in due; either can appear without the other.
  if (item.due_date) object.add("due_date", text(base::format_ymd(*item.due_date)));
  object.add("lifecycle", text(std::string(lifecycle_word(item.lifecycle))))
      .add("manual", json::Value::boolean(item.manual))
      .add("origin", to_json(item.origin))
      .add("last_seen", to_json(item.last_seen))
      .add("occurrences", json::Value::u64(item.occurrences))
      .add("carried", json::Value::boolean(item.carried))
      .add("stale", json::Value::boolean(item.stale));
  // Set by mark_staleness together with stale, so it accompanies a true flag.
  if (item.stale_days) object.add("stale_days", json::Value::i64(*item.stale_days));
  return object;
}

json::Value to_json(const AccountabilityDecision& decision) {
  json::Value object = json::Value::object();
  object.add("id", text(decision.id))
      .add("text", text(decision.text))
      .add("status", text(std::string(decision_status_word(decision.status))));
  add_optional(object, "owner", decision.owner);
  object.add("meeting", to_json(decision.meeting));
  // Both links hold ids of other decisions in the graph. The first and last of a chain lack one of
  // them, and a decision that stands alone lacks both.
  add_optional(object, "superseded_by", decision.superseded_by);
  add_optional(object, "supersedes", decision.supersedes);
  object.add("current", json::Value::boolean(decision.current));
  return object;
}

json::Value to_json(const AccountabilityGraph& graph) {
  return json::Value::object()
      .add("actions", list(graph.actions))
      .add("decisions", list(graph.decisions))
      .add("generated_at", time(graph.generated_at));
}

json::Value to_json(const LastEncounter& encounter) {
  json::Value object = json::Value::object();
  object.add("meeting", to_json(encounter.meeting));
  add_optional(object, "summary", encounter.summary);
  object.add("days_ago", json::Value::i64(encounter.days_ago));
  return object;
}

json::Value to_json(const PrepBrief& brief) {
  json::Value attendees = json::Value::array();
  // Built by hand because list needs a to_json overload for its element type, and plain strings
  // have none here.
  for (const std::string& attendee : brief.attendees) attendees.push(text(attendee));
  json::Value object = json::Value::object();
  object.add("attendees", std::move(attendees));
  add_optional(object, "topic", brief.topic);
  // Left out when there was no earlier meeting, whereas the two lists below appear as empty
  // arrays.
  if (brief.last_encounter) object.add("last_encounter", to_json(*brief.last_encounter));
  object.add("open_items", list(brief.open_items))
      .add("open_decisions", list(brief.open_decisions))
      .add("generated_at", time(brief.generated_at));
  return object;
}

}  // namespace kelvanto::vault
