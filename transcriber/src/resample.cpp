#include <fftw3.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <mutex>
#include <numbers>
#include <numeric>
#include <optional>
#include <utility>

#include "kelvanto/transcriber/audio.hpp"
#include "model_rate_stream.hpp"

namespace kelvanto::transcriber {
namespace {

constexpr std::size_t kSubChunks = 2;
constexpr double kCutoff = 0.95;  // of the lower Nyquist frequency

// FFTW's planner is not thread-safe; executing a plan is.
std::mutex& planner_mutex() {
  static std::mutex mutex;
  return mutex;
}

struct FloatBuffer {
  explicit FloatBuffer(std::size_t n) : data(fftwf_alloc_real(n)), size(n) { std::fill_n(data, n, 0.0f); }
  ~FloatBuffer() { fftwf_free(data); }
  FloatBuffer(const FloatBuffer&) = delete;
  FloatBuffer& operator=(const FloatBuffer&) = delete;
  float* data;
  std::size_t size;
};

struct ComplexBuffer {
  explicit ComplexBuffer(std::size_t n) : data(fftwf_alloc_complex(n)), size(n) {
    std::fill_n(reinterpret_cast<float*>(data), 2 * n, 0.0f);
  }
  ~ComplexBuffer() { fftwf_free(data); }
  ComplexBuffer(const ComplexBuffer&) = delete;
  ComplexBuffer& operator=(const ComplexBuffer&) = delete;
  fftwf_complex* data;
  std::size_t size;
};

struct Plan {
  fftwf_plan plan = nullptr;
  ~Plan() {
    if (!plan) return;
    std::lock_guard lock(planner_mutex());
    fftwf_destroy_plan(plan);
  }
};

// Overlap-add converter over blocks of `in_len` frames into `out_len` frames: each block is
// zero-padded to twice its length, filtered in the frequency domain by a windowed-sinc low-pass of
// `in_len` taps, its spectrum cut or padded to the output size, and transformed back. The caller
// writes each block straight into the transform's input.
class FftResampler {
 public:
  FftResampler(std::size_t in_len, std::size_t out_len)
      : in_len_(in_len),
        out_len_(out_len),
        time_in_(2 * in_len),
        spectrum_(in_len + 1),
        filter_(in_len + 1),
        time_out_(2 * out_len),
        overlap_(out_len, 0.0f) {
    {
      std::lock_guard lock(planner_mutex());
      forward_.plan =
          fftwf_plan_dft_r2c_1d(static_cast<int>(2 * in_len), time_in_.data, spectrum_.data, FFTW_ESTIMATE);
      spectrum_out_ = std::make_unique<ComplexBuffer>(out_len + 1);
      inverse_.plan = fftwf_plan_dft_c2r_1d(static_cast<int>(2 * out_len), spectrum_out_->data,
                                            time_out_.data, FFTW_ESTIMATE);
    }
    design_filter();
  }

  std::size_t in_len() const { return in_len_; }
  std::size_t out_len() const { return out_len_; }
  // The next block's `in_len` frames go here. Its zero-padded half stays zero: an out-of-place
  // real-to-complex transform leaves its input as it was.
  float* input() { return time_in_.data; }

  // Converts the block in input(); appends `out_len` frames.
  void process(std::vector<float>& out) {
    fftwf_execute_dft_r2c(forward_.plan, time_in_.data, spectrum_.data);
    const std::size_t bins = std::min(in_len_, out_len_) + 1;
    auto* in_bins = reinterpret_cast<std::complex<float>*>(spectrum_.data);
    auto* filter = reinterpret_cast<std::complex<float>*>(filter_.data);
    auto* out_bins = reinterpret_cast<std::complex<float>*>(spectrum_out_->data);
    for (std::size_t k = 0; k < bins; ++k) out_bins[k] = in_bins[k] * filter[k];
    std::fill(out_bins + bins, out_bins + out_len_ + 1, std::complex<float>{});
    fftwf_execute_dft_c2r(inverse_.plan, spectrum_out_->data, time_out_.data);
    const std::size_t at = out.size();
    out.insert(out.end(), time_out_.data, time_out_.data + out_len_);
    float* added = out.data() + at;
    for (std::size_t i = 0; i < out_len_; ++i) added[i] += overlap_[i];
    std::copy_n(time_out_.data + out_len_, out_len_, overlap_.begin());
  }

 private:
  void design_filter() {
    const std::size_t taps = in_len_;
    const double cutoff =
        kCutoff * 0.5 * std::min(1.0, static_cast<double>(out_len_) / static_cast<double>(in_len_));
    const double centre = (static_cast<double>(taps) - 1.0) / 2.0;
    std::vector<double> h(taps);
    for (std::size_t n = 0; n < taps; ++n) {
      const double x = static_cast<double>(n) - centre;
      const double sinc =
          x == 0.0 ? 2.0 * cutoff : std::sin(2.0 * std::numbers::pi * cutoff * x) / (std::numbers::pi * x);
      const double phase =
          2.0 * std::numbers::pi * static_cast<double>(n) / static_cast<double>(taps > 1 ? taps - 1 : 1);
      const double window = 0.35875 - 0.48829 * std::cos(phase) + 0.14128 * std::cos(2 * phase) -
                            0.01168 * std::cos(3 * phase);  // Blackman-Harris
      h[n] = sinc * window;
    }
    const double sum = std::accumulate(h.begin(), h.end(), 0.0);
    // Unit gain at DC, and the forward transform's scale folded in.
    const double scale = 1.0 / (sum * 2.0 * static_cast<double>(in_len_));
    FloatBuffer padded(2 * in_len_);
    for (std::size_t n = 0; n < taps; ++n) padded.data[n] = static_cast<float>(h[n] * scale);
    Plan plan;
    {
      std::lock_guard lock(planner_mutex());
      plan.plan =
          fftwf_plan_dft_r2c_1d(static_cast<int>(2 * in_len_), padded.data, filter_.data, FFTW_ESTIMATE);
    }
    fftwf_execute(plan.plan);
  }

  std::size_t in_len_;
  std::size_t out_len_;
  FloatBuffer time_in_;
  ComplexBuffer spectrum_;
  ComplexBuffer filter_;
  std::unique_ptr<ComplexBuffer> spectrum_out_;
  FloatBuffer time_out_;
  std::vector<float> overlap_;
  Plan forward_;
  Plan inverse_;
};

// The smallest block pair that keeps the exact rate ratio, repeated to about half a second.
std::pair<std::size_t, std::size_t> block_sizes(std::uint32_t rate_in, std::uint32_t rate_out) {
  const auto g = std::gcd(rate_in, rate_out);
  const std::size_t min_in = rate_in / g;
  const std::size_t min_out = rate_out / g;
  const std::size_t wanted = std::max<std::size_t>(rate_in / kSubChunks, 1);
  const std::size_t repeats = (wanted + min_in - 1) / min_in;
  return {repeats * min_in, repeats * min_out};
}

std::optional<TranscriberError> rate_error(std::uint32_t source_rate) {
  if (source_rate == 0) {
    return TranscriberError::resample(
        fmt::format("Input and output sample rates must both be > 0. Provided input: {}, provided output: {}",
                    0, kModelRate));
  }
  // The rate is a file's claim and sets the size of each one-second chunk and its transform: a
  // header saying gigahertz would have a few samples allocate gigabytes.
  if (source_rate > kMaxSourceRate) {
    return TranscriberError::resample(
        fmt::format("Input sample rate {} is over the supported {}", source_rate, kMaxSourceRate));
  }
  return std::nullopt;
}

}  // namespace

// The input counts in one-second chunks: a last, unfinished chunk is zero-filled to a whole one
// and its output cut to the length of the input it had.
class ModelRateStream::Converter {
 public:
  explicit Converter(std::uint32_t source_rate)
      : chunk(source_rate),
        resampler(block_sizes(source_rate, kModelRate).first, block_sizes(source_rate, kModelRate).second) {}
  std::size_t chunk;
  FftResampler resampler;
  std::size_t filled = 0;  // of the block in resampler.input()
};

ModelRateStream::ModelRateStream(std::uint32_t source_rate, std::size_t expected_input)
    : source_rate_(source_rate), expected_input_(expected_input) {}
ModelRateStream::~ModelRateStream() = default;

void ModelRateStream::start() {
  started_ = true;
  if (source_rate_ == kModelRate) {
    out_.reserve(expected_input_);
  } else if (!rate_error(source_rate_)) {
    converter_ = std::make_unique<Converter>(source_rate_);
    // Room for the zero-filled last chunk's blocks too, before they are cut.
    out_.reserve(
        static_cast<std::size_t>(static_cast<std::uint64_t>(expected_input_) * kModelRate / source_rate_) +
        kModelRate + converter_->resampler.out_len());
  }
  if (!converter_) scratch_.resize(4096);
}

std::span<float> ModelRateStream::space() {
  if (!started_) start();
  if (!converter_) return scratch_;
  const std::size_t chunk_left = converter_->chunk - static_cast<std::size_t>(fed_ % converter_->chunk);
  const std::size_t block_left = converter_->resampler.in_len() - converter_->filled;
  return {converter_->resampler.input() + converter_->filled, std::min(chunk_left, block_left)};
}

void ModelRateStream::commit(std::size_t count) {
  if (count == 0) return;
  any_input_ = true;
  fed_ += count;
  if (!converter_) {
    if (source_rate_ == kModelRate) out_.insert(out_.end(), scratch_.begin(), scratch_.begin() + count);
    return;  // else a rate error, reported by finish
  }
  converter_->filled += count;
  if (converter_->filled == converter_->resampler.in_len()) {
    converter_->resampler.process(out_);
    converter_->filled = 0;
    made_ += converter_->resampler.out_len();
  }
  if (fed_ % converter_->chunk == 0) settled_ = made_;
}

void ModelRateStream::feed(std::span<const float> samples) {
  if (samples.empty()) return;
  if (!started_) start();
  if (!converter_) {
    any_input_ = true;
    fed_ += samples.size();
    if (source_rate_ == kModelRate) out_.insert(out_.end(), samples.begin(), samples.end());
    return;  // else a rate error, reported by finish
  }
  while (!samples.empty()) {
    const auto room = space();
    const std::size_t n = std::min(room.size(), samples.size());
    std::copy_n(samples.begin(), n, room.begin());
    commit(n);
    samples = samples.subspan(n);
  }
}

std::vector<float> ModelRateStream::take() {
  // Output past the last whole chunk may still be cut by finish.
  const std::size_t ready = converter_ ? static_cast<std::size_t>(settled_ - taken_) : out_.size();
  taken_ += ready;
  if (ready == out_.size()) return std::exchange(out_, {});
  std::vector<float> head(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(ready));
  out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(ready));
  return head;
}

std::expected<std::vector<float>, TranscriberError> ModelRateStream::finish() {
  if (!any_input_ || source_rate_ == kModelRate) return std::move(out_);
  if (auto error = rate_error(source_rate_)) return std::unexpected(*error);
  const auto remaining = static_cast<std::size_t>(fed_ % converter_->chunk);
  if (remaining > 0) {
    const std::uint64_t before = settled_;
    while (fed_ % converter_->chunk != 0) {
      const auto room = space();
      std::fill(room.begin(), room.end(), 0.0f);
      commit(room.size());
    }
    const auto keep = std::min<std::uint64_t>(
        made_ - before, static_cast<std::uint64_t>(remaining) * kModelRate / source_rate_);
    out_.resize(static_cast<std::size_t>(before + keep - taken_));
  }
  return std::move(out_);
}

std::expected<std::vector<float>, TranscriberError> resample_to_model_rate(std::span<const float> samples,
                                                                           std::uint32_t source_rate) {
  ModelRateStream stream(source_rate, samples.size());
  stream.feed(samples);
  return stream.finish();
}

}  // namespace kelvanto::transcriber
