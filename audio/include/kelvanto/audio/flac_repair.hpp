#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>

#include "kelvanto/audio/capture_error.hpp"
#include "kelvanto/audio/flac_sink.hpp"

namespace kelvanto::audio {

// What the frames of a recording file that was never finalised add up to.
struct FlacFrameScan {
  FlacSink::StreamInfo info;  // the header as it should read for the frames that decode
  std::uint64_t frames = 0;
  std::uint64_t frames_end = 0;  // byte offset just past the last frame that decodes
};

// Decodes the frames after our own 42-byte header until the first one that does not decode
// (a torn last frame, garbage) and sums them up. Takes the file and closes it. Refuses a stream
// whose metadata is not the lone STREAMINFO block that our recordings start with.
std::expected<FlacFrameScan, CaptureError> scan_flac_frames(std::FILE* file);

// For a recording the program could not finalise (a crash, a kill): cuts off a torn last frame and
// rewrites the header with the total samples, frame sizes and MD5 of the frames that decode.
// Returns the scan; a file without a single whole frame is left as it is.
std::expected<FlacFrameScan, CaptureError> repair_flac_header(const std::filesystem::path& path);

}  // namespace kelvanto::audio
