/*
 * Decodes the companion's JSON replies into response structs. The outer reply is strict: bad JSON
 * or a failing member is an error for the caller. Inside a summary the members are lenient, since
 * a wrong type there just empties that member, so one odd value does not cost the whole summary.
 * Each decoder lists Field handlers that write into a local result, and json::decode_fields runs
 * them over the object. Action items and decisions are normalised on the way in, so callers see
 * enums instead of raw words.
 */
#include "kelvanto/base/json_decoder.hpp"
#include "kelvanto/base/json_reader.hpp"
#include "kelvanto/base/unicode.hpp"
#include "kelvanto/summarize/protocol.hpp"

namespace kelvanto::summarize {
namespace {

namespace json = base::json;
using json::Error;
using json::Field;
using json::Value;

// Lenient members: a wrong type gives nothing instead of an error.
Field lenient_text(std::string_view key, std::optional<std::string>& target) {
  // The handler keeps a reference to target, so the Field must not outlive it. A null or a number
  // resets the target and still counts as read.
  return {key, false, [&target](const Value& value) -> std::expected<void, Error> {
            target = value.is_string() ? std::optional(value.as_string()) : std::nullopt;
            return {};
          }};
}

Field lenient_text(std::string_view key, std::string& target) {
  return {key, false, [&target](const Value& value) -> std::expected<void, Error> {
            target = value.is_string() ? value.as_string() : std::string();
            return {};
          }};
}

// Accepts a bare string or an object. Anything else becomes an empty form, which into_action_item
// turns into an item without text, so the element still takes its place in the list.
ActionItemRepr read_action_item(const Value& element) {
  if (element.is_string()) return {element.as_string()};
  if (!element.is_object()) return {};
  ActionItemRepr::Full full;
  const Field fields[] = {
      lenient_text("text", full.text),         lenient_text("owner", full.owner),
      lenient_text("due", full.due),           lenient_text("due_date", full.due_date),
      lenient_text("source", full.source),
      {"done", false,
       [&full](const Value& value) -> std::expected<void, Error> {
         full.done = value.is_bool() ? std::optional(value.as_bool()) : std::nullopt;
         return {};
       }},
      lenient_text("status", full.status),
  };
  // A repeated member leaves the element without a usable form; it does not fail the reply.
  if (!json::decode_fields(element, "struct Full", fields)) return {};
  return {std::move(full)};
}

// Same shapes as an action item: a bare string is the text alone, and an unusable element gives a
// default decision.
GeneratedDecision read_decision(const Value& element) {
  GeneratedDecision decision;
  if (element.is_string()) {
    decision.text = element.as_string();
    return decision;
  }
  if (!element.is_object()) return decision;
  // The members are gathered in locals first, so a failed decode returns the decision untouched
  // and not half filled.
  std::string text;
  std::optional<std::string> status;
  std::optional<std::string> owner;
  const Field fields[] = {lenient_text("text", text), lenient_text("status", status), lenient_text("owner", owner)};
  if (!json::decode_fields(element, "struct Full", fields)) return decision;
  decision.text = std::move(text);
  decision.owner = std::move(owner);
  // A missing status keeps the struct's default; a word that is present but unknown counts as
  // decided.
  if (status) decision.status = normalize_decision_status(*status).value_or(DecisionStatus::decided);
  return decision;
}

// Fails only when decode_fields rejects the object itself, as the handlers below all return
// success.
std::expected<SummaryRepr, Error> read_summary(const Value& value) {
  SummaryRepr summary;
  const Field fields[] = {
      lenient_text("title", summary.title),
      lenient_text("summary", summary.summary),
      {"action_items", false,
       [&summary](const Value& items) -> std::expected<void, Error> {
         // Clearing comes before the type check, so a value that is not an array leaves an empty
         // list.
         summary.action_items.clear();
         if (!items.is_array()) return {};
         for (const auto& element : items.as_array()) {
           summary.action_items.push_back(read_action_item(element).into_action_item());
         }
         return {};
       }},
      {"decisions", false,
       [&summary](const Value& items) -> std::expected<void, Error> {
         summary.decisions.clear();
         if (!items.is_array()) return {};
         for (const auto& element : items.as_array()) summary.decisions.push_back(read_decision(element));
         return {};
       }},
      {"topics", false,
       [&summary](const Value& topics) -> std::expected<void, Error> {
         // A lone string counts as a list of one, so "budget" gives ["budget"]. In an array, other
         // types are skipped: ["a", 3, "b"] gives ["a", "b"].
         summary.topics.clear();
         if (topics.is_string()) summary.topics.push_back(topics.as_string());
         if (!topics.is_array()) return {};
         for (const auto& element : topics.as_array()) {
           if (element.is_string()) summary.topics.push_back(element.as_string());
         }
         return {};
       }},
      lenient_text("meeting_type", summary.meeting_type),
  };
  if (auto read = json::decode_fields(value, "struct SummaryRepr", fields); !read)
    return std::unexpected(std::move(read.error()));
  return summary;
}

}  // namespace

// The meeting type is left out of the test, so a summary that carries nothing else still counts as
// empty. Text made of blanks counts as empty too.
bool SummaryRepr::is_empty() const {
  return base::unicode::is_blank(title) && base::unicode::is_blank(summary) && action_items.empty() &&
         decisions.empty() && topics.empty();
}

std::expected<SidecarResponse, Error> decode_sidecar_response(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  SidecarResponse response;
  const Field fields[] = {
      {"summary", false,
       [&response](const Value& value) -> std::expected<void, Error> {
         // An explicit null means no summary, the same result as leaving the member out.
         if (value.is_null()) {
           response.summary.reset();
           return {};
         }
         auto summary = read_summary(value);
         if (!summary) return std::unexpected(std::move(summary.error()));
         response.summary = std::move(*summary);
         return {};
       }},
      {"degraded", false,
       [&response](const Value& value) -> std::expected<void, Error> {
         // Strict, unlike the members of the summary: a value that decode_bool refuses fails the
         // whole reply.
         auto degraded = json::decode_bool(value);
         if (!degraded) return std::unexpected(std::move(degraded.error()));
         response.degraded = *degraded;
         return {};
       }},
      json::field("error", response.error),
  };
  if (auto read = json::decode_fields(*parsed, "struct SidecarResponse", fields); !read)
    return std::unexpected(std::move(read.error()));
  return response;
}

// A reply that carries neither text nor error still decodes; resident_generate then returns an
// empty string.
std::expected<GenerateResponse, Error> decode_generate_response(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  GenerateResponse response;
  const Field fields[] = {json::field("text", response.text), json::field("error", response.error)};
  if (auto read = json::decode_fields(*parsed, "struct GenerateResponse", fields); !read)
    return std::unexpected(std::move(read.error()));
  return response;
}

}  // namespace kelvanto::summarize
