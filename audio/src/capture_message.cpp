/*
 * Names the capture lanes and builds the message of kind `Stop`; a lane other than `Mic` is named
 * "system".
 */
#include "kelvanto/audio/capture_message.hpp"

namespace kelvanto::audio {

std::string_view lane_name(CaptureLane lane) {
  return lane == CaptureLane::Mic ? "mic" : "system";
}

MixerMessage make_stop_message() {
  auto message = std::make_unique<CaptureMessage>();
  message->kind = CaptureMessage::Kind::Stop;
  return message;
}

}  // namespace kelvanto::audio
