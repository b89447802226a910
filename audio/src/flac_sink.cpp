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
#include <iterator>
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

// Appends a frame of a chunk's own encoder (numbered from 0) as frame `number` of the whole
// stream: the header's number and both CRCs change, the subframes stay as they are.
void append_renumbered(std::vector<unsigned char>& out, const unsigned char* frame, std::size_t size,
                       std::uint64_t number) {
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
  const std::size_t start = out.size();
  out.insert(out.end(), frame, frame + 4);
  put_frame_number(out, number);
  out.insert(out.end(), frame + 4 + coded, frame + 4 + coded + extra);
  out.push_back(crc8(out.data() + start, out.size() - start));
  // The CRC-16 is linear: over header and body it is crc(header)·x^(8·body) + crc(body), so only
  // the headers' part changes and the body is not read again.
  const std::size_t header = out.size() - start;
  const std::size_t body_bytes = size - 2 - body;
  const auto old_crc = static_cast<std::uint16_t>((frame[size - 2] << 8) | frame[size - 1]);
  const std::uint16_t headers = crc16(frame, body) ^ crc16(out.data() + start, header);
  out.insert(out.end(), frame + body, frame + size - 2);
  const auto crc = static_cast<std::uint16_t>(old_crc ^ crc16_after_zeros(headers, body_bytes));
  out.push_back(static_cast<unsigned char>(crc >> 8));
  out.push_back(static_cast<unsigned char>(crc & 0xFF));
}

// 16-bit samples as the 32-bit values libFLAC takes, sixteen at a time so the compiler makes it
// vector code.
void widen(const std::int16_t* from, std::size_t count, std::int32_t* to) {
  std::size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    for (std::size_t k = 0; k < 16; ++k) to[i + k] = from[i + k];
  }
  for (; i < count; ++i) to[i] = from[i];
}

// Adds 16-bit samples to the digest as little-endian bytes, the order STREAMINFO's MD5 takes.
void digest_samples(EVP_MD_CTX* md5, const std::int16_t* samples, std::size_t count) {
  if constexpr (std::endian::native == std::endian::little) {
    EVP_DigestUpdate(md5, samples, count * 2);
  } else {
    std::array<unsigned char, 4096> bytes;
    for (std::size_t at = 0; at < count; at += bytes.size() / 2) {
      const std::size_t n = std::min(bytes.size() / 2, count - at);
      for (std::size_t i = 0; i < n; ++i) {
        const auto bits = static_cast<std::uint16_t>(samples[at + i]);
        bytes[2 * i] = static_cast<unsigned char>(bits & 0xFF);
        bytes[2 * i + 1] = static_cast<unsigned char>(bits >> 8);
      }
      EVP_DigestUpdate(md5, bytes.data(), n * 2);
    }
  }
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

  // `bytes` is an emptied buffer for the frames, reused for its capacity.
  void submit(std::vector<std::int16_t> samples, std::vector<unsigned char> bytes,
              std::uint64_t first_frame) {
    auto job = std::make_unique<Job>();
    job->piece.samples = std::move(samples);
    job->piece.bytes = std::move(bytes);
    job->first_frame = first_frame;
    Job* raw = job.get();
    std::lock_guard lock(mutex_);
    order_.push_back(std::move(job));
    if (threads_.empty()) {
      raw->ok = encode(raw->piece, raw->first_frame, scratch_);
      raw->done = true;
    } else {
      todo_.push_back(raw);
      work_.notify_one();
    }
  }

  // The oldest chunk's frames once it is encoded (nothing when its encoder failed); nothing when
  // it is not done yet and `wait` is false, or none is queued.
  std::optional<std::optional<Piece>> next(bool wait) {
    std::unique_lock lock(mutex_);
    if (order_.empty()) return std::nullopt;
    if (wait) finished_.wait(lock, [&] { return order_.front()->done; });
    if (!order_.front()->done) return std::nullopt;
    std::unique_ptr<Job> job = std::move(order_.front());
    order_.pop_front();
    if (!job->ok) return std::optional<Piece>();
    return std::optional<Piece>(std::move(job->piece));
  }

 private:
  struct Job {
    Piece piece;  // its samples in; its frames out
    std::uint64_t first_frame = 0;
    bool ok = false;
    bool done = false;
  };

  // The chunk's samples through an encoder of its own, a block at a time through `scratch` (the
  // width libFLAC takes), its frames numbered from `first_frame` of the stream.
  bool encode(Piece& piece, std::uint64_t first_frame, std::vector<std::int32_t>& scratch) const {
    piece.bytes.clear();
    piece.frames.clear();
    FLAC__StreamEncoder* e = FLAC__stream_encoder_new();
    if (e == nullptr) return false;
    struct Collect {
      Piece* piece;
      std::uint64_t number;
    } collect{&piece, first_frame};
    auto on_frame = [](const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t bytes, uint32_t block,
                       uint32_t, void* client) {
      if (block > 0) {
        auto* into = static_cast<Collect*>(client);
        append_renumbered(into->piece->bytes, buffer, bytes, into->number++);
        into->piece->frames.push_back(FrameMark{into->piece->bytes.size(), block});
      }
      return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
    };
    bool ok = configure(e, channels_, rate_) &&
              FLAC__stream_encoder_init_stream(e, on_frame, nullptr, nullptr, nullptr, &collect) ==
                  FLAC__STREAM_ENCODER_INIT_STATUS_OK;
    const std::size_t block = static_cast<std::size_t>(channels_) * kFlacBlockSize;
    scratch.resize(block);
    for (std::size_t at = 0; ok && at < piece.samples.size(); at += block) {
      const std::size_t n = std::min(block, piece.samples.size() - at);
      widen(piece.samples.data() + at, n, scratch.data());
      ok = FLAC__stream_encoder_process_interleaved(e, scratch.data(), static_cast<uint32_t>(n / channels_));
    }
    ok = FLAC__stream_encoder_finish(e) && ok;
    FLAC__stream_encoder_delete(e);
    return ok;
  }

  void run() {
    std::vector<std::int32_t> scratch;
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [&] { return stopping_ || !todo_.empty(); });
      if (stopping_) return;
      Job* job = todo_.front();
      todo_.pop_front();
      lock.unlock();
      // Until `done` is set the job is this thread's alone.
      const bool ok = encode(job->piece, job->first_frame, scratch);
      lock.lock();
      job->ok = ok;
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
  std::vector<std::int32_t> scratch_;  // for encoding in place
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
  Piece piece;
  piece.bytes.assign(bytes, bytes + size);
  piece.frames.push_back(FrameMark{size, block_size});
  const std::size_t samples =
      std::min(static_cast<std::size_t>(block_size) * channels_, unlanded_.size() - unlanded_start_);
  const auto first = unlanded_.begin() + static_cast<std::ptrdiff_t>(unlanded_start_);
  piece.samples.assign(first, first + static_cast<std::ptrdiff_t>(samples));
  unlanded_start_ += samples;
  pieces_.push_back(std::move(piece));
}

std::expected<void, CaptureError> FlacSink::write(std::span<const std::int16_t> samples) {
  if (!chunks_) {
    pending_.insert(pending_.end(), samples.begin(), samples.end());
    return flush_full_blocks();
  }
  const std::size_t chunk = static_cast<std::size_t>(channels_) * kFlacBlockSize * kChunkBlocks;
  while (!samples.empty()) {
    if (filling_.empty() || filling_.back().size() == chunk) {
      filling_.emplace_back();
      if (!spare_samples_.empty()) {
        filling_.back() = std::move(spare_samples_.back());
        spare_samples_.pop_back();
        filling_.back().clear();
      }
      filling_.back().reserve(chunk);
    }
    auto& into = filling_.back();
    const std::size_t n = std::min(chunk - into.size(), samples.size());
    into.insert(into.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(n));
    samples = samples.subspan(n);
  }
  return flush_full_blocks();
}

std::expected<void, CaptureError> FlacSink::flush_full_blocks() {
  if (!chunks_) {
    const std::size_t block = static_cast<std::size_t>(channels_) * kFlacBlockSize;
    std::size_t used = 0;
    std::expected<void, CaptureError> result;
    while (pending_.size() - used >= block) {
      result = encode_from(used, block);
      if (!result) break;
      used += block;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
    if (!result) return result;
    return land_frames();
  }
  const std::size_t chunk = static_cast<std::size_t>(channels_) * kFlacBlockSize * kChunkBlocks;
  while (!filling_.empty() && filling_.front().size() == chunk) {
    if (auto submitted = submit_chunk(); !submitted) return submitted;
  }
  for (;;) {
    auto took = take_chunk(false);
    if (!took) return std::unexpected(took.error());
    if (!*took) break;
  }
  return land_frames();
}

std::expected<void, CaptureError> FlacSink::encode_from(std::size_t offset, std::size_t samples) {
  const std::int32_t* data = pending_.data() + offset;
  const std::size_t frames = samples / channels_;
  if (frames == 0) return {};
  // The frames the encoder makes during the call take their samples from here.
  std::transform(data, data + frames * channels_, std::back_inserter(unlanded_),
                 [](std::int32_t sample) { return static_cast<std::int16_t>(sample); });
  const bool ok =
      FLAC__stream_encoder_process_interleaved(encoder_->handle, data, static_cast<uint32_t>(frames));
  unlanded_.erase(unlanded_.begin(), unlanded_.begin() + static_cast<std::ptrdiff_t>(unlanded_start_));
  unlanded_start_ = 0;
  if (!ok)
    return std::unexpected(CaptureError::writer(fmt::format("flac encode: {}", encoder_->state_text())));
  return {};
}

// Queues the oldest chunk not submitted yet, first landing the oldest encoded while two per worker
// are still in flight.
std::expected<void, CaptureError> FlacSink::submit_chunk() {
  while (chunks_->in_flight() >= 2 * std::max<std::size_t>(chunks_->workers(), 1)) {
    if (auto took = take_chunk(true); !took) return std::unexpected(took.error());
    if (auto landed = land_frames(); !landed) return landed;
  }
  std::vector<unsigned char> bytes;
  if (!spare_bytes_.empty()) {
    bytes = std::move(spare_bytes_.back());
    spare_bytes_.pop_back();
  }
  chunks_->submit(std::move(filling_.front()), std::move(bytes), next_frame_);
  filling_.pop_front();
  next_frame_ += kChunkBlocks;
  return {};
}

// Moves the oldest encoded chunk's frames to those waiting to land; false when none is done yet
// (or none is queued).
std::expected<bool, CaptureError> FlacSink::take_chunk(bool wait) {
  auto chunk = chunks_->next(wait);
  if (!chunk) return false;
  if (!*chunk) return std::unexpected(CaptureError::writer("flac encode: a chunk's encoder failed"));
  pieces_.push_back(std::move(**chunk));
  return true;
}

// Counts the frames of `piece` that are now wholly in the file, even when a write stopped part way.
void FlacSink::count_landed(Piece& piece) {
  const std::size_t hashed = piece.hashed;
  while (piece.landed < piece.frames.size() && piece.frames[piece.landed].end <= piece.written) {
    const FrameMark& frame = piece.frames[piece.landed];
    const std::size_t begin = piece.landed == 0 ? 0 : piece.frames[piece.landed - 1].end;
    const auto size = static_cast<std::uint32_t>(frame.end - begin);
    piece.hashed +=
        std::min(static_cast<std::size_t>(frame.block_size) * channels_, piece.samples.size() - piece.hashed);
    info_.min_block = static_cast<std::uint16_t>(std::min<std::uint32_t>(info_.min_block, frame.block_size));
    info_.max_block = static_cast<std::uint16_t>(std::max<std::uint32_t>(info_.max_block, frame.block_size));
    info_.min_frame = std::min(info_.min_frame, size);
    info_.max_frame = std::max(info_.max_frame, size);
    info_.total_samples += frame.block_size;
    landed_bytes_ += size;
    ++piece.landed;
  }
  if (piece.hashed > hashed)
    digest_samples(encoder_->md5, piece.samples.data() + hashed, piece.hashed - hashed);
}

std::expected<void, CaptureError> FlacSink::land_frames() {
  while (!pieces_.empty()) {
    Piece& piece = pieces_.front();
    // The frames count only once they are in the file.
    auto wrote = write_all(fd_, piece.bytes.data(), piece.bytes.size(), piece.written);
    count_landed(piece);
    if (!wrote) return wrote;
    if (chunks_) {
      spare_samples_.push_back(std::move(piece.samples));
      spare_bytes_.push_back(std::move(piece.bytes));
      spare_bytes_.back().clear();
    }
    pieces_.pop_front();
  }
  return {};
}

std::expected<void, CaptureError> FlacSink::finalize() {
  std::expected<void, CaptureError> result;
  if (!chunks_) {
    if (!pending_.empty()) result = encode_from(0, pending_.size());
    pending_.clear();
  }
  while (result && chunks_ && !filling_.empty()) {
    if (filling_.front().empty()) {
      filling_.pop_front();
    } else {
      result = submit_chunk();
    }
  }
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
