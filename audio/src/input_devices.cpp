/*
 * Finds the input device to record from, lists the inputs a user can pick, and classifies the
 * default output by its transport code. Devices are matched by name, not by id. Listing takes the
 * setup lock itself, while resolve_input_device() leaves locking to its caller; the mutex is not
 * recursive, so a thread that holds it must not call enumerate_input_devices().
 */
#include "kelvanto/audio/input_devices.hpp"

#include <cstdlib>

namespace kelvanto::audio {

std::timed_mutex& device_setup_lock() {
  static std::timed_mutex lock;
  return lock;
}

std::chrono::milliseconds capture_wait() {
  if (const char* text = std::getenv("KELVANTO_TEST_AUDIO_WAIT_MS")) {
    char* end = nullptr;
    const long ms = std::strtol(text, &end, 10);
    // The whole text must be a positive number: "250" gives 250 ms, while "250ms", "0" and "-5"
    // fall through to 30 seconds.
    if (end != text && *end == '\0' && ms > 0) return std::chrono::milliseconds(ms);
  }
  return std::chrono::seconds(30);
}

std::expected<ResolvedInput, CaptureError> resolve_input_device(AudioHost& host,
                                                                const std::optional<std::string>& requested) {
  if (requested) {
    auto devices = host.devices();
    if (!devices) return std::unexpected(CaptureError::device(devices.error().message()));
    for (DeviceId id : *devices) {
      if (!host.has_input(id)) continue;
      // Needs an exact match, and the first input with that name wins. A failed listing is
      // returned above as an error, not treated as a missing device.
      if (host.device_name(id) == *requested) return ResolvedInput{id, false, false};
    }
  }
  auto fallback = host.default_input();
  if (!fallback) return std::unexpected(CaptureError::no_default_input_device());
  // The last flag is set only when a name was asked for and not found; using the default because
  // nothing was requested is no fallback.
  return ResolvedInput{*fallback, true, requested.has_value()};
}

std::expected<std::vector<InputDeviceInfo>, CaptureError> enumerate_input_devices(AudioHost& host) {
  std::lock_guard lock(device_setup_lock());
  std::optional<std::string> default_name;
  if (auto id = host.default_input()) default_name = host.device_name(*id);
  auto devices = host.devices();
  if (!devices) return std::unexpected(CaptureError::device(devices.error().message()));
  std::vector<InputDeviceInfo> rows;
  bool default_taken = false;
  for (DeviceId id : *devices) {
    if (!host.has_input(id)) continue;
    auto name = host.device_name(id);
    if (!name) continue;
    // Names decide this too, so when two inputs share the default's name only the first is marked.
    const bool is_default = !default_taken && default_name == *name;
    default_taken = default_taken || is_default;
    rows.push_back({*name, *name, is_default});
  }
  return rows;
}

bool is_risky_transport(Transport code) {
  return code == fourcc("blue") || code == fourcc("blea") || code == fourcc("airp") ||
         code == fourcc("grup") || code == fourcc("virt");
}

std::optional<OutputRoute> risky_output_route(AudioHost& host) {
  auto output = host.default_output();
  if (!output) return std::nullopt;
  auto code = host.transport(*output);
  if (!code || !is_risky_transport(*code)) return std::nullopt;
  return OutputRoute{host.output_name(*output).value_or("<unknown>"), std::string(transport_name(*code))};
}

std::string_view transport_name(Transport code) {
  struct Row {
    Transport code;
    std::string_view name;
  };
  static constexpr Row kNames[] = {
      {fourcc("bltn"), "built-in"},    {fourcc("blue"), "bluetooth"},   {fourcc("blea"), "bluetooth-le"},
      {fourcc("usb "), "usb"},         {fourcc("grup"), "aggregate"},   {fourcc("virt"), "virtual"},
      {fourcc("airp"), "airplay"},     {fourcc("dprt"), "displayport"}, {fourcc("pci "), "pci"},
      {fourcc("thun"), "thunderbolt"}, {fourcc("hdmi"), "hdmi"},
  };
  for (const Row& row : kNames) {
    if (row.code == code) return row.name;
  }
  return "other";
}

std::string fourcc_text(Transport code) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const auto byte = static_cast<unsigned char>((code >> shift) & 0xFF);
    text.push_back(byte >= 0x20 && byte <= 0x7E ? static_cast<char>(byte) : '?');
  }
  return text;
}

}  // namespace kelvanto::audio
