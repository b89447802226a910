// The contract-acceptance and recording-consent commands.
#include <fmt/format.h>

#include "kelvanto/app/command_args.hpp"
#include "kelvanto/app/settings/consents.hpp"
#include "settings_commands.hpp"

namespace kelvanto::app::settings {

using Json = nlohmann::ordered_json;

namespace {

// Time comes from the host's clock and not from the system directly, so host must already be known
// to be non-null.
std::int64_t now_seconds(SettingsHost& host) {
  return host.clock().now_utc().seconds;
}

// Returns the bare reason without command or key; read_doc_versions puts those around it.
std::expected<std::string, std::string> text_field(const nlohmann::json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return std::unexpected(fmt::format("missing field `{}`", key));
  if (!it->is_string()) return std::unexpected(invalid_type_message(*it, "a string"));
  return it->get<std::string>();
}

// `docVersions`: a list of objects with `id` and `version`.
std::expected<std::vector<AcceptedDoc>, std::string> read_doc_versions(const Args& call) {
  constexpr std::string_view kCommand = "record_contract_acceptance";
  constexpr std::string_view kKey = "docVersions";
  auto items = CommandArgs(kCommand, call).required_object_list(kKey, "AcceptedDoc");
  if (!items) return std::unexpected(items.error());
  std::vector<AcceptedDoc> docs;
  for (const nlohmann::json& item : *items) {
    // Both fields are checked before either is used. The item is const, and operator[] on a const
    // JSON object must not be given a key that is absent.
    for (const char* field : {"id", "version"}) {
      if (auto text = text_field(item, field); !text) {
        return std::unexpected(
            fmt::format("invalid args `{}` for command `{}`: {}", kKey, kCommand, text.error()));
      }
    }
    docs.push_back({item["id"].get<std::string>(), item["version"].get<std::string>()});
  }
  return docs;
}

}  // namespace

// The arguments are read and the set is checked before the host is looked at, so a malformed call
// gets its own error even while the state is not ready. Nothing is stored unless the set is
// complete.
CommandReply record_contract_acceptance(SettingsHost* host, const Args& call) {
  auto docs = read_doc_versions(call);
  if (!docs) return std::unexpected(docs.error());
  if (auto complete = contract_set_complete(*docs); !complete)
    return std::unexpected(std::string(complete.error()));
  if (host == nullptr) return std::unexpected(std::string(kStateNotReady));
  const std::int64_t now = now_seconds(*host);
  // The callback may leave the settings as they are, when the same documents were accepted last
  // time. The reply carries the settings either way.
  const Settings copy =
      host->settings_store().update([&](Settings& s) { append_contract_acceptance(s, *docs, now); });
  return settings_reply(copy);
}

// Works on a snapshot, so the list is consistent even if another command updates the settings
// meanwhile. With no acceptances the reply is an empty array, not null.
CommandReply contract_acceptance_status(SettingsHost* host, const Args&) {
  if (host == nullptr) return std::unexpected(std::string(kStateNotReady));
  const Settings copy = host->settings_store().snapshot();
  Json list = Json::array();
  for (const ContractAcceptance& acceptance : copy.contract_acceptances) {
    Json docs = Json::array();
    for (const AcceptedDoc& doc : acceptance.doc_versions) {
      // The ordered JSON type keeps keys in the order they are added, so the order of these
      // assignments is the order in the reply.
      Json entry = Json::object();
      entry["id"] = doc.id;
      entry["version"] = doc.version;
      docs.push_back(std::move(entry));
    }
    Json entry = Json::object();
    entry["accepted_at"] = acceptance.accepted_at;
    entry["doc_versions"] = std::move(docs);
    list.push_back(std::move(entry));
  }
  return list;
}

// A repeated acknowledgement overwrites the earlier time, unlike contract acceptances, which are
// kept as a list.
CommandReply acknowledge_recording_consent(SettingsHost* host, const Args&) {
  if (host == nullptr) return std::unexpected(std::string(kStateNotReady));
  const std::int64_t now = now_seconds(*host);
  const Settings copy =
      host->settings_store().update([&](Settings& s) { s.recording_consent_acknowledged = now; });
  return settings_reply(copy);
}

CommandReply recording_consent_status(SettingsHost* host, const Args&) {
  if (host == nullptr) return std::unexpected(std::string(kStateNotReady));
  Json reply = Json::object();
  // Only whether a time is stored is reported, not the time itself.
  reply["acknowledged"] = host->settings_store().snapshot().recording_consent_acknowledged.has_value();
  return reply;
}

}  // namespace kelvanto::app::settings
