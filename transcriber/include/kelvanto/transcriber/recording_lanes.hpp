#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <vector>

#include "kelvanto/base/sample_source.hpp"
#include "kelvanto/transcriber/error.hpp"

namespace kelvanto::transcriber {

// A recording's channels as 16 kHz float lanes (sample / 32767, resampled from another rate as
// resample_to_model_rate does), decoded once, piece by piece, into unnamed scratch files and read
// back a stretch at a time: memory stays bounded however long the recording is.
struct RecordingLanes {
  std::vector<std::shared_ptr<const base::SampleSource>> lanes;  // one per channel, at least one
  std::uint32_t source_rate = 0;
};

// The scratch files go in `scratch_dir` (the recording's own folder when empty, the system's
// temporary folder when that refuses them); they vanish with the last reader.
std::expected<RecordingLanes, TranscriberError> open_recording_lanes(
    const std::filesystem::path& recording, const std::filesystem::path& scratch_dir = {});

}  // namespace kelvanto::transcriber
