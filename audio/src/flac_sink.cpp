#include "kelvanto/audio/flac_sink.hpp"

#include <FLAC/stream_encoder.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

// Exported by libFLAC, declared only in its protected header.
extern "C" FLAC_API FLAC__bool FLAC__stream_encoder_set_do_md5(FLAC__StreamEncoder* encoder,
                                                               FLAC__bool value);

namespace kelvanto::audio {

struct FlacSink::Encoder {
  Encoder() : handle(FLAC__stream_encoder_new()), md5(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(md5, EVP_md5(), nullptr);
  }
  ~Encoder() {
    if (handle != nullptr) FLAC__stream_encoder_delete(handle);
    EVP_MD_CTX_free(md5);
  }
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  static FLAC__StreamEncoderWriteStatus write(const FLAC__StreamEncoder*, const FLAC__byte buffer[],
                                              size_t bytes, uint32_t samples, uint32_t, void* client) {
    // Samples 0 marks the encoder's own metadata (marker, STREAMINFO, comments): ours replaces it.
    if (samples > 0) static_cast<FlacSink*>(client)->on_frame(buffer, bytes, samples);
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
  }

  std::string state_text() const { return FLAC__stream_encoder_get_resolved_state_string(handle); }

  FLAC__StreamEncoder* handle;
  EVP_MD_CTX* md5;
};

namespace {

bool configure(FLAC__StreamEncoder* e, std::uint16_t channels, std::uint32_t rate) {
  bool ok = FLAC__stream_encoder_set_compression_level(e, 5);
  ok = ok && FLAC__stream_encoder_set_channels(e, channels);
  ok = ok && FLAC__stream_encoder_set_bits_per_sample(e, 16);
  ok = ok && FLAC__stream_encoder_set_sample_rate(e, rate);
  ok = ok && FLAC__stream_encoder_set_blocksize(e, kFlacBlockSize);
  ok = ok && FLAC__stream_encoder_set_do_mid_side_stereo(e, channels == 2);
  ok = ok && FLAC__stream_encoder_set_loose_mid_side_stereo(e, false);
  ok = ok && FLAC__stream_encoder_set_max_lpc_order(e, 10);
  ok = ok && FLAC__stream_encoder_set_qlp_coeff_precision(e, 15);
  ok = ok && FLAC__stream_encoder_set_apodization(e, "tukey(0.4)");
  ok = ok && FLAC__stream_encoder_set_do_qlp_coeff_prec_search(e, false);
  ok = ok && FLAC__stream_encoder_set_do_exhaustive_model_search(e, false);
  ok = ok && FLAC__stream_encoder_set_verify(e, false);
  // Our own STREAMINFO and digest replace the encoder's: its MD5 pass would be a second one.
  ok = ok && FLAC__stream_encoder_set_do_md5(e, false);
  return ok;
}

// The CRC-8 (polynomial 0x07) of a frame header and the CRC-16 (0x8005) of a whole frame.
constexpr std::array<std::uint8_t, 256> kCrc8 = [] {
  std::array<std::uint8_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned c = i;
    for (int b = 0; b < 8; ++b) c = (c & 0x80) ? ((c << 1) ^ 0x07) : (c << 1);
    table[i] = static_cast<std::uint8_t>(c);
  }
  return table;
}();
constexpr std::array<std::uint16_t, 256> kCrc16 = [] {
  std::array<std::uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned c = i << 8;
    for (int b = 0; b < 8; ++b) c = (c & 0x8000) ? ((c << 1) ^ 0x8005) : (c << 1);
    table[i] = static_cast<std::uint16_t>(c);
  }
  return table;
}();

std::uint8_t crc8(const unsigned char* data, std::size_t size) {
  std::uint8_t crc = 0;
  for (std::size_t i = 0; i < size; ++i) crc = kCrc8[crc ^ data[i]];
  return crc;
}

std::uint16_t crc16(const unsigned char* data, std::size_t size) {
  std::uint16_t crc = 0;
  for (std::size_t i = 0; i < size; ++i)
    crc = static_cast<std::uint16_t>((crc << 8) ^ kCrc16[(crc >> 8) ^ data[i]]);
  return crc;
}

// a·b modulo the CRC-16 polynomial, both as polynomials over GF(2).
std::uint16_t crc16_multiply(std::uint16_t a, std::uint16_t b) {
  std::uint16_t r = 0;
  for (int i = 15; i >= 0; --i) {
    r = static_cast<std::uint16_t>((r & 0x8000) != 0 ? (r << 1) ^ 0x8005 : r << 1);
    if (((b >> i) & 1) != 0) r ^= a;
  }
  return r;
}

// The CRC-16 of a message followed by `bytes` zero bytes, from the message's own CRC-16.
std::uint16_t crc16_after_zeros(std::uint16_t crc, std::size_t bytes) {
  std::uint16_t power = 0x0100;  // x^8, then x^16, x^32 … modulo the polynomial
  for (; bytes > 0; bytes >>= 1) {
    if ((bytes & 1) != 0) crc = crc16_multiply(crc, power);
    power = crc16_multiply(power, power);
  }
  return crc;
}

// A frame number in the header's UTF-8-like coding.
void put_frame_number(std::vector<unsigned char>& out, std::uint64_t number) {
  if (number < 0x80) {
    out.push_back(static_cast<unsigned char>(number));
    return;
  }
  int bytes = 2;
  while (bytes < 7 && number >= (std::uint64_t{1} << (5 * bytes + 1))) ++bytes;
  const unsigned lead = (0xFF00u >> bytes) & 0xFFu;
  out.push_back(static_cast<unsigned char>(lead | (number >> (6 * (bytes - 1)))));
  for (int i = bytes - 2; i >= 0; --i)
    out.push_back(static_cast<unsigned char>(0x80 | ((number >> (6 * i)) & 0x3F)));
}

// A frame of a chunk's own encoder (numbered from 0) as frame `number` of the whole stream: the
// header's number and both CRCs change, the subframes stay as they are.
std::vector<unsigned char> renumbered(const std::vector<unsigned char>& frame, std::uint64_t number) {
  std::size_t coded = 1;
  while (coded < 8 && (frame[4] & (0x80u >> coded)) != 0) ++coded;
  if ((frame[4] & 0x80) == 0) coded = 1;
  const unsigned size_code = frame[2] >> 4, rate_code = frame[2] & 0x0F;
  const std::size_t extra = (size_code == 6   ? 1
                             : size_code == 7 ? 2
                                              : 0) +
                            (rate_code == 12                      ? 1
                             : rate_code == 13 || rate_code == 14 ? 2
                                                                  : 0);
  const std::size_t body = 4 + coded + extra + 1;
  std::vector<unsigned char> out(frame.begin(), frame.begin() + 4);
  out.reserve(frame.size() + 7);
  put_frame_number(out, number);
  out.insert(out.end(), frame.begin() + static_cast<std::ptrdiff_t>(4 + coded),
             frame.begin() + static_cast<std::ptrdiff_t>(4 + coded + extra));
  out.push_back(crc8(out.data(), out.size()));
  // The CRC-16 is linear: over header and body it is crc(header)·x^(8·body) + crc(body), so only
  // the headers' part changes and the body is not read again.
  const std::size_t header = out.size();
  const std::size_t body_bytes = frame.size() - 2 - body;
  const auto old_crc = static_cast<std::uint16_t>((frame[frame.size() - 2] << 8) | frame[frame.size() - 1]);
  const std::uint16_t headers = crc16(frame.data(), body) ^ crc16(out.data(), header);
  out.insert(out.end(), frame.begin() + static_cast<std::ptrdiff_t>(body), frame.end() - 2);
  const auto crc = static_cast<std::uint16_t>(old_crc ^ crc16_after_zeros(headers, body_bytes));
  out.push_back(static_cast<unsigned char>(crc >> 8));
  out.push_back(static_cast<unsigned char>(crc & 0xFF));
  return out;
}

struct EncodedChunk {
  std::vector<std::vector<unsigned char>> frames;
  std::vector<std::uint32_t> block_sizes;
  std::vector<unsigned char> pcm;  // the samples as the MD5 sees them
  bool ok = false;
};

void append_pcm(std::vector<unsigned char>& out, const std::int32_t* data, std::size_t samples) {
  const std::size_t at = out.size();
  out.resize(at + samples * 2);
  unsigned char* to = out.data() + at;
  for (std::size_t i = 0; i < samples; ++i) {
    const auto bits = static_cast<std::uint16_t>(static_cast<std::int16_t>(data[i]));
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(to + 2 * i, &bits, 2);
    } else {
      to[2 * i] = static_cast<unsigned char>(bits & 0xFF);
      to[2 * i + 1] = static_cast<unsigned char>(bits >> 8);
    }
  }
}

// One chunk of interleaved samples through an encoder of its own, its frames numbered from
// `first_frame` of the stream.
EncodedChunk encode_chunk(const std::int32_t* samples, std::size_t frames, std::uint16_t channels,
                          std::uint32_t rate, std::uint64_t first_frame) {
  EncodedChunk chunk;
  FLAC__StreamEncoder* e = FLAC__stream_encoder_new();
  if (e == nullptr) return chunk;
  auto collect = [](const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t bytes, uint32_t block,
                    uint32_t, void* client) {
    if (block > 0) {
      auto* into = static_cast<EncodedChunk*>(client);
      into->frames.emplace_back(buffer, buffer + bytes);
      into->block_sizes.push_back(block);
    }
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
  };
  chunk.ok = configure(e, channels, rate) &&
             FLAC__stream_encoder_init_stream(e, collect, nullptr, nullptr, nullptr, &chunk) ==
                 FLAC__STREAM_ENCODER_INIT_STATUS_OK &&
             FLAC__stream_encoder_process_interleaved(e, samples, static_cast<uint32_t>(frames));
  chunk.ok = FLAC__stream_encoder_finish(e) && chunk.ok;
  FLAC__stream_encoder_delete(e);
  for (std::size_t i = 0; chunk.ok && i < chunk.frames.size(); ++i)
    chunk.frames[i] = renumbered(chunk.frames[i], first_frame + i);
  if (chunk.ok) append_pcm(chunk.pcm, samples, frames * channels);
  return chunk;
}

std::expected<void, CaptureError> write_all(int fd, const unsigned char* data, std::size_t size,
                                            std::size_t& written) {
  while (written < size) {
    const ssize_t n = ::write(fd, data + written, size - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(CaptureError::io_errno(errno));
    if (n == 0) return std::unexpected(CaptureError::io_errno(EIO));
    written += static_cast<std::size_t>(n);
  }
  return {};
}

void put_bits(std::array<unsigned char, kFlacHeaderSize>& out, std::size_t& bit, std::uint64_t value,
              int width) {
  for (int i = width - 1; i >= 0; --i) {
    if ((value >> i) & 1u) out[bit / 8] |= static_cast<unsigned char>(0x80u >> (bit % 8));
    ++bit;
  }
}

}  // namespace

// Chunks encoded on worker threads, each by an encoder of its own, and taken back in stream order
// as they finish, so the workers go on encoding while the caller lands and digests the frames.
class FlacSink::Chunks {
 public:
  Chunks(unsigned workers, std::uint16_t channels, std::uint32_t rate) : channels_(channels), rate_(rate) {
    for (unsigned i = 0; i < workers; ++i) {
      try {
        threads_.emplace_back([this] { run(); });
      } catch (const std::system_error&) {
        break;  // fewer workers; with none, submit encodes in place
      }
    }
  }
  ~Chunks() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    work_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  Chunks(const Chunks&) = delete;
  Chunks& operator=(const Chunks&) = delete;

  std::size_t in_flight() const { return order_.size(); }
  std::size_t workers() const { return threads_.size(); }

  void submit(std::vector<std::int32_t> samples, std::uint64_t first_frame) {
    auto job = std::make_unique<Job>(Job{std::move(samples), first_frame, {}, false});
    Job* raw = job.get();
    std::lock_guard lock(mutex_);
    order_.push_back(std::move(job));
    if (threads_.empty()) {
      encode(*raw);
    } else {
      todo_.push_back(raw);
      work_.notify_one();
    }
  }

  // The oldest chunk once it is encoded; nothing when it is not done yet and `wait` is false.
  std::optional<EncodedChunk> next(bool wait) {
    std::unique_lock lock(mutex_);
    if (order_.empty()) return std::nullopt;
    if (wait) finished_.wait(lock, [&] { return order_.front()->done; });
    if (!order_.front()->done) return std::nullopt;
    EncodedChunk out = std::move(order_.front()->result);
    order_.pop_front();
    return out;
  }

 private:
  struct Job {
    std::vector<std::int32_t> samples;
    std::uint64_t first_frame;
    EncodedChunk result;
    bool done;
  };

  void encode(Job& job) {
    job.result =
        encode_chunk(job.samples.data(), job.samples.size() / channels_, channels_, rate_, job.first_frame);
    job.samples = {};
    job.done = true;
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [&] { return stopping_ || !todo_.empty(); });
      if (stopping_) return;
      Job* job = todo_.front();
      todo_.pop_front();
      lock.unlock();
      Job done{std::move(job->samples), job->first_frame, {}, false};
      encode(done);
      lock.lock();
      job->result = std::move(done.result);
      job->done = true;
      finished_.notify_all();
    }
  }

  std::uint16_t channels_;
  std::uint32_t rate_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable finished_;
  std::deque<std::unique_ptr<Job>> order_;  // submitted and not taken, in stream order
  std::deque<Job*> todo_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

std::array<unsigned char, kFlacHeaderSize> FlacSink::stream_header(const StreamInfo& info) {
  std::array<unsigned char, kFlacHeaderSize> out{'f', 'L', 'a', 'C', 0x80, 0x00, 0x00, 0x22};
  std::size_t bit = 8 * 8;
  put_bits(out, bit, info.min_block, 16);
  put_bits(out, bit, info.max_block, 16);
  put_bits(out, bit, info.min_frame & 0xFFFFFF, 24);
  put_bits(out, bit, info.max_frame & 0xFFFFFF, 24);
  put_bits(out, bit, info.sample_rate, 20);
  put_bits(out, bit, info.channels - 1u, 3);
  put_bits(out, bit, info.bits_per_sample - 1u, 5);
  put_bits(out, bit, info.total_samples, 36);
  std::copy(info.md5.begin(), info.md5.end(), out.begin() + 26);
  return out;
}

std::expected<std::unique_ptr<FlacSink>, CaptureError> FlacSink::create(const std::filesystem::path& path,
                                                                        AudioFormat format,
                                                                        unsigned encoders) {
  const std::uint16_t channels = format.channels <= 1 ? 1 : format.channels;
  if (format.sample_rate > 96000) {
    return std::unexpected(CaptureError::writer(fmt::format(
        "flac stream info: sample rate {} Hz is above the 96000 Hz supported", format.sample_rate)));
  }
  if (channels > 8) {
    return std::unexpected(CaptureError::writer(
        fmt::format("flac stream info: {} channels are more than the 8 supported", channels)));
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(CaptureError::io_errno(errno));
  std::unique_ptr<FlacSink> sink(new FlacSink(fd, format, channels));

  const auto header = stream_header(sink->info_);
  std::size_t written = 0;
  if (auto wrote = write_all(fd, header.data(), header.size(), written); !wrote)
    return std::unexpected(wrote.error());

  sink->encoder_ = std::make_unique<Encoder>();
  FLAC__StreamEncoder* e = sink->encoder_->handle;
  if (e == nullptr || !configure(e, channels, format.sample_rate)) {
    return std::unexpected(CaptureError::writer("flac frame buffer: the encoder could not be set up"));
  }
  const FLAC__StreamEncoderInitStatus status =
      FLAC__stream_encoder_init_stream(e, &Encoder::write, nullptr, nullptr, nullptr, sink.get());
  if (status != FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
    return std::unexpected(CaptureError::writer(
        fmt::format("flac frame buffer: {}", FLAC__StreamEncoderInitStatusString[status])));
  }
  sink->encoders_ = std::max(encoders, 1U);
  if (sink->encoders_ > 1)
    sink->chunks_ = std::make_unique<Chunks>(sink->encoders_, channels, format.sample_rate);
  sink->pending_.reserve(static_cast<std::size_t>(channels) * kFlacBlockSize);
  return sink;
}

FlacSink::FlacSink(int fd, AudioFormat format, std::uint16_t channels) : fd_(fd), channels_(channels) {
  info_.sample_rate = format.sample_rate;
  info_.channels = static_cast<std::uint8_t>(channels);
}

FlacSink::~FlacSink() {
  // Deleting the encoder finishes its stream; nothing of that reaches the file.
  accepting_frames_ = false;
  chunks_.reset();
  encoder_.reset();
  close_file();
}

void FlacSink::close_file() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void FlacSink::on_frame(const unsigned char* bytes, std::size_t size, std::uint32_t block_size) {
  if (!accepting_frames_) return;
  frames_.push_back(Frame{std::vector<unsigned char>(bytes, bytes + size), block_size, 0});
}

std::expected<void, CaptureError> FlacSink::write(std::span<const std::int16_t> samples) {
  pending_.insert(pending_.end(), samples.begin(), samples.end());
  return flush_full_blocks();
}

std::expected<void, CaptureError> FlacSink::flush_full_blocks() {
  const std::size_t block = static_cast<std::size_t>(channels_) * kFlacBlockSize;
  const std::size_t step = chunks_ ? block * kChunkBlocks : block;
  std::size_t used = 0;
  std::expected<void, CaptureError> result;
  while (pending_.size() - used >= step) {
    result = chunks_ ? submit_chunk(used, step) : encode_from(used, block);
    if (!result) break;
    used += step;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
  while (result && chunks_) {
    auto took = take_chunk(false);
    if (!took) result = std::unexpected(took.error());
    if (!took || !*took) break;
  }
  if (!result) return result;
  return land_frames();
}

std::expected<void, CaptureError> FlacSink::encode_from(std::size_t offset, std::size_t samples) {
  const std::int32_t* data = pending_.data() + offset;
  const std::size_t frames = samples / channels_;
  if (frames == 0) return {};
  if (!FLAC__stream_encoder_process_interleaved(encoder_->handle, data, static_cast<uint32_t>(frames))) {
    return std::unexpected(CaptureError::writer(fmt::format("flac encode: {}", encoder_->state_text())));
  }
  append_pcm(unlanded_, data, frames * channels_);
  return {};
}

// Queues one chunk, first landing the oldest while two per worker are still in flight.
std::expected<void, CaptureError> FlacSink::submit_chunk(std::size_t offset, std::size_t samples) {
  while (chunks_->in_flight() >= 2 * std::max<std::size_t>(chunks_->workers(), 1)) {
    if (auto took = take_chunk(true); !took) return std::unexpected(took.error());
    if (auto landed = land_frames(); !landed) return landed;
  }
  const auto first = pending_.begin() + static_cast<std::ptrdiff_t>(offset);
  chunks_->submit(std::vector<std::int32_t>(first, first + static_cast<std::ptrdiff_t>(samples)),
                  next_frame_);
  next_frame_ += kChunkBlocks;
  return {};
}

// Moves the oldest encoded chunk's frames and samples to those waiting to land; false when none
// is done yet (or none is queued).
std::expected<bool, CaptureError> FlacSink::take_chunk(bool wait) {
  auto chunk = chunks_->next(wait);
  if (!chunk) return false;
  if (!chunk->ok) return std::unexpected(CaptureError::writer("flac encode: a chunk's encoder failed"));
  for (std::size_t i = 0; i < chunk->frames.size(); ++i)
    frames_.push_back(Frame{std::move(chunk->frames[i]), chunk->block_sizes[i], 0});
  unlanded_.insert(unlanded_.end(), chunk->pcm.begin(), chunk->pcm.end());
  return true;
}

std::expected<void, CaptureError> FlacSink::land_frames() {
  while (!frames_.empty()) {
    Frame& frame = frames_.front();
    if (auto wrote = write_all(fd_, frame.bytes.data(), frame.bytes.size(), frame.written); !wrote)
      return wrote;

    // The frame is in the file: only now does it count.
    const std::size_t bytes = std::min(static_cast<std::size_t>(frame.block_size) * channels_ * 2,
                                       unlanded_.size() - unlanded_start_);
    if (bytes > 0) EVP_DigestUpdate(encoder_->md5, unlanded_.data() + unlanded_start_, bytes);
    unlanded_start_ += bytes;
    const auto size = static_cast<std::uint32_t>(frame.bytes.size());
    info_.min_block = static_cast<std::uint16_t>(std::min<std::uint32_t>(info_.min_block, frame.block_size));
    info_.max_block = static_cast<std::uint16_t>(std::max<std::uint32_t>(info_.max_block, frame.block_size));
    info_.min_frame = std::min(info_.min_frame, size);
    info_.max_frame = std::max(info_.max_frame, size);
    info_.total_samples += frame.block_size;
    landed_bytes_ += frame.bytes.size();
    frames_.pop_front();
  }
  if (unlanded_start_ > 0) {
    unlanded_.erase(unlanded_.begin(), unlanded_.begin() + static_cast<std::ptrdiff_t>(unlanded_start_));
    unlanded_start_ = 0;
  }
  return {};
}

std::expected<void, CaptureError> FlacSink::finalize() {
  std::expected<void, CaptureError> result;
  if (!pending_.empty())
    result = chunks_ ? submit_chunk(0, pending_.size()) : encode_from(0, pending_.size());
  pending_.clear();
  while (result && chunks_ && chunks_->in_flight() > 0) {
    auto took = take_chunk(true);
    if (!took) result = std::unexpected(took.error());
  }
  if (result && !FLAC__stream_encoder_finish(encoder_->handle)) {
    result = std::unexpected(CaptureError::writer(fmt::format("flac encode: {}", encoder_->state_text())));
  }
  if (result) result = land_frames();
  // Even when frames could not land (a full disk), the file keeps only whole frames and a header
  // that describes them, so what was recorded stays a valid recording.
  auto sealed = seal_landed_frames();
  if (result) result = std::move(sealed);
  accepting_frames_ = false;
  chunks_.reset();
  encoder_.reset();
  close_file();
  return result;
}

std::expected<void, CaptureError> FlacSink::seal_landed_frames() {
  unsigned int length = 0;
  EVP_DigestFinal_ex(encoder_->md5, info_.md5.data(), &length);
  // STREAMINFO's minimum block size leaves out the shorter last block.
  info_.min_block = kFlacBlockSize;
  info_.max_block = kFlacBlockSize;
  // Cutting off a torn frame and rewriting the header in place need no free space.
  if (::ftruncate(fd_, static_cast<off_t>(landed_bytes_)) != 0)
    return std::unexpected(CaptureError::io_errno(errno));
  if (::lseek(fd_, 0, SEEK_SET) != 0) return std::unexpected(CaptureError::io_errno(errno));
  const auto header = stream_header(info_);
  std::size_t written = 0;
  return write_all(fd_, header.data(), header.size(), written);
}

}  // namespace kelvanto::audio
