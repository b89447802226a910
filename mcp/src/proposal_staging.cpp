/*
 * Checks a requested change to an action item, a person or a meeting and queues it as a proposal
 * instead of carrying it out. The three tool functions at the end read their id arguments, confirm
 * that the meeting or contact exists and build a ProposalTarget. They hand it to stage_proposal,
 * which checks the patch against the fields that target allows, copies it into the queue's JSON
 * type and calls append_proposal. A failed check ends the call with a tool_error before anything
 * is appended.
 */
#include "kelvanto/mcp/proposal_staging.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "kelvanto/base/clock.hpp"
#include "kelvanto/base/unicode.hpp"
#include "kelvanto/mcp/meeting_tools.hpp"
#include "kelvanto/mcp/tool_arguments.hpp"
#include "kelvanto/vault/contacts_vault.hpp"
#include "kelvanto/vault/transcript_save.hpp"

namespace kelvanto::mcp {
namespace {

// These three lists decide which patch members are accepted for each target. Their order is also
// the order shown in the refusal, as in "allowed: text, owner, due".
constexpr std::array<std::string_view, 3> kActionItemFields = {"text", "owner", "due"};
constexpr std::array<std::string_view, 4> kPersonFields = {"email", "company", "role", "phone"};
constexpr std::array<std::string_view, 2> kMeetingFields = {"title", "tags"};

const std::string kStagedMessage =
    "Staged for review. Not saved yet \u2014 the app will ask the user to confirm before anything changes.";

bool has_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

// The spans point at constants with static storage, so the result stays valid after target has
// been moved from, as happens in stage_proposal.
std::span<const std::string_view> writable_fields(const ProposalTarget& target) {
  if (std::holds_alternative<ActionItemUpdate>(target)) return kActionItemFields;
  if (std::holds_alternative<PersonUpdate>(target)) return kPersonFields;
  return kMeetingFields;
}

std::string joined(std::span<const std::string_view> names) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

// Covers U+0000 to U+001F, which includes tab and newline, and U+007F to U+009F. U+00A0, the
// no-break space, is just outside and passes.
bool is_control(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// Nothing when the value is a string or an array of strings that all pass.
std::optional<std::string> validate_patch_value(const std::string& name, const Json& value) {
  // A string is checked as it stands, an array element by element up to the first fault. An empty
  // array has no element to fail, so it passes.
  if (value.is_string()) return validate_patch_text(name, value.get_ref<const std::string&>());
  if (!value.is_array()) return in_quotes(name) + " must be a string or array of strings";
  for (const auto& element : value) {
    if (!element.is_string()) return in_quotes(name) + " must be an array of strings";
    if (auto fault = validate_patch_text(name, element.get_ref<const std::string&>())) return fault;
  }
  return std::nullopt;
}

// Only strings and arrays of strings get this far.
base::json::Value stored_value(const Json& value) {
  // Copies from the tool arguments' Json type into the type the queue stores, keeping the order of
  // array elements.
  if (value.is_string()) return base::json::Value::string(value.get<std::string>());
  base::json::Value out = base::json::Value::array();
  for (const auto& element : value) out.push(base::json::Value::string(element.get<std::string>()));
  return out;
}

// The meeting must have an index row; a failed lookup reads as no meeting.
std::optional<ToolOutput> check_meeting(vault::Vault& vault, const std::string& id) {
  const std::string no_meeting = "no meeting with id " + in_quotes(id);
  // An id with an embedded NUL is refused before the lookup, in the same words as an unknown id.
  if (has_nul(id)) return tool_error(no_meeting);
  auto row = vault::note_row(vault, id);
  if (!row || !*row) return tool_error(no_meeting);
  return std::nullopt;
}

// "ok" says the call worked, while "applied" says the change itself has not been made. The id is
// the one append_proposal returned.
ToolOutput staged_reply(const std::string& proposal_id) {
  return ToolOutput{Json{{"applied", false},
                         {"message", kStagedMessage},
                         {"ok", true},
                         {"proposal_id", proposal_id},
                         {"requires_confirmation", true},
                         {"staged", true}},
                    false};
}

}  // namespace

// The limit counts Unicode scalars, not bytes, so "é" stored as two UTF-8 bytes counts as one, and
// a text of exactly kPatchTextLimit scalars passes. The control check comes last, so an overlong
// text is reported for its length first.
std::optional<std::string> validate_patch_text(std::string_view name, std::string_view text) {
  if (base::unicode::is_blank(text)) return in_quotes(name) + " must not be empty";
  if (base::unicode::scalar_count(text) > kPatchTextLimit) {
    return in_quotes(name) + " exceeds " + std::to_string(kPatchTextLimit) + " characters";
  }
  std::size_t pos = 0;
  while (auto c = base::unicode::next_scalar(text, pos)) {
    if (is_control(*c)) return in_quotes(name) + " must not contain control characters or newlines";
  }
  return std::nullopt;
}

// Expects a target the caller has already looked up; just the patch is checked here. A single bad
// member refuses the whole patch.
ToolOutput stage_proposal(vault::Vault& vault, const Json& arguments, ProposalTarget target,
                          const std::optional<std::string>& client_name) {
  const Json* patch = nullptr;
  // Arguments that are not an object leave patch null and so get the same reply as a missing
  // member.
  if (arguments.is_object()) {
    if (auto found = arguments.find("patch"); found != arguments.end()) patch = &*found;
  }
  if (patch == nullptr) return tool_error("missing object argument \"patch\"");
  if (!patch->is_object()) return tool_error("\"patch\" must be a JSON object");
  if (patch->empty()) return tool_error("\"patch\" must not be empty");

  // Members come in byte order of their names, so the first fault reported is the first in that order.
  const auto fields = writable_fields(target);
  base::json::Value stored = base::json::Value::object();
  for (const auto& [name, value] : patch->items()) {
    // The name is checked before the value. For a person, {"phone":"1","email":" "} visits "email"
    // first and fails because it is blank; "phone" is never reached.
    if (std::find(fields.begin(), fields.end(), name) == fields.end()) {
      return tool_error(in_quotes(name) + " is not a writable field; allowed: " + joined(fields));
    }
    if (auto fault = validate_patch_value(name, value)) return tool_error(*fault);
    stored.add(name, stored_value(value));
  }

  const base::UtcInstant created_at = base::system_clock().now_utc();
  auto id = append_proposal(vault.root(), std::move(target), std::move(stored), client_name, created_at);
  if (!id) return tool_error("failed to stage proposal: " + id.error().message());
  return staged_reply(*id);
}

// Only the meeting is looked up; the action item id goes into the target as given. Both arguments
// are read before the lookup, so a missing one is reported ahead of an unknown meeting.
ToolOutput prepare_action_item_proposal(vault::Vault& vault, const Json& arguments,
                                        const std::optional<std::string>& client_name) {
  auto meeting = string_arg(arguments, "meeting_id");
  if (!meeting) return tool_error("missing string argument \"meeting_id\"");
  // The bare form is used for the lookup and for the target, so the proposal names the very
  // meeting that was checked.
  const std::string meeting_id = bare_meeting_id(*meeting);
  auto item = string_arg(arguments, "action_item_id");
  if (!item) return tool_error("missing string argument \"action_item_id\"");
  if (auto refused = check_meeting(vault, meeting_id)) return *refused;
  return stage_proposal(vault, arguments, ActionItemUpdate{meeting_id, *item}, client_name);
}

// The slug's form is tested before contact_exists, and the short-circuit keeps a malformed slug
// from reaching that lookup. Both failures give the same reply.
ToolOutput propose_person_update(vault::Vault& vault, const Json& arguments,
                                 const std::optional<std::string>& client_name) {
  auto given = string_arg(arguments, "slug");
  if (!given) return tool_error("missing string argument \"slug\"");
  const std::string slug = bare_person_slug(*given);
  // A slug with "/" or NUL would name a file outside the contacts folder, or another file.
  if (!vault::is_contact_slug(slug) || !vault::contact_exists(vault, slug)) {
    return tool_error("no contact with slug " + in_quotes(slug));
  }
  return stage_proposal(vault, arguments, PersonUpdate{slug}, client_name);
}

// The target carries just the meeting id; the new title or tags travel in the patch.
ToolOutput propose_meeting_metadata_update(vault::Vault& vault, const Json& arguments,
                                           const std::optional<std::string>& client_name) {
  auto meeting = string_arg(arguments, "meeting_id");
  if (!meeting) return tool_error("missing string argument \"meeting_id\"");
  const std::string meeting_id = bare_meeting_id(*meeting);
  if (auto refused = check_meeting(vault, meeting_id)) return *refused;
  return stage_proposal(vault, arguments, MeetingMetadataUpdate{meeting_id}, client_name);
}

}  // namespace kelvanto::mcp
