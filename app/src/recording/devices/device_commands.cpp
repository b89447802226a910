/*
 * Provides the commands for choosing and inspecting audio input devices and for asking about
 * system audio capture. Each handler fetches what it needs from the application state and answers
 * with JSON or an error text. The status and list commands share one helper that enumerates the
 * devices afresh on each call, so their answers follow devices being plugged in or removed.
 * Registration puts the handlers into the command table under their names.
 */
#include "../recording_families.hpp"
#include "kelvanto/app/app_state.hpp"
#include "kelvanto/app/settings/commands.hpp"
#include "kelvanto/audio/input_devices.hpp"

namespace kelvanto::app::recording {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kNoAudio = "audio devices unavailable";

std::expected<std::vector<audio::InputDeviceInfo>, std::string> input_devices(const AppState& state) {
  // Both the host set and its device source may be absent, and both cases give the same error
  // text.
  if (!state.audio_hosts || !state.audio_hosts->devices) return std::unexpected(std::string(kNoAudio));
  auto devices = audio::enumerate_input_devices(*state.audio_hosts->devices);
  if (!devices) return std::unexpected(devices.error().message());
  return std::move(*devices);
}

CommandReply set_mic_device(CommandContext& context) {
  auto requested = context.args().optional_string("deviceId");
  if (!requested) return std::unexpected(requested.error());
  auto state = context.state();
  if (!state) return std::unexpected(state.error());
  // A missing id and an empty one both clear the pinned device; another value, such as "usb-1",
  // pins that device. The id is not checked against the connected devices here, and mic_status
  // reports whether it is present.
  std::optional<std::string> device = *requested && !(*requested)->empty() ? *requested : std::nullopt;
  // A failed save is logged by the store; the choice stays in force.
  const auto copy =
      (*state)->settings_store->update([&](settings::Settings& s) { s.mic_device_id = device; });
  (void)context.app().emit("mic:devices_changed", nullptr);
  // Answers with what the update returned and not with a second snapshot, which another command
  // could have changed in the meantime.
  return settings::settings_reply(copy);
}

CommandReply mic_status(CommandContext& context) {
  auto state = context.state();
  if (!state) return std::unexpected(state.error());
  auto devices = input_devices(**state);
  if (!devices) return std::unexpected(devices.error());
  const auto pinned = (*state)->settings_store->snapshot().mic_device_id;
  // Without a pinned device this is true even when the list is empty; any_device_available covers
  // that case. With one, its id has to be in the current list.
  const bool available =
      !pinned || std::ranges::any_of(*devices, [&](const auto& device) { return device.id == *pinned; });
  const auto first_default = std::ranges::find_if(*devices, &audio::InputDeviceInfo::is_default);
  // The keys are always present, with null standing for no pinned device or no default device.
  return Json{
      {"pinned_device_id", pinned ? Json(*pinned) : Json(nullptr)},
      {"pinned_device_available", available},
      {"system_default_label", first_default != devices->end() ? Json(first_default->label) : Json(nullptr)},
      {"any_device_available", !devices->empty()}};
}

CommandReply list_input_devices(CommandContext& context) {
  auto state = context.state();
  if (!state) return std::unexpected(state.error());
  auto devices = input_devices(**state);
  if (!devices) return std::unexpected(devices.error());
  // Starts as an array so that having no devices gives [] and not null.
  Json list = Json::array();
  for (const auto& device : *devices) {
    list.push_back(Json{{"id", device.id}, {"label", device.label}, {"is_default", device.is_default}});
  }
  return list;
}

// The sound server's answer: a reachable server with a default output can be captured.
CommandReply system_audio_permission(CommandContext& context) {
  const auto state = context.app().try_state<AppState>();
  // Tested from left to right, so each pointer is checked before it is used. A no and a missing
  // host both end as "unknown", so the reply never claims that access was denied.
  const bool granted = state && state->audio_hosts && state->audio_hosts->system &&
                       state->audio_hosts->system->screen_capture_access();
  return Json(granted ? "granted" : "unknown");
}

}  // namespace

Added add_device_commands(CommandTable& table) {
  for (const CommandSpec& spec :
       {CommandSpec{"set_mic_device", CommandMode::task, set_mic_device},
        CommandSpec{"mic_status", CommandMode::task, mic_status},
        CommandSpec{"list_input_devices", CommandMode::task, list_input_devices},
        CommandSpec{"system_audio_permission", CommandMode::task, system_audio_permission}}) {
    // Stops at the first command the table refuses and returns that error; the ones added before
    // it are not taken out again here.
    if (auto added = table.add(spec); !added) return added;
  }
  return {};
}

}  // namespace kelvanto::app::recording
