/*
 * Runs one tool call by name and turns its outcome into JSON text for the model. The name is
 * looked up in a fixed table, the tool found there gets the context and the arguments, and its
 * outcome is wrapped into the reply. Failures, unknown names included, come back as an object with
 * "ok" false and an "error" text, so the caller handles a single result shape.
 */
#include <fmt/format.h>

#include <array>
#include <utility>

#include "tool_support.hpp"

namespace kelvanto::retrieval {
namespace {

using tools::Json;
using tools::ToolOutcome;
using Tool = ToolOutcome (*)(ToolContext&, const Json&);

// A new tool needs an entry here, the matching array size, and its name in the unknown-tool
// message below, which is written by hand.
constexpr std::array<std::pair<std::string_view, Tool>, 8> kTools = {{
    {"find_person", tools::find_person},
    {"contacts_by_role", tools::contacts_by_role},
    {"person_meetings", tools::person_meetings},
    {"meetings_in_range", tools::meetings_in_range},
    {"meeting_details", tools::meeting_details},
    {"search_notes", tools::search_notes},
    {"read_transcript_excerpt", tools::read_transcript_excerpt},
    {"propose_update_contact", tools::propose_update_contact},
}};

// The message may quote text from the model, so invalid UTF-8 is replaced here; the strict mode
// would throw while reporting an error.
std::string error_envelope(const std::string& message) {
  return Json{{"error", message}, {"ok", false}}.dump(-1, ' ', false, Json::error_handler_t::replace);
}

ChatToolResult finish(std::string name, ToolOutcome outcome) {
  if (!outcome.reply) return {std::move(name), error_envelope(outcome.reply.error()), {}};
  Json& reply = *outcome.reply;
  // A tool that sets "ok" itself keeps its value.
  if (reply.is_object() && !reply.contains("ok")) reply["ok"] = true;
  std::string content;
  // This dump is strict: invalid UTF-8 in a reply throws, and the call then reports a serialising
  // error instead of the data.
  try {
    content = reply.dump(-1, ' ', false);
  } catch (const Json::exception& fault) {
    content = fmt::format(R"({{"ok":false,"error":"serialise: {}"}})", fault.what());
  }
  return {std::move(name), std::move(content), std::move(outcome.entities)};
}

}  // namespace

ChatToolResult run_chat_tool(ToolContext& context, const ToolCall& call) {
  for (const auto& [name, tool] : kTools) {
    if (call.name == name) return finish(call.name, tool(context, call.arguments));
  }
  return {call.name,
          error_envelope(fmt::format("unknown tool \"{}\"; available: find_person, contacts_by_role, "
                                     "person_meetings, meetings_in_range, meeting_details, search_notes, "
                                     "read_transcript_excerpt, propose_update_contact",
                                     call.name)),
          {}};
}

}  // namespace kelvanto::retrieval
