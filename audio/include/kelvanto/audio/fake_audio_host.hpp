#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "kelvanto/audio/host_capture_sources.hpp"

namespace kelvanto::audio {

// Scripted devices and system audio for tests, selected by KELVANTO_TEST_AUDIO=<script.json>.
//
// {"devices": [{"id": 0, "name": "Mic" | null, "input": true, "output": false, "transport": "bltn",
//               "format": {"rate": 48000, "channels": 1, "sample": "F32"},
//               "signal": {"kind": "silence" | "constant" | "sine" | "values" | "wav", "value": 0.5,
//                          "frequency": 440, "values": [..], "path": "<16-bit or float .wav>",
//                          "samples": N},
//               "pacing": "burst" | "realtime", "chunk": 480,
//               "format_error": "gone" | "<text>", "open_error": .., "play_error": ..,
//               "format_hang_ms": N, "open_hang_ms": N, "unplug_after_ms": N}],
//  "devices_error": "<text>", "default_input": 0, "default_output": 1,
//  "system": {"targets": ["Speakers"], "discovery_error": "<text>", "discovery_hang_ms": N,
//             "config_error": .., "start_error": .., "stop_error": .., "start_hang_ms": N,
//             "stop_hang_ms": N, "signal": {..}, "pacing": .., "concurrent": true}}
//
// "values" of an integer format are the raw integers; other signals are scaled to full range. A
// "wav" signal plays the file's samples as they are interleaved, at the file's rate and channel
// count when the device gives no "format"; "samples" cuts it short or loops it.

// "fake audio script: <why>" on an unreadable script.
std::expected<AudioHosts, std::string> fake_hosts_from_script(std::string_view json_text);
std::expected<AudioHosts, std::string> fake_hosts_from_file(const std::filesystem::path& path);

}  // namespace kelvanto::audio
