// Strict reading of settings.json: unknown keys are skipped, a repeated known key, a wrong type
// or a missing required nested key makes the whole text malformed. Faults inside a member name
// the member's path ("calendar.remote.provider: …"); faults of an object itself (a repeated or
// missing key) name the key in the message and the object's path in front of it.
#include <array>
#include <cmath>
#include <utility>

#include "kelvanto/app/settings/settings.hpp"
#include "kelvanto/base/json.hpp"

namespace kelvanto::app::settings {

namespace json = base::json;

namespace {

using json::Error;
using json::Field;
using json::Value;
using Result = std::expected<void, Error>;

// The order matters: into_disclosure() takes index 0 as accepted and the other as declined. The
// spellings must match disclosure_name(), which the writer uses.
constexpr std::array<std::string_view, 2> kDisclosureNames = {"accepted", "declined"};
// Index 0 must stay read_only, because into_agent_access() maps positions to modes.
constexpr std::array<std::string_view, 2> kModeNames = {"read_only", "read_write"};
// The single spelling the reader accepts, and the one the writer puts out.
constexpr std::array<std::string_view, 1> kTransportNames = {"stdio"};

// Joins "calendar" and "remote" to "calendar.remote". At the top level the parent is empty and the
// key stands alone, without a leading dot.
std::string child_path(std::string_view parent, std::string_view key) {
  if (parent.empty()) return std::string(key);
  return std::string(parent) + "." + std::string(key);
}

// Index 2 under "calendar.calendar_ids" gives "calendar.calendar_ids[2]"; indexes start at zero.
std::string element_path(std::string_view parent, std::size_t index) {
  return std::string(parent) + "[" + std::to_string(index) + "]";
}

// Puts the path in front of the message. It must be applied once per error, at the place where the
// fault is found, or the path would appear twice. An empty path, the root's, leaves the message as
// it is.
Error at_path(std::string_view path, Error error) {
  if (!path.empty()) error.message = std::string(path) + ": " + error.message;
  return error;
}

using MemberReader = std::function<Result(const Value&, const std::string& path)>;

// One known key of a record. The reader stores the value straight into its target, so an optional
// key that is absent leaves the target at the value it had before.
struct MemberSpec {
  std::string_view key;
  bool required;
  MemberReader read;
};

// Reads one record; member readers report their own paths, the record's own faults get `path`.
Result read_record(const Value& value, std::string_view expected, const std::string& path,
                   const std::vector<MemberSpec>& members) {
  // Tells the two kinds of failure apart. A wrong type in calendar.enabled already comes back as
  // "calendar.enabled: …"; without this flag the calendar record would add its own path and give
  // "calendar: calendar.enabled: …".
  bool member_failed = false;
  std::vector<Field> fields;
  fields.reserve(members.size());
  for (const MemberSpec& member : members) {
    // The lambda refers to the member list and the flag, both of which outlive the decode call
    // below. The path is a fresh string and is therefore held by value.
    fields.push_back(
        Field{member.key, member.required,
              [&member, &member_failed, member_path = child_path(path, member.key)](const Value& v) {
                Result result = member.read(v, member_path);
                if (!result) member_failed = true;
                return result;
              }});
  }
  Result result = json::decode_fields(value, expected, fields);
  // The fault is the record's own, such as a missing "provider", so the path of the object goes in
  // front, here "calendar.remote".
  if (!result && !member_failed) return std::unexpected(at_path(path, std::move(result.error())));
  return result;
}

// Builds a reader for a plain value; the type to decode follows from the target field. The target
// is held by reference and must outlive the reader, and it is assigned only after a successful
// decode.
template <class T>
MemberReader into(T& target) {
  return [&target](const Value& value, const std::string& path) -> Result {
    auto decoded = json::decode<T>(value);
    if (!decoded) return std::unexpected(at_path(path, std::move(decoded.error())));
    target = std::move(*decoded);
    return {};
  };
}

// A decimal read in double precision and rounded to single; a value that overflows to an
// infinity keeps the key's missing-value instead, so it can never reach the written file.
MemberReader into_finite(float& target) {
  return [&target](const Value& value, const std::string& path) -> Result {
    auto decoded = json::decode_f32(value);
    if (!decoded) return std::unexpected(at_path(path, std::move(decoded.error())));
    // A number such as 1e39 is beyond the range of a float and becomes infinity. It is dropped
    // without an error, so one absurd number does not make the whole file malformed.
    if (std::isfinite(*decoded)) target = *decoded;
    return {};
  };
}

// Null means that no folder is set. Decoding to an optional string lets null through, while any
// other type than string is still a fault.
MemberReader into_path(std::optional<std::filesystem::path>& target) {
  return [&target](const Value& value, const std::string& path) -> Result {
    auto decoded = json::decode<std::optional<std::string>>(value);
    if (!decoded) return std::unexpected(at_path(path, std::move(decoded.error())));
    // Cleared first, so that null removes a value the target may already hold.
    target.reset();
    if (*decoded) target = std::filesystem::path(**decoded);
    return {};
  };
}

// Three outcomes are kept apart: null for no answer, accepted and declined. Any other string is a
// fault and not treated as null.
MemberReader into_disclosure(std::optional<Disclosure>& target) {
  return [&target](const Value& value, const std::string& path) -> Result {
    if (value.is_null()) {
      target.reset();
      return {};
    }
    auto index = json::decode_variant(value, kDisclosureNames);
    if (!index) return std::unexpected(at_path(path, std::move(index.error())));
    target = *index == 0 ? Disclosure::accepted : Disclosure::declined;
    return {};
  };
}

// Replaces the list as a whole. A bad element stops the reading with its index in the path and may
// leave the target half filled; the calendar readers pass a field of a local record that they
// discard on failure.
MemberReader into_strings(std::vector<std::string>& target) {
  return [&target](const Value& value, const std::string& path) -> Result {
    auto items = json::decode_array(value);
    if (!items) return std::unexpected(at_path(path, std::move(items.error())));
    target.clear();
    for (std::size_t i = 0; i < items->size(); ++i) {
      auto text = json::decode_string((*items)[i]);
      if (!text) return std::unexpected(at_path(element_path(path, i), std::move(text.error())));
      target.push_back(std::move(*text));
    }
    return {};
  };
}

// A map keeps the last value of a repeated key.
MemberReader into_configs(ProviderConfigs& target) {
  return [&target](const Value& value, const std::string& path) -> Result {
    auto providers = json::decode_object(value);
    if (!providers) return std::unexpected(at_path(path, std::move(providers.error())));
    // Both levels are free-form maps, provider to options and option to text, so they are walked
    // by hand and not through read_record(), which knows a fixed set of keys and rejects repeated
    // ones.
    target.clear();
    for (const json::Member& provider : *providers) {
      const std::string provider_path = child_path(path, provider.key);
      auto options = json::decode_object(provider.value);
      if (!options) return std::unexpected(at_path(provider_path, std::move(options.error())));
      auto& stored = target[provider.key];
      // Makes a repeated provider replace the earlier one and not merge with it: {"a": {"x": "1"},
      // "a": {"y": "2"}} leaves "a" with y alone.
      stored.clear();
      for (const json::Member& option : *options) {
        auto text = json::decode_string(option.value);
        if (!text)
          return std::unexpected(at_path(child_path(provider_path, option.key), std::move(text.error())));
        stored[option.key] = std::move(*text);
      }
    }
    return {};
  };
}

// Reads into a local record and moves it to the target at the end, so a failure leaves the target
// as it was. The other record readers below work the same way.
MemberReader into_provider(ProviderSettings& target) {
  return [&target](const Value& value, const std::string& path) -> Result {
    ProviderSettings read;
    // Drops any initial selection. The key is required, so a successful read has to supply it:
    // leaving out the whole provider object is fine, but an object without "selected" is
    // malformed.
    read.selected.clear();
    auto result = read_record(
        value, "struct ProviderSettings", path,
        {{"selected", true, into(read.selected)}, {"configs", false, into_configs(read.configs)}});
    if (!result) return result;
    target = std::move(read);
    return {};
  };
}

// Nested keys that are absent take the initial values of a new AgentAccessSettings, not whatever
// the target held.
MemberReader into_agent_access(AgentAccessSettings& target) {
  return [&target](const Value& value, const std::string& path) -> Result {
    AgentAccessSettings read;
    const MemberReader mode = [&read](const Value& v, const std::string& p) -> Result {
      auto index = json::decode_variant(v, kModeNames);
      if (!index) return std::unexpected(at_path(p, std::move(index.error())));
      read.mode = *index == 0 ? AgentAccessMode::read_only : AgentAccessMode::read_write;
      return {};
    };
    // Checks the spelling and stores nothing, since there is a single transport. An unknown name
    // still makes the text malformed.
    const MemberReader transport = [](const Value& v, const std::string& p) -> Result {
      auto index = json::decode_variant(v, kTransportNames);
      if (!index) return std::unexpected(at_path(p, std::move(index.error())));
      return {};
    };
    auto result = read_record(
        value, "struct AgentAccessSettings", path,
        {{"enabled", false, into(read.enabled)}, {"mode", false, mode}, {"transport", false, transport}});
    if (!result) return result;
    target = read;
    return {};
  };
}

// Both null and an absent key mean no remote calendar; the writer leaves the key out. If the
// object is present, "provider" is its one required key.
MemberReader into_remote(std::optional<RemoteCalendarSettings>& target) {
  return [&target](const Value& value, const std::string& path) -> Result {
    if (value.is_null()) {
      target.reset();
      return {};
    }
    RemoteCalendarSettings read;
    auto result = read_record(value, "struct RemoteCalendarSettings", path,
                              {{"provider", true, into(read.provider)},
                               {"calendar_ids", false, into_strings(read.calendar_ids)},
                               {"endpoint", false, into(read.endpoint)},
                               {"account_label", false, into(read.account_label)}});
    if (!result) return result;
    target = std::move(read);
    return {};
  };
}

// The remote part is read into the local record too, so a fault deep inside it leaves the whole
// target calendar unchanged.
MemberReader into_calendar(CalendarSettings& target) {
  return [&target](const Value& value, const std::string& path) -> Result {
    CalendarSettings read;
    auto result = read_record(value, "struct CalendarSettings", path,
                              {{"enabled", false, into(read.enabled)},
                               {"calendar_ids", false, into_strings(read.calendar_ids)},
                               {"remote", false, into_remote(read.remote)}});
    if (!result) return result;
    target = std::move(read);
    return {};
  };
}

// Each entry needs both id and version. A fault in the second entry of the first acceptance is
// reported under "contract_acceptances[0].doc_versions[1].id".
MemberReader into_accepted_docs(std::vector<AcceptedDoc>& target) {
  return [&target](const Value& value, const std::string& path) -> Result {
    auto items = json::decode_array(value);
    if (!items) return std::unexpected(at_path(path, std::move(items.error())));
    target.clear();
    for (std::size_t i = 0; i < items->size(); ++i) {
      AcceptedDoc doc;
      auto result = read_record((*items)[i], "struct AcceptedDoc", element_path(path, i),
                                {{"id", true, into(doc.id)}, {"version", true, into(doc.version)}});
      if (!result) return result;
      target.push_back(std::move(doc));
    }
    return {};
  };
}

// Keeps the acceptances in file order. One faulty entry fails the whole list; it is not skipped.
MemberReader into_acceptances(std::vector<ContractAcceptance>& target) {
  return [&target](const Value& value, const std::string& path) -> Result {
    auto items = json::decode_array(value);
    if (!items) return std::unexpected(at_path(path, std::move(items.error())));
    target.clear();
    for (std::size_t i = 0; i < items->size(); ++i) {
      // A new record for each element. The member readers refer to its fields, so it may be moved
      // into the list only after read_record() has returned.
      ContractAcceptance acceptance;
      auto result = read_record((*items)[i], "struct ContractAcceptance", element_path(path, i),
                                {{"accepted_at", true, into(acceptance.accepted_at)},
                                 {"doc_versions", true, into_accepted_docs(acceptance.doc_versions)}});
      if (!result) return result;
      target.push_back(std::move(acceptance));
    }
    return {};
  };
}

}  // namespace

// Parses the text and reads it over a newly constructed Settings. No top-level key is required, so
// "{}" is valid and yields the member initialisers, which are not the values of
// default_settings().
std::expected<Settings, std::string> Settings::deserialize(std::string_view text) {
  auto document = json::parse(text);
  if (!document) return std::unexpected(document.error().to_string());

  Settings s;
  // The keys must agree with those in settings_value(). A key that is written there but not listed
  // here would be skipped on reading, and its value lost at the next save.
  auto result = read_record(
      *document, "struct Settings", "",
      {
          {"detection_enabled", false, into(s.detection_enabled)},
          {"autostart_at_login", false, into(s.autostart_at_login)},
          {"auto_stop_on_meeting_end", false, into(s.auto_stop_on_meeting_end)},
          {"meeting_end_prompt_timeout_ms", false, into(s.meeting_end_prompt_timeout_ms)},
          {"transcription", false, into_provider(s.transcription)},
          {"mic_device_id", false, into(s.mic_device_id)},
          {"system_audio_enabled", false, into(s.system_audio_enabled)},
          {"transcript_folder", false, into_path(s.transcript_folder)},
          {"model_download_disclosure", false, into_disclosure(s.model_download_disclosure)},
          {"hide_dock_icon", false, into(s.hide_dock_icon)},
          {"diarization_enabled", false, into(s.diarization_enabled)},
          {"summarization_enabled", false, into(s.summarization_enabled)},
          {"summarizer_download_disclosure", false, into_disclosure(s.summarizer_download_disclosure)},
          {"semantic_search_optin", false, into_disclosure(s.semantic_search_optin)},
          {"semantic_search_optin_model", false, into(s.semantic_search_optin_model)},
          {"diarize_cluster_threshold", false, into_finite(s.diarize_cluster_threshold)},
          {"overlap_near", false, into_finite(s.overlap_near)},
          {"preload_models_at_startup", false, into(s.preload_models_at_startup)},
          {"summarizer_idle_timeout_secs", false, into(s.summarizer_idle_timeout_secs)},
          {"cluster_threshold_reset_v1", false, into(s.cluster_threshold_reset_v1)},
          {"cluster_threshold_reset_v2", false, into(s.cluster_threshold_reset_v2)},
          {"semantic_search_enabled", false, into(s.semantic_search_enabled)},
          {"semantic_search_optin_reset_v1", false, into(s.semantic_search_optin_reset_v1)},
          {"model_default_migrated_v1", false, into(s.model_default_migrated_v1)},
          {"auto_attribution_enabled", false, into(s.auto_attribution_enabled)},
          {"calendar_priors_enabled", false, into(s.calendar_priors_enabled)},
          {"auto_attribution_tau_abs", false, into_finite(s.auto_attribution_tau_abs)},
          {"auto_attribution_tau_margin", false, into_finite(s.auto_attribution_tau_margin)},
          {"agent_access", false, into_agent_access(s.agent_access)},
          {"calendar", false, into_calendar(s.calendar)},
          {"byok_endpoint", false, into(s.byok_endpoint)},
          {"recording_consent_acknowledged", false, into(s.recording_consent_acknowledged)},
          {"contract_acceptances", false, into_acceptances(s.contract_acceptances)},
      });
  if (!result) return std::unexpected(result.error().to_string());
  return s;
}

}  // namespace kelvanto::app::settings
