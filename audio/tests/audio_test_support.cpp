/*
 * Gives the audio tests ways to inspect written files, plus generated inputs and fake capture
 * sources. Files are read back as raw bytes, decoded through libFLAC callbacks that fill one
 * DecodedFlac, or checked by the flac and metaflac programs, which must be on the PATH.
 * ScriptedSources hands out a source, keeps a raw pointer to it and shares its events, so a test
 * can push samples through deliver and see afterwards that the source was released.
 */
#include "audio_test_support.hpp"

#include <FLAC/stream_decoder.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <numbers>
#include <random>

extern char** environ;

namespace kelvanto::audio::testing {

// Standard output and standard error share one pipe, so their text is mixed in output. An exit
// code of -1 stands for a failed pipe, a failed spawn or a child ended by a signal.
ProgramResult run_program(const std::vector<std::string>& argv) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  ProgramResult result;
  char buffer[4096];
  // The pipe is drained before waitpid, since a child blocked on a full pipe would never exit. End
  // of file can come only because the parent has closed its own write end.
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) result.output.append(buffer, n);
  ::close(pipe_fds[0]);
  if (spawned != 0) return result;
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// A file that cannot be opened gives an empty vector.
std::vector<unsigned char> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// at throws std::out_of_range when the bytes run out, so a short file fails the test rather than
// reading past the end.
std::uint32_t le32(const std::vector<unsigned char>& b, std::size_t o) {
  return b.at(o) | (b.at(o + 1) << 8) | (b.at(o + 2) << 16) | (static_cast<std::uint32_t>(b.at(o + 3)) << 24);
}
std::uint16_t le16(const std::vector<unsigned char>& b, std::size_t o) {
  return static_cast<std::uint16_t>(b.at(o) | (b.at(o + 1) << 8));
}

namespace {

void put16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>(value >> 8));
}
void put32(std::string& out, std::uint32_t value) {
  put16(out, static_cast<std::uint16_t>(value & 0xFFFF));
  put16(out, static_cast<std::uint16_t>(value >> 16));
}

}  // namespace

std::string wav_bytes(std::uint16_t format, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                      std::uint32_t data_bytes) {
  std::string out = "RIFF";
  put32(out, 36 + data_bytes);
  out += "WAVEfmt ";
  put32(out, 16);
  put16(out, format);
  put16(out, channels);
  put32(out, rate);
  put32(out, rate * channels * bits / 8);
  put16(out, static_cast<std::uint16_t>(channels * bits / 8));
  put16(out, bits);
  // This chunk adds 12 bytes, so the sample data starts at byte 56 rather than 44.
  out += "LIST";  // a chunk to skip before the data
  put32(out, 4);
  out += "INFO";
  out += "data";
  put32(out, data_bytes);
  // Only the low byte is kept, so the pattern runs 0, 7, 14 and wraps from 252 to 3.
  for (std::uint32_t i = 0; i < data_bytes; ++i) out.push_back(static_cast<char>(i * 7));
  return out;
}

namespace {

// libFLAC hands over one array per channel; the loops interleave them frame by frame. The
// narrowing keeps values intact only for streams of at most 16 bits.
FLAC__StreamDecoderWriteStatus on_write(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                        const FLAC__int32* const buffer[], void* client) {
  auto* out = static_cast<DecodedFlac*>(client);
  out->frame_blocks.push_back(frame->header.blocksize);
  for (unsigned i = 0; i < frame->header.blocksize; ++i) {
    for (unsigned c = 0; c < frame->header.channels; ++c) {
      out->samples.push_back(static_cast<std::int16_t>(buffer[c][i]));
    }
  }
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void on_metadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* metadata, void* client) {
  auto* out = static_cast<DecodedFlac*>(client);
  ++out->metadata_blocks;
  if (metadata->type != FLAC__METADATA_TYPE_STREAMINFO) return;
  const auto& info = metadata->data.stream_info;
  out->sample_rate = info.sample_rate;
  out->channels = info.channels;
  out->total_samples = info.total_samples;
  out->min_block = info.min_blocksize;
  out->max_block = info.max_blocksize;
  out->min_frame = info.min_framesize;
  out->max_frame = info.max_framesize;
  out->md5.assign(info.md5sum, info.md5sum + 16);
}

// The decoder can go on after an error, so the failure is recorded here even if processing later
// reports success.
void on_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* client) {
  static_cast<DecodedFlac*>(client)->ok = false;
}

}  // namespace

DecodedFlac decode_flac(const std::filesystem::path& path) {
  DecodedFlac out;
  FLAC__StreamDecoder* decoder = FLAC__stream_decoder_new();
  FLAC__stream_decoder_set_metadata_respond_all(decoder);
  FLAC__stream_decoder_set_md5_checking(decoder, false);
  if (FLAC__stream_decoder_init_file(decoder, path.c_str(), on_write, on_metadata, on_error, &out) ==
      FLAC__STREAM_DECODER_INIT_STATUS_OK) {
    // Set before decoding starts, so that on_error can still clear it.
    out.ok = true;
    if (!FLAC__stream_decoder_process_until_end_of_stream(decoder)) out.ok = false;
  }
  FLAC__stream_decoder_delete(decoder);
  return out;
}

void expect_flac_verifies(const std::filesystem::path& path) {
  const ProgramResult test = run_program({"flac", "-t", "-s", path.string()});
  EXPECT_EQ(test.exit_code, 0) << test.output;
  const DecodedFlac decoded = decode_flac(path);
  const ProgramResult meta =
      run_program({"metaflac", "--show-md5sum", "--show-total-samples", path.string()});
  ASSERT_EQ(meta.exit_code, 0) << meta.output;
  std::string md5;
  for (unsigned char b : decoded.md5) md5 += fmt::format("{:02x}", b);
  EXPECT_EQ(meta.output, fmt::format("{}\n{}\n", md5, decoded.total_samples));
  // total_samples counts per channel while samples is interleaved: 1000 stereo frames give 2000
  // values.
  EXPECT_EQ(decoded.total_samples * decoded.channels, decoded.samples.size());
}

std::vector<std::int16_t> wav_samples(const std::filesystem::path& path) {
  const auto bytes = read_bytes(path);
  std::vector<std::int16_t> samples;
  // The condition drops a single trailing byte. With a longer header, the rest of that header
  // would be read as samples.
  for (std::size_t i = 44; i + 1 < bytes.size(); i += 2)
    samples.push_back(static_cast<std::int16_t>(le16(bytes, i)));
  return samples;
}

ScriptedSource::~ScriptedSource() {
  events_->released = true;
}

std::string ScriptedSource::name() const {
  std::lock_guard lock(mutex_);
  return name_;
}

std::expected<SourceFormat, CaptureError> ScriptedSource::start(LaneCallback callback) {
  std::lock_guard lock(mutex_);
  // A scripted failure stores no callback, keeps the old name and does not set started.
  if (script_.start_error) return std::unexpected(*script_.start_error);
  callback_.emplace(std::move(callback));
  events_->started = true;
  name_ = script_.name_after_start;
  return script_.format;
}

std::expected<void, CaptureError> ScriptedSource::stop() {
  std::lock_guard lock(mutex_);
  // Recorded even when the stop is scripted to fail; in that case the callback stays and deliver
  // keeps calling it.
  events_->stop_called = true;
  if (script_.stop_error) return std::unexpected(*script_.stop_error);
  callback_.reset();
  return {};
}

void ScriptedSource::deliver(std::span<const float> run) {
  // The callback runs under the lock, so stop waits for it to return, and it must not call back
  // into this source's locking methods, as the mutex is not recursive.
  std::lock_guard lock(mutex_);
  if (callback_) (*callback_)(run);
}

std::unique_ptr<CaptureSource> ScriptedSources::microphone(const std::optional<std::string>& device_id) {
  requested_device = device_id;
  // Each request gets fresh events, so a source handed out earlier keeps reporting to its own.
  mic_events = std::make_shared<SourceEvents>();
  auto source = std::make_unique<ScriptedSource>(device_id.value_or("default input"), mic_script, mic_events);
  mic = source.get();
  return source;
}

std::unique_ptr<CaptureSource> ScriptedSources::system_audio() {
  system_events = std::make_shared<SourceEvents>();
  auto source =
      std::make_unique<ScriptedSource>(std::string(kSystemAudioLabel), system_script, system_events);
  system = source.get();
  return source;
}

std::vector<float> sine(double frequency, std::uint32_t rate, std::size_t frames, float amplitude,
                        unsigned channels, std::size_t phase_offset) {
  std::vector<float> out;
  out.reserve(frames * channels);
  for (std::size_t i = 0; i < frames; ++i) {
    // phase_offset is in frames, so a call with an offset of 160 continues a run of 160 frames
    // without a jump.
    const double t = static_cast<double>(i + phase_offset) / rate;
    const float v = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * frequency * t));
    for (unsigned c = 0; c < channels; ++c) out.push_back(v);
  }
  return out;
}

std::vector<std::int16_t> noise_i16(std::size_t samples, std::uint32_t seed, int amplitude) {
  std::mt19937 rng(seed);
  // The amplitude must stay within 32767 for the cast below to keep the value.
  std::uniform_int_distribution<int> dist(-amplitude, amplitude);
  std::vector<std::int16_t> out(samples);
  for (auto& s : out) s = static_cast<std::int16_t>(dist(rng));
  return out;
}

}  // namespace kelvanto::audio::testing
