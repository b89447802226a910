/*
 * Describes tools to the agent: a name, a description and a JSON Schema for the arguments. Two
 * builders, one for reading and one for proposing changes, turn literal text into ToolDefinition
 * values, and read_tools() and write_tools() keep the finished lists for later calls. Nothing here
 * runs a tool or checks an argument. Several tool and argument names are repeated in the table
 * behind summarize_request(), so a rename here has to be made there as well.
 */
#include "kelvanto/mcp/tool_catalogue.hpp"

namespace kelvanto::mcp {
namespace {

// Properties are given as JSON text so the schemas read as the agent sees them.
Json object_schema(std::string_view properties, std::initializer_list<std::string_view> required = {}) {
  // Json::parse throws on malformed text, so a slip in one of the literals below still compiles
  // and only shows when the list holding it is first built. The false declares that names outside
  // `properties` are not accepted.
  Json schema{{"type", "object"}, {"properties", Json::parse(properties)}, {"additionalProperties", false}};
  // The key is left out when nothing is required, as early JSON Schema drafts do not allow an
  // empty `required` array. Names are always built into an array, so a single "id" becomes ["id"].
  if (required.size() > 0) {
    Json names = Json::array();
    for (auto name : required) names.push_back(std::string(name));
    schema["required"] = std::move(names);
  }
  return schema;
}

ToolDefinition tool(std::string_view name, std::string_view description, Json schema) {
  return ToolDefinition{std::string(name), std::string(description), std::move(schema)};
}

std::vector<ToolDefinition> build_read_tools() {
  std::vector<ToolDefinition> tools;
  // No argument is required, so {} fits the schema. The default of 25 stands only in the
  // description text, so changing it means changing the wording.
  tools.push_back(
      tool("search_meetings",
           "Search meetings by free-text query and/or filter by date range and participants. Returns meeting "
           "rows with stable ids and vault-relative paths.",
           object_schema(R"json({
        "query": {"type": "string", "description": "Free-text keyword query (FTS5). Omit to just filter/list."},
        "from": {"type": "string", "description": "Start bound, YYYY-MM-DD or RFC3339 (inclusive)."},
        "to": {"type": "string", "description": "End bound, YYYY-MM-DD or RFC3339 (inclusive)."},
        "people": {"type": "array", "items": {"type": "string"},
                   "description": "Participant name substrings; a meeting matches if any participant contains any entry."},
        "limit": {"type": "integer", "minimum": 1, "maximum": 100, "description": "Max rows (default 25)."}
      })json")));
  // A raw string keeps the backslash, so \" reaches the JSON parser and becomes a quote there; a
  // bare quote would end the JSON string and make the parse throw.
  tools.push_back(
      tool("get_meeting",
           "Read one meeting's summary, action items, decisions, tags, participants, generated chapters, and "
           "manual notes by id. Optionally include transcript segments and/or the vault-relative audio path.",
           object_schema(R"json({
        "id": {"type": "string", "description": "Meeting id (\"kelvanto:meeting/<ulid>\" or bare ulid)."},
        "include_transcript": {"type": "boolean", "description": "Include transcript segments inline (default false)."},
        "include_audio_path": {"type": "boolean", "description": "Include the vault-relative audio path (default false)."}
      })json",
                         {"id"})));
  // All seven properties are in this tool's summary row. The three date bounds show a value only
  // if it parses as a plain date, `has_due` shows true or false, and `status`, `owner` and `topic`
  // are listed by name alone.
  tools.push_back(tool(
      "list_action_items",
      "List action items from the derived vault index. Filters compose. Each row includes its stable "
      "schema-v2 ULID (or a position-derived fallback for an untouched legacy item), status, topics, due "
      "fields, and a vault-relative meeting citation (`path`, `section`). `due_before` is exclusive and "
      "matches only parsed `due_date` values; `has_due` is tri-state when omitted/true/false and considers "
      "either a human `due` value or parsed `due_date`.",
      object_schema(R"json({
        "status": {"type": "string", "enum": ["todo", "in_progress", "done", "cancelled", "deferred"]},
        "owner": {"type": "string", "description": "Owner name substring."},
        "from": {"type": "string", "description": "Start bound, YYYY-MM-DD or RFC3339."},
        "to": {"type": "string", "description": "End bound, YYYY-MM-DD or RFC3339."},
        "topic": {"type": "string", "description": "Exact topic match, case-insensitive."},
        "due_before": {"type": "string", "description": "Exclusive parsed due-date bound, YYYY-MM-DD."},
        "has_due": {"type": "boolean", "description": "true: any due value; false: no due value; omit: either."}
      })json")));
  // Has no row in the summary table, so summarize_request() returns nothing for it; the same holds
  // for list_topics, list_claims, topic_timeline, org_mentions and the two tools without
  // arguments. The ULID's length is stated in words only, and the schema takes any string.
  tools.push_back(tool(
      "get_action_item",
      "Read one action item from the derived vault index by stable ULID. Returns the same action_item row "
      "shape as list_action_items, including a vault-relative meeting citation; an invalid or unknown ULID "
      "is a tool error.",
      object_schema(R"json({
        "id": {"type": "string", "description": "Stable 26-character action-item ULID."}
      })json",
                    {"id"})));
  tools.push_back(tool(
      "list_topics",
      "List the vault's normalized meeting-topic vocabulary from the derived index in deterministic lexical "
      "order, optionally narrowed by a case-insensitive prefix.",
      object_schema(R"json({
        "prefix": {"type": "string", "description": "Optional topic prefix, case-insensitive."}
      })json")));
  tools.push_back(
      tool("list_decisions",
           "List decisions recorded across meetings, optionally filtered by date range and participants.",
           object_schema(R"json({
        "from": {"type": "string", "description": "Start bound, YYYY-MM-DD or RFC3339."},
        "to": {"type": "string", "description": "End bound, YYYY-MM-DD or RFC3339."},
        "people": {"type": "array", "items": {"type": "string"}, "description": "Participant name substrings."}
      })json")));
  tools.push_back(tool(
      "list_people", "List contacts in the People directory, optionally filtered by a name/alias substring.",
      object_schema(R"json({
        "query": {"type": "string", "description": "Name/alias substring filter."}
      })json")));
  tools.push_back(tool("get_person", "Read one contact's full record by slug.",
                       object_schema(R"json({
        "slug": {"type": "string", "description": "Contact slug (\"kelvanto:person/<slug>\" or bare slug)."}
      })json",
                                     {"slug"})));
  tools.push_back(
      tool("list_claims",
           "List eval-gated claims across meetings, optionally filtered by an exact normalized topic and/or "
           "person. Every row cites meeting_id, segment_id, and start_ms.",
           object_schema(R"json({
        "topic": {"type": "string", "description": "Optional exact topic label."},
        "person": {"type": "string", "description": "Optional exact person label."}
      })json")));
  tools.push_back(
      tool("topic_timeline",
           "Return citation-bearing decisions, action items, claims, and other facts related to one topic, "
           "ordered deterministically by meeting and timestamp.",
           object_schema(R"json({
        "topic": {"type": "string", "description": "Exact topic label."}
      })json",
                         {"topic"})));
  tools.push_back(
      tool("org_mentions",
           "Return facts linked to one organization, with meeting, segment, and timestamp citations.",
           object_schema(R"json({
        "organization": {"type": "string", "description": "Exact organization name."}
      })json",
                         {"organization"})));
  // The range is in whole milliseconds, so 1.5 to 3 seconds is 1500 to 3000. The schema sets no
  // upper bound, but the request summary shows a value only up to 1,000,000,000 and merely names
  // the key above that.
  tools.push_back(
      tool("get_transcript_segments",
           "Read a meeting's transcript segments, with stable segment ids, timings, and speakers. Optionally "
           "filter by speaker label/name and a millisecond time range.",
           object_schema(R"json({
        "meeting_id": {"type": "string", "description": "Meeting id."},
        "speaker": {"type": "string", "description": "Speaker label or resolved name substring."},
        "start": {"type": "integer", "minimum": 0, "description": "Start of range, ms."},
        "end": {"type": "integer", "minimum": 0, "description": "End of range, ms."}
      })json",
                         {"meeting_id"})));
  tools.push_back(tool("get_vault_manifest",
                       "Read the vault's capability manifest: schema versions, normalized frontmatter keys, "
                       "and model-free capabilities.",
                       empty_input_schema()));
  // The promise that this tool can always be called lives in the wording alone; the entry carries
  // no flag for it.
  tools.push_back(tool("get_kelvanto_capabilities",
                       "Discover the current agent-access mode, transport, whether write tools are enabled, "
                       "and the available tool groups. Always callable, even when agent access is otherwise "
                       "disabled — the one way to learn that it's off.",
                       empty_input_schema()));
  return tools;
}

// A list of its own, which lets a caller offer reading without proposing. Each tool here requires
// a `patch` object beside the identifiers of its target.
std::vector<ToolDefinition> build_write_tools() {
  std::vector<ToolDefinition> tools;
  // `patch` needs its own additionalProperties because the outer one covers only top-level names;
  // without it a `status` inside the patch would fit the schema. None of the three inner fields is
  // required, so a patch can carry just the one to change.
  tools.push_back(
      tool("propose_action_item_update",
           "Propose a change to one action item's text/owner/due. Stages a proposal for in-app user "
           "confirmation — never applied directly.",
           object_schema(R"json({
        "meeting_id": {"type": "string"},
        "action_item_id": {"type": "string",
                           "description": "From list_action_items: stable ULID for schema-v2 items, or the legacy ai-NNNN fallback."},
        "patch": {"type": "object", "additionalProperties": false,
                  "properties": {"text": {"type": "string"}, "owner": {"type": "string"}, "due": {"type": "string"}}}
      })json",
                         {"meeting_id", "action_item_id", "patch"})));
  // The patch fields have to match this tool's `patch_keys` in the summary table: one added only
  // here would fit the schema but be missing from patch_fields.
  tools.push_back(
      tool("propose_person_update",
           "Propose a change to a contact's email/company/role/phone. Stages a proposal for in-app user "
           "confirmation — never applied directly.",
           object_schema(R"json({
        "slug": {"type": "string"},
        "patch": {"type": "object", "additionalProperties": false,
                  "properties": {"email": {"type": "string"}, "company": {"type": "string"},
                                 "role": {"type": "string"}, "phone": {"type": "string"}}}
      })json",
                         {"slug", "patch"})));
  tools.push_back(
      tool("propose_meeting_metadata_update",
           "Propose a change to a meeting's title or tags. Stages a proposal for in-app user confirmation — "
           "never applied directly. Transcript, audio, and enrichment fields are out of scope for this tool.",
           object_schema(R"json({
        "meeting_id": {"type": "string"},
        "patch": {"type": "object", "additionalProperties": false,
                  "properties": {"title": {"type": "string"},
                                 "tags": {"type": "array", "items": {"type": "string"}}}}
      })json",
                         {"meeting_id", "patch"})));
  return tools;
}

}  // namespace

// Gives the same schema as object_schema("{}") without parsing text. The explicit Json::object()
// matters: an empty brace pair in its place would produce null, while `properties` has to be an
// object.
Json empty_input_schema() {
  return Json{{"type", "object"}, {"properties", Json::object()}, {"additionalProperties", false}};
}

// Built on the first call and then shared. The initialisation of a function-local static is
// thread-safe, and if building throws, the next call tries again.
const std::vector<ToolDefinition>& read_tools() {
  static const std::vector<ToolDefinition> tools = build_read_tools();
  return tools;
}

const std::vector<ToolDefinition>& write_tools() {
  static const std::vector<ToolDefinition> tools = build_write_tools();
  return tools;
}

}  // namespace kelvanto::mcp
