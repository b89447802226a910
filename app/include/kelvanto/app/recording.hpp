#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "kelvanto/audio/recorder.hpp"
#include "kelvanto/shell/shell.hpp"
#include "kelvanto/vault/index_rows.hpp"

namespace kelvanto::app {

struct AppState;

// The options of `start_capture`; `system_audio` is checked but the setting decides.
struct CaptureOptions {
  std::optional<std::string> mic_device_id;
  bool system_audio = false;
};

// What a recording start answers every caller with.
struct CaptureStartInfo {
  audio::CaptureStarted started;
  std::string draft_id;
};
nlohmann::ordered_json capture_start_info_json(const CaptureStartInfo& info);

struct StopOptions {
  std::optional<std::string> title;
};

// A finished recording: the note it became and the recorder's summary.
struct CaptureStopped {
  vault::NoteRow note;
  audio::CaptureSummary summary;
};
// The reply of `stop_capture` and the payload of "capture:stopped".
nlohmann::ordered_json capture_stopped_payload(const CaptureStopped& stopped);

// The recording entry points of the commands, the tray and the meeting prompts. Whether a
// recording runs is the recorder's status.
bool recording_exists(const AppState& state);
// Consent, draft, live workers, recorder, events; undoes its draft when the recorder refuses.
std::expected<CaptureStartInfo, std::string> begin_capture(const shell::AppHandle& app,
                                                           const std::optional<CaptureOptions>& options = {});
// Stops the recorder and the live workers and turns the draft into a note.
std::expected<CaptureStopped, std::string> finalize_capture(const shell::AppHandle& app,
                                                            const std::optional<StopOptions>& options = {});

}  // namespace kelvanto::app
