/*
 * Lets callers list the transcription providers, select one and store its configuration, with JSON
 * replies. Listing pairs each registered provider with its saved configuration to work out whether
 * it is ready. Both setters check their input before they change anything, write through the
 * settings store and reply with the whole settings. Selecting a provider also starts the speech
 * engine's warm-up.
 */
#include "kelvanto/app/transcription/provider_commands.hpp"

#include <fmt/format.h>

#include "kelvanto/app/command_context.hpp"
#include "kelvanto/app/transcription/asr_prewarm.hpp"
#include "kelvanto/transcriber/registry.hpp"

namespace kelvanto::app {
namespace {

using Json = nlohmann::ordered_json;
using transcriber::ProviderReadiness;

// Joins several lambdas into one callable, from which std::visit picks the overload for the
// alternative held. An alternative that no lambda accepts is a compile error, so a new one cannot
// be forgotten here.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Lets the compiler work out the lambdas' unnamed types from the braces.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// An absent text becomes an explicit null, so the key is still present in the reply.
Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// The `kind` value tells the reader which keys to expect: `text` comes with `secret` and
// `placeholder`, `model_choice` with `options` and `default`. Both lambdas return the same JSON
// type, as std::visit requires.
Json field_kind_json(const transcriber::ConfigFieldKind& kind) {
  return std::visit(Overloaded{
                        [](const transcriber::TextFieldKind& text) {
                          Json out = Json::object();
                          out["kind"] = "text";
                          out["secret"] = text.secret;
                          out["placeholder"] = optional_text(text.placeholder);
                          return out;
                        },
                        [](const transcriber::ModelChoiceFieldKind& choice) {
                          Json options = Json::array();
                          for (const auto& option : choice.options) {
                            Json entry = Json::object();
                            entry["key"] = option.key;
                            entry["label"] = option.label;
                            options.push_back(std::move(entry));
                          }
                          Json out = Json::object();
                          out["kind"] = "model_choice";
                          out["options"] = std::move(options);
                          out["default"] = choice.default_key;
                          return out;
                        },
                    },
                    kind);
}

// Builds a flat object tagged by `state`. A ready provider has no further keys, a missing model
// adds `key` and `hint`, and the other two states add only `hint`.
Json readiness_json(const ProviderReadiness& readiness) {
  Json out = Json::object();
  std::visit(Overloaded{
                 [&](const ProviderReadiness::Ready&) { out["state"] = "ready"; },
                 [&](const ProviderReadiness::NeedsModel& needs) {
                   out["state"] = "needs_model";
                   out["key"] = needs.key;
                   out["hint"] = needs.hint;
                 },
                 [&](const ProviderReadiness::NeedsApiKey& needs) {
                   out["state"] = "needs_api_key";
                   out["hint"] = needs.hint;
                 },
                 [&](const ProviderReadiness::NotConfigured& not_configured) {
                   out["state"] = "not_configured";
                   out["hint"] = not_configured.hint;
                 },
             },
             readiness.state);
  return out;
}

// Goes through the settings serializer and parses its text again, so the reply has the
// serializer's keys and there is no second mapping to keep in step. The ordered JSON type also
// keeps their order.
CommandReply settings_json(const settings::Settings& settings) {
  auto text = settings::serialize_settings_compact(settings);
  if (!text) return std::unexpected(text.error().message());
  return Json::parse(*text);
}

CommandReply list_transcription_providers(CommandContext& context) {
  auto state = context.state();
  if (!state) return std::unexpected(state.error());
  // One snapshot serves the whole reply, so the configurations and `selected` belong to the same
  // moment.
  const auto settings = (**state).settings_store->snapshot();
  Json providers = Json::array();
  for (const auto& provider : (**state).provider_registry->providers()) {
    providers.push_back(
        provider_info_json(*provider, transcriber::provider_config(settings.transcription.configs, provider->id())));
  }
  Json reply = Json::object();
  reply["providers"] = std::move(providers);
  reply["selected"] = settings.transcription.selected;
  return reply;
}

CommandReply set_transcription_provider(CommandContext& context) {
  auto id = context.args().required_string("providerId");
  if (!id) return std::unexpected(id.error());
  auto state = context.state();
  if (!state) return std::unexpected(state.error());
  const auto& providers = (**state).provider_registry->providers();
  // The id must equal that of a registered provider; otherwise the settings would select something
  // the registry cannot supply.
  const bool registered =
      std::any_of(providers.begin(), providers.end(), [&](const auto& provider) { return provider->id() == *id; });
  if (!registered)
    return std::unexpected(fmt::format("provider '{}' is not registered (cloud providers ship in a follow-up)", *id));
  // The reply is built from what the update returns, not from a second read, so it shows this
  // change.
  const auto copy = (**state).settings_store->update([&](settings::Settings& s) { s.transcription.selected = *id; });
  // Has to follow the update: the prewarm reads the settings itself and goes on only if they
  // select Parakeet.
  start_asr_prewarm(context.app(), "enable-asr-prewarm");
  return settings_json(copy);
}

CommandReply set_transcription_provider_config(CommandContext& context) {
  constexpr std::string_view kCommand = "set_transcription_provider_config";
  auto id = context.args().required_string("providerId");
  if (!id) return std::unexpected(id.error());
  auto value = context.args().required_value("config");
  if (!value) return std::unexpected(value.error());
  // Returns the error value itself, so a failed check can end the command in one statement.
  const auto invalid = [&](const nlohmann::json& found, std::string_view expected) {
    return std::unexpected(
        fmt::format("invalid args `config` for command `{}`: {}", kCommand, invalid_type_message(found, expected)));
  };
  if (!value->is_object()) return invalid(*value, "a map");
  // Filled completely before the settings are touched, so a bad value halfway through leaves the
  // saved configuration as it was.
  transcriber::ProviderConfig config;
  for (const auto& [key, text] : value->items()) {
    // Numbers, booleans and null are not converted. For {"a": "x", "b": 3} the loop takes `a`,
    // then rejects the whole call at `b`.
    if (!text.is_string()) return invalid(text, "a string");
    config[key] = text.get<std::string>();
  }
  auto state = context.state();
  if (!state) return std::unexpected(state.error());
  // Replaces the provider's configuration instead of merging: a saved key that is absent from the
  // call is lost, and an empty object clears them all.
  const auto copy =
      (**state).settings_store->update([&](settings::Settings& s) { s.transcription.configs[*id] = config; });
  return settings_json(copy);
}

}  // namespace

// Describes one provider as JSON. Only the readiness depends on `config`, so the caller must pass
// the configuration saved for this same provider.
Json provider_info_json(const transcriber::TranscriptionProvider& provider, const transcriber::ProviderConfig& config) {
  const auto capabilities = provider.capabilities();
  Json caps = Json::object();
  caps["local_only"] = capabilities.local_only;
  caps["streaming"] = capabilities.streaming;
  caps["requires_model_download"] = capabilities.requires_model_download;
  caps["requires_api_key"] = capabilities.requires_api_key;

  // An array, so the fields keep the order the provider's schema gives them.
  Json fields = Json::array();
  for (const auto& field : provider.config_schema().fields) {
    Json entry = Json::object();
    entry["key"] = field.key;
    entry["label"] = field.label;
    entry["help"] = optional_text(field.help);
    entry["kind"] = field_kind_json(field.kind);
    entry["required"] = field.required;
    fields.push_back(std::move(entry));
  }
  Json schema = Json::object();
  schema["fields"] = std::move(fields);

  Json out = Json::object();
  out["id"] = provider.id();
  out["display_name"] = provider.display_name();
  out["summary"] = provider.summary();
  out["capabilities"] = std::move(caps);
  out["config_schema"] = std::move(schema);
  out["readiness"] = readiness_json(provider.readiness(config));
  // A constant, the same for each provider described here.
  out["coming_soon"] = false;
  return out;
}

std::expected<void, std::string> add_transcription_provider_commands(CommandTable& table) {
  for (const CommandSpec& spec : {CommandSpec{"list_transcription_providers", CommandMode::task, list_transcription_providers},
                                  CommandSpec{"set_transcription_provider", CommandMode::task, set_transcription_provider},
                                  CommandSpec{"set_transcription_provider_config", CommandMode::task,
                                              set_transcription_provider_config}}) {
    // A refused command ends the registration with the table's error, and those after it are not
    // added.
    if (auto added = table.add(spec); !added) return added;
  }
  return {};
}

}  // namespace kelvanto::app
