/*
 * Splits a recording into one sample source per channel without holding the decoded audio in
 * memory. Decoded blocks arrive through a callback, are separated into channels, and each channel
 * goes through its own LaneWriter into a nameless scratch file, resampled on the way unless it is
 * already at the model rate. Once decoding ends, finish turns each writer into a ScratchSource
 * that reads the same descriptor. Shared ownership of that descriptor keeps the file alive for as
 * long as a lane uses it, and its disk space is freed with the last owner.
 */
#include "kelvanto/transcriber/recording_lanes.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>

#include "kelvanto/platform/unique_fd.hpp"
#include "kelvanto/transcriber/audio.hpp"
#include "model_rate_stream.hpp"

namespace kelvanto::transcriber {
namespace {

// An unnamed file in `dir`: O_TMPFILE where the file system has it, else a name removed at once.
std::expected<std::shared_ptr<platform::UniqueFd>, int> scratch_file(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return std::make_shared<platform::UniqueFd>(fd);
  // These errors mean that unnamed files are not supported here, so the named route is worth
  // trying. Others, such as a missing folder or no permission, would hit that route too and are
  // returned at once.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return std::unexpected(errno);
  std::string name = (dir / ".kelvanto-lane-XXXXXX").string();
  // mkostemp replaces the X characters in place, so name holds the real path that is unlinked
  // next. The open descriptor keeps the file usable after that.
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  ::unlink(name.c_str());
  return std::make_shared<platform::UniqueFd>(fd);
}

// Maps 32767 to about 1.0; the lowest sample, -32768, lands just below -1.0.
constexpr float kScale = 1.0F / 32767.0F;

// Reads exactly `size` bytes at `offset`; false when the file ends or fails first.
bool read_at(int fd, void* data, std::size_t size, std::uint64_t offset) {
  auto* bytes = static_cast<char*>(data);
  std::size_t done = 0;
  while (done < size) {
    // pread takes its own offset and leaves the file position alone, so several reads can share
    // one descriptor. It may return fewer bytes than asked, hence the loop.
    const auto got = ::pread(fd, bytes + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// A lane in a scratch file: 16-bit samples, scaled as they are read, when the recording is at
// 16 kHz (half the disk of floats); the resampler's floats otherwise.
class ScratchSource final : public base::SampleSource {
 public:
  // The size counts samples, not bytes, and pcm16 must match how the file was written, since it
  // decides the width of each sample.
  ScratchSource(std::shared_ptr<platform::UniqueFd> fd, std::uint64_t size, bool pcm16)
      : fd_(std::move(fd)), size_(size), pcm16_(pcm16) {}
  std::uint64_t size() const override { return size_; }
  bool failed() const override { return failed_.load(std::memory_order_relaxed); }

  void read(std::uint64_t first, std::span<float> out) const override {
    bool ok = true;
    if (!pcm16_) {
      ok = read_at(fd_->get(), out.data(), out.size_bytes(), first * sizeof(float));
    } else {
      // Converts through a small stack buffer: a read of 10000 samples goes in blocks of 4096,
      // 4096 and 1808.
      std::int16_t block[4096];
      for (std::size_t at = 0; at < out.size() && ok; at += std::size(block)) {
        const std::size_t count = std::min(std::size(block), out.size() - at);
        ok = read_at(fd_->get(), block, count * sizeof(std::int16_t), (first + at) * sizeof(std::int16_t));
        for (std::size_t i = 0; i < count && ok; ++i) out[at + i] = static_cast<float>(block[i]) * kScale;
      }
    }
    if (ok) return;
    // A failed read gives silence for the whole span, including blocks that had already been read.
    // The flag is never cleared, so a caller can read everything and ask failed() once at the end.
    std::fill(out.begin(), out.end(), 0.0F);
    failed_.store(true, std::memory_order_relaxed);
  }

 private:
  std::shared_ptr<platform::UniqueFd> fd_;
  std::uint64_t size_;
  bool pcm16_;
  mutable std::atomic<bool> failed_{false};
};

// One channel on its way to its scratch file: converted, resampled and written as it comes.
class LaneWriter {
 public:
  LaneWriter(std::shared_ptr<platform::UniqueFd> fd, std::uint32_t rate)
      : fd_(std::move(fd)), pcm16_(rate == kModelRate), stream_(rate, 0) {}

  void feed(std::span<const std::int16_t> samples) {
    if (pcm16_) {
      write(samples);
      return;
    }
    scaled_.clear();
    for (const std::int16_t sample : samples) scaled_.push_back(static_cast<float>(sample) * kScale);
    stream_.feed(scaled_);
    // Taking the output after each feed keeps memory bounded. The temporary vector lives until the
    // full expression ends, so the span stays valid during the write.
    write(std::span<const float>(stream_.take()));
  }

  std::expected<std::shared_ptr<const base::SampleSource>, TranscriberError> finish() {
    // The resampler may still hold a last partial chunk, which has to reach the file before
    // written_ is used as the lane's size.
    if (!pcm16_) {
      auto rest = stream_.finish();
      if (!rest) return std::unexpected(rest.error());
      write(std::span<const float>(*rest));
    }
    if (error_ != 0) return std::unexpected(TranscriberError::io_errno(error_));
    return std::make_shared<ScratchSource>(fd_, written_, pcm16_);
  }

 private:
  template <class Sample>
  void write(std::span<const Sample> samples) {
    const auto* bytes = reinterpret_cast<const char*>(samples.data());
    std::size_t left = samples.size_bytes();
    // The first error sticks: later calls skip the loop and write nothing, and finish reports it.
    // That lets feed go without a return value.
    while (left > 0 && error_ == 0) {
      const auto put = ::write(fd_->get(), bytes, left);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        error_ = put < 0 ? errno : EIO;
        return;
      }
      bytes += put;
      left -= static_cast<std::size_t>(put);
    }
    // Counts samples of either type, and just when the whole span was written.
    if (error_ == 0) written_ += samples.size();
  }

  std::shared_ptr<platform::UniqueFd> fd_;
  bool pcm16_;
  ModelRateStream stream_;
  std::vector<float> scaled_;
  std::uint64_t written_ = 0;
  int error_ = 0;
};

}  // namespace

std::expected<RecordingLanes, TranscriberError> open_recording_lanes(
    const std::filesystem::path& recording, const std::filesystem::path& scratch_dir) {
  const std::filesystem::path dir = scratch_dir.empty() ? recording.parent_path() : scratch_dir;
  std::vector<std::unique_ptr<LaneWriter>> writers;
  std::optional<TranscriberError> failure;
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  std::vector<std::int16_t> carry;
  std::vector<std::vector<std::int16_t>> split;

  auto start = [&](std::uint32_t sample_rate, std::uint16_t channel_count) {
    rate = sample_rate;
    // A reported count of 0 is treated as mono, so there is at least one lane.
    channels = std::max<std::uint16_t>(channel_count, 1);
    split.resize(channels);
    for (std::uint16_t c = 0; c < channels && !failure; ++c) {
      auto fd = scratch_file(dir.empty() ? std::filesystem::path(".") : dir);
      // The temporary folder is tried just when the caller named no scratch folder; a folder
      // chosen by the caller is not replaced.
      if (!fd && scratch_dir.empty()) fd = scratch_file(std::filesystem::temp_directory_path());
      if (!fd) {
        failure = TranscriberError::io_errno(fd.error());
        return;
      }
      writers.push_back(std::make_unique<LaneWriter>(std::move(*fd), rate));
    }
  };
  // Whole frames only; a frame split between two blocks waits in `carry`.
  auto feed = [&](std::span<const std::int16_t> block) {
    for (auto& lane : split) lane.clear();
    // c mirrors the size of carry. With two channels, a block of five samples completes two frames
    // and leaves the fifth waiting; the first sample of the next block completes its frame. An
    // incomplete frame at the end of the recording is dropped.
    std::size_t c = carry.size();
    for (const std::int16_t sample : block) {
      carry.push_back(sample);
      if (++c < channels) continue;
      for (std::uint16_t k = 0; k < channels; ++k) split[k].push_back(carry[k]);
      carry.clear();
      c = 0;
    }
    for (std::uint16_t k = 0; k < channels; ++k) writers[k]->feed(split[k]);
  };

  auto shape = decode_audio_blocks(
      recording, [&](std::span<const std::int16_t> block, std::uint32_t sample_rate, std::uint16_t count) {
        // Rate and channel count are known once the first block arrives, so the writers are made
        // here. After a failed start the remaining blocks are skipped.
        if (writers.empty() && !failure) start(sample_rate, count);
        if (!failure) feed(block);
      });
  if (!shape) return std::unexpected(shape.error());
  // A recording that decodes to no blocks still gets its lanes, each of them empty.
  if (writers.empty() && !failure) start(shape->sample_rate, shape->channels);
  if (failure) return std::unexpected(*failure);
  RecordingLanes out;
  out.source_rate = rate;
  // Write errors from the decoding phase surface here, and one failed lane fails the whole call.
  for (auto& writer : writers) {
    auto lane = writer->finish();
    if (!lane) return std::unexpected(lane.error());
    out.lanes.push_back(std::move(*lane));
  }
  return out;
}

}  // namespace kelvanto::transcriber
