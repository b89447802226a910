// The contract-acceptance and recording-consent commands.
#include "command_args.hpp"
#include "kelvanto/app/settings/consents.hpp"
#include "settings_commands.hpp"

namespace kelvanto::app::settings {

using Json = nlohmann::ordered_json;

namespace {

std::int64_t now_seconds(SettingsHost& host) {
  return host.clock().now_utc().seconds;
}

}  // namespace

CommandReply record_contract_acceptance(SettingsHost* host, const Args& call) {
  auto docs = args::required_docs("record_contract_acceptance", call, "docVersions");
  if (!docs) return std::unexpected(docs.error());
  if (auto complete = contract_set_complete(*docs); !complete)
    return std::unexpected(std::string(complete.error()));
  if (host == nullptr) return std::unexpected(std::string(kStateNotReady));
  const std::int64_t now = now_seconds(*host);
  const Settings copy =
      host->settings_store().update([&](Settings& s) { append_contract_acceptance(s, *docs, now); });
  return settings_reply(copy);
}

CommandReply contract_acceptance_status(SettingsHost* host, const Args&) {
  if (host == nullptr) return std::unexpected(std::string(kStateNotReady));
  const Settings copy = host->settings_store().snapshot();
  Json list = Json::array();
  for (const ContractAcceptance& acceptance : copy.contract_acceptances) {
    Json docs = Json::array();
    for (const AcceptedDoc& doc : acceptance.doc_versions) {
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
  reply["acknowledged"] = host->settings_store().snapshot().recording_consent_acknowledged.has_value();
  return reply;
}

}  // namespace kelvanto::app::settings
