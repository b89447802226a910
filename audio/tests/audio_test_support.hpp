#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kelvanto/audio/capture_source.hpp"

namespace kelvanto::audio::testing {

// Runs `argv` without a shell; returns its exit code and standard output.
struct ProgramResult {
  int exit_code = -1;
  std::string output;
};
ProgramResult run_program(const std::vector<std::string>& argv);

std::vector<unsigned char> read_bytes(const std::filesystem::path& path);
std::uint32_t le32(const std::vector<unsigned char>& bytes, std::size_t offset);
std::uint16_t le16(const std::vector<unsigned char>& bytes, std::size_t offset);

// What libFLAC's decoder makes of a file: its STREAMINFO, every frame's size, the samples.
struct DecodedFlac {
  bool ok = false;
  std::uint32_t sample_rate = 0;
  unsigned channels = 0;
  std::uint64_t total_samples = 0;
  unsigned min_block = 0;
  unsigned max_block = 0;
  unsigned min_frame = 0;
  unsigned max_frame = 0;
  std::vector<unsigned char> md5;
  std::vector<unsigned> frame_blocks;
  std::vector<std::int16_t> samples;  // interleaved
  unsigned metadata_blocks = 0;
};
DecodedFlac decode_flac(const std::filesystem::path& path);

// `flac -t` passes, and metaflac agrees with STREAMINFO on MD5 and sample count.
void expect_flac_verifies(const std::filesystem::path& path);

// A WAV file of that header (a LIST chunk before the data) whose data chunk holds `data_bytes`
// of a repeating pattern.
std::string wav_bytes(std::uint16_t format, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                      std::uint32_t data_bytes);

// The samples of a 16-bit WAV file after its 44-byte header.
std::vector<std::int16_t> wav_samples(const std::filesystem::path& path);

// What happened to one scripted source; outlives the source.
struct SourceEvents {
  bool started = false;
  bool stop_called = false;
  bool released = false;
};

// A source driven by the test: `start` keeps the callback, `deliver` calls it on the test's thread.
class ScriptedSource final : public CaptureSource {
 public:
  struct Script {
    std::string name_after_start = "Scripted Mic";
    SourceFormat format{16000, 1};
    std::optional<CaptureError> start_error;
    std::optional<CaptureError> stop_error;
    bool fell_back = false;
  };
  ScriptedSource(std::string initial_name, Script script, std::shared_ptr<SourceEvents> events)
      : name_(std::move(initial_name)), script_(std::move(script)), events_(std::move(events)) {}
  ~ScriptedSource() override;

  std::string name() const override;
  std::expected<SourceFormat, CaptureError> start(LaneCallback callback) override;
  std::expected<void, CaptureError> stop() override;
  bool fell_back_to_default() const override { return events_->started && script_.fell_back; }

  // Calls the callback with `run`, as the source's thread would; nothing once stopped.
  void deliver(std::span<const float> run);

 private:
  mutable std::mutex mutex_;
  std::string name_;
  Script script_;
  std::optional<LaneCallback> callback_;
  std::shared_ptr<SourceEvents> events_;
};

// Hands out ScriptedSources and remembers them so the test can drive them.
class ScriptedSources final : public CaptureSourceFactory {
 public:
  ScriptedSource::Script mic_script;
  ScriptedSource::Script system_script{std::string(kSystemAudioLabel), SourceFormat{16000, 1}};
  std::optional<OutputRoute> route;

  std::unique_ptr<CaptureSource> microphone(const std::optional<std::string>& device_id) override;
  std::unique_ptr<CaptureSource> system_audio() override;
  std::optional<OutputRoute> risky_output_route() override { return route; }

  // The sources handed out last; valid while the recorder holds them.
  ScriptedSource* mic = nullptr;
  ScriptedSource* system = nullptr;
  std::shared_ptr<SourceEvents> mic_events;
  std::shared_ptr<SourceEvents> system_events;
  std::optional<std::string> requested_device;
};

// A sine of `frequency` Hz at `amplitude`, `frames` frames of `channels` equal channels.
std::vector<float> sine(double frequency, std::uint32_t rate, std::size_t frames, float amplitude,
                        unsigned channels = 1, std::size_t phase_offset = 0);
// Uniform noise in [-amplitude, amplitude], reproducible.
std::vector<std::int16_t> noise_i16(std::size_t samples, std::uint32_t seed, int amplitude = 12000);

}  // namespace kelvanto::audio::testing
