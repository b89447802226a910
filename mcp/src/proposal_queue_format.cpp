// The text of the proposal queue: the strict reader and the pretty writer.

#include <array>
#include <map>

#include "kelvanto/base/json_decoder.hpp"
#include "kelvanto/base/json_reader.hpp"
#include "kelvanto/base/json_writer.hpp"
#include "kelvanto/mcp/proposal_queue.hpp"

namespace kelvanto::mcp {
namespace {

namespace json = base::json;
using json::Error;
using json::Field;
using json::Value;

// Order matters here: decode_proposal casts a word's index to ProposalStatus, and
// proposal_status_word uses the enumerator's number as the index. "applied" sits at index 2, so it
// must be the enumerator with value 2. Moving a word without the enum would change the meaning of
// queues already written.
constexpr std::array<std::string_view, 4> kStatusWords = {"prepared", "pending", "applied", "rejected"};
// The index of a word selects the case in decode_target's switch, so the order must follow those
// cases. target_value writes the same three words as literals; a word changed in one place but not
// the other could no longer be read back.
constexpr std::array<std::string_view, 3> kTargetKinds = {"action_item_update", "person_update",
                                                          "meeting_metadata_update"};

// Object members sorted by name at every level, the last of a repeated name kept.
Value sorted_patch(const Value& value) {
  // An array keeps the order of its elements, since that order is data; just the objects inside it
  // are sorted.
  if (value.is_array()) {
    Value out = Value::array();
    for (const auto& item : value.as_array()) out.push(sorted_patch(item));
    return out;
  }
  if (!value.is_object()) return value;
  // The map orders the names, and its pointers refer into value, so nothing is copied until the
  // recursive call. insert_or_assign lets a later duplicate replace an earlier one:
  // {"b":1,"a":2,"b":3} becomes {"a":2,"b":3}.
  std::map<std::string, const Value*> members;
  for (const auto& member : value.as_object()) members.insert_or_assign(member.key, &member.value);
  Value out = Value::object();
  for (const auto& [key, member] : members) out.add(key, sorted_patch(*member));
  return out;
}

// Accepts whatever JSON the member holds, null included, and stores it in sorted form. The lambda
// keeps a reference to target, so target must outlive the returned Field.
Field any_field(std::string_view key, bool required, Value& target) {
  return Field{key, required, [&target](const Value& value) -> std::expected<void, Error> {
                 target = sorted_patch(value);
                 return {};
               }};
}

// Reads the object twice: first for the tag alone, then with the field list of the struct the tag
// selects. The second pass gets the same value, so the tag is still among its members.
std::expected<ProposalTarget, Error> decode_target(const Value& value) {
  auto object = json::ObjectDecoder::open(value, "internally tagged enum ProposalTarget");
  if (!object) return std::unexpected(object.error());
  auto kind = object->required_variant("kind", kTargetKinds);
  if (!kind) return std::unexpected(kind.error());
  // The tag has been read by now, so this entry accepts it and stores nothing. Each struct's list
  // needs it so that "kind" counts as a declared member in the second pass.
  const Field kind_field{"kind", true, [](const Value&) -> std::expected<void, Error> { return {}; }};
  switch (*kind) {
    case 0: {
      ActionItemUpdate target;
      const Field fields[] = {kind_field, json::field("meeting_id", target.meeting_id),
                              json::field("action_item_id", target.action_item_id)};
      if (auto ok = json::decode_fields(value, "struct ActionItemUpdate", fields); !ok)
        return std::unexpected(ok.error());
      return target;
    }
    case 1: {
      PersonUpdate target;
      const Field fields[] = {kind_field, json::field("slug", target.slug)};
      if (auto ok = json::decode_fields(value, "struct PersonUpdate", fields); !ok)
        return std::unexpected(ok.error());
      return target;
    }
    // Index 2 is the only one left, as kTargetKinds has three words. A fourth word without its own
    // case would land here and be decoded as a meeting update.
    default: {
      MeetingMetadataUpdate target;
      const Field fields[] = {kind_field, json::field("meeting_id", target.meeting_id)};
      if (auto ok = json::decode_fields(value, "struct MeetingMetadataUpdate", fields); !ok)
        return std::unexpected(ok.error());
      return target;
    }
  }
}

// Absent and null both mean no client name.
std::expected<std::optional<std::string>, Error> decode_provenance(const Value& value) {
  if (value.is_null()) return std::nullopt;
  std::optional<std::string> client_name;
  const Field fields[] = {json::field("client_name", client_name)};
  if (auto ok = json::decode_fields(value, "struct Provenance", fields); !ok)
    return std::unexpected(ok.error());
  return client_name;
}

// Text that is not a valid RFC 3339 time becomes a decoder error placed at the end of the value,
// so a caller handles it like a wrong type or a missing member.
std::expected<base::UtcInstant, Error> decode_time(const Value& value) {
  auto text = json::decode_string(value);
  if (!text) return std::unexpected(text.error());
  auto instant = base::parse_rfc3339(*text);
  if (!instant)
    return std::unexpected(json::custom_error(std::string(message(instant.error())), value.end_position()));
  return *instant;
}

// The field lambdas write straight into the locals by reference, so a failure can leave proposal
// half filled; it is then dropped and just the error is returned. Without "provenance" its lambda
// has nothing to read and client_name stays empty.
std::expected<AgentProposal, Error> decode_proposal(const Value& value) {
  AgentProposal proposal;
  // Holds the index into kStatusWords until the fields have been decoded. The 0 is a placeholder,
  // as "status" is marked required.
  std::size_t status = 0;
  const Field fields[] = {
      json::field("id", proposal.id),
      Field{"target", true,
            [&](const Value& v) -> std::expected<void, Error> {
              auto target = decode_target(v);
              if (!target) return std::unexpected(target.error());
              proposal.target = std::move(*target);
              return {};
            }},
      any_field("patch", true, proposal.patch),
      Field{"provenance", false,
            [&](const Value& v) -> std::expected<void, Error> {
              auto name = decode_provenance(v);
              if (!name) return std::unexpected(name.error());
              proposal.client_name = std::move(*name);
              return {};
            }},
      Field{"created_at", true,
            [&](const Value& v) -> std::expected<void, Error> {
              auto at = decode_time(v);
              if (!at) return std::unexpected(at.error());
              proposal.created_at = *at;
              return {};
            }},
      Field{"status", true,
            [&](const Value& v) -> std::expected<void, Error> {
              auto index = json::decode_variant(v, kStatusWords);
              if (!index) return std::unexpected(index.error());
              status = *index;
              return {};
            }},
      json::field("audit_commit", proposal.audit_commit),
  };
  if (auto ok = json::decode_fields(value, "struct AgentProposal", fields); !ok)
    return std::unexpected(ok.error());
  // The cast relies on the index coming from kStatusWords, which keeps it between 0 and 3.
  proposal.status = static_cast<ProposalStatus>(status);
  return proposal;
}

// Both members may be absent, so an empty object gives a queue with the defaults of ProposalQueue.
// The version is stored as read and not compared with kProposalQueueSchemaVersion here.
std::expected<ProposalQueue, Error> decode_queue(const Value& value) {
  ProposalQueue queue;
  const Field fields[] = {
      Field{"schema_version", false,
            [&](const Value& v) -> std::expected<void, Error> {
              auto version = json::decode_u32(v);
              if (!version) return std::unexpected(version.error());
              queue.schema_version = *version;
              return {};
            }},
      Field{"proposals", false,
            [&](const Value& v) -> std::expected<void, Error> {
              auto items = json::decode_array(v);
              if (!items) return std::unexpected(items.error());
              // Proposals keep their order in the text. One that fails to decode fails the whole
              // queue, so a caller never receives a shortened list.
              for (const auto& item : *items) {
                auto proposal = decode_proposal(item);
                if (!proposal) return std::unexpected(proposal.error());
                queue.proposals.push_back(std::move(*proposal));
              }
              return {};
            }},
  };
  if (auto ok = json::decode_fields(value, "struct ProposalQueue", fields); !ok)
    return std::unexpected(ok.error());
  return queue;
}

// The inverse of decode_target: the member names and "kind" words must stay equal to the ones read
// there.
Value target_value(const ProposalTarget& target) {
  if (const auto* item = std::get_if<ActionItemUpdate>(&target)) {
    return Value::object()
        .add("kind", Value::string("action_item_update"))
        .add("meeting_id", Value::string(item->meeting_id))
        .add("action_item_id", Value::string(item->action_item_id));
  }
  if (const auto* person = std::get_if<PersonUpdate>(&target)) {
    return Value::object()
        .add("kind", Value::string("person_update"))
        .add("slug", Value::string(person->slug));
  }
  // Two alternatives are ruled out above. If ProposalTarget gained a fourth, std::get would throw
  // std::bad_variant_access for it.
  const auto& meeting = std::get<MeetingMetadataUpdate>(target);
  return Value::object()
      .add("kind", Value::string("meeting_metadata_update"))
      .add("meeting_id", Value::string(meeting.meeting_id));
}

// Members are written in the order they are added. "provenance" is always present, as an empty
// object when there is no client name, while "audit_commit" is left out when unset. The patch is
// sorted here too, because a proposal need not have come through decode_proposal.
Value proposal_value(const AgentProposal& proposal) {
  Value provenance = Value::object();
  if (proposal.client_name) provenance.add("client_name", Value::string(*proposal.client_name));
  Value out = Value::object()
                  .add("id", Value::string(proposal.id))
                  .add("target", target_value(proposal.target))
                  .add("patch", sorted_patch(proposal.patch))
                  .add("provenance", std::move(provenance))
                  .add("created_at", Value::string(base::format_rfc3339(proposal.created_at)))
                  .add("status", Value::string(std::string(proposal_status_word(proposal.status))));
  if (proposal.audit_commit) out.add("audit_commit", Value::string(*proposal.audit_commit));
  return out;
}

}  // namespace

// The index is not range-checked, so every ProposalStatus value needs a word in the table.
std::string_view proposal_status_word(ProposalStatus status) {
  return kStatusWords[static_cast<std::size_t>(status)];
}

// cause is used for an invalid queue only; any other kind takes its text from io.
std::string ProposalQueueError::message() const {
  if (kind == Kind::invalid_queue) return "invalid proposal queue: " + cause;
  return io.message();
}

// Syntax is checked first, then the shape. Both kinds of failure become an invalid-queue error
// carrying the decoder's text, so message() reads the same way for either.
std::expected<ProposalQueue, ProposalQueueError> parse_proposal_queue(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(ProposalQueueError::invalid(value.error().to_string()));
  auto queue = decode_queue(*value);
  if (!queue) return std::unexpected(ProposalQueueError::invalid(queue.error().to_string()));
  return std::move(*queue);
}

// Takes the proposals without their queue, so the text carries the current schema version,
// whatever version the proposals were read under. The newline is added here, after the
// pretty-printed value.
std::string render_proposal_queue(const std::vector<AgentProposal>& proposals) {
  Value list = Value::array();
  for (const auto& proposal : proposals) list.push(proposal_value(proposal));
  Value queue = Value::object()
                    .add("schema_version", Value::u64(kProposalQueueSchemaVersion))
                    .add("proposals", std::move(list));
  return json::write_pretty(queue) + "\n";
}

}  // namespace kelvanto::mcp
