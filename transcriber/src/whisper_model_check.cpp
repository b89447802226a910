/*
 * Checks the structure of a ggml Whisper model file before the engine loads it, and returns a
 * short reason if something doesn't fit. The check follows the file's order: magic,
 * hyper-parameters, mel filters, vocabulary, then tensors up to the end. Reader keeps a byte
 * position and compares each length with what is left, so large blocks are skipped without being
 * read. Finally the tensor bytes found are compared with the least that the header's dimensions
 * call for.
 */
#include <fmt/format.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "kelvanto/transcriber/whisper_engine.hpp"

namespace kelvanto::transcriber {
namespace {

constexpr std::uint32_t kMagic = 0x67676d6c;  // "ggml"
constexpr std::int32_t kQuantVersionFactor = 1000;

// Element sizes of the ggml tensor types a whisper file can carry: bytes per block and block length.
struct TypeSize {
  std::uint32_t bytes;
  std::uint32_t block;
};
// Quantized types store 32 elements per block, so 64 elements of q5_0 take 2 blocks, or 44 bytes.
// An unlisted type gives no size, and the file is turned down.
std::optional<TypeSize> type_size(std::int32_t type) {
  switch (type) {
    case 0:
      return TypeSize{4, 1};  // f32
    case 1:
      return TypeSize{2, 1};  // f16
    case 2:
      return TypeSize{18, 32};  // q4_0
    case 3:
      return TypeSize{20, 32};  // q4_1
    case 6:
      return TypeSize{22, 32};  // q5_0
    case 7:
      return TypeSize{24, 32};  // q5_1
    case 8:
      return TypeSize{34, 32};  // q8_0
    case 30:
      return TypeSize{2, 1};  // bf16
    default:
      return std::nullopt;
  }
}

// File types of the header (ggml_ftype) that map to a weight type.
std::optional<std::int32_t> weight_type(std::int32_t ftype) {
  switch (ftype) {
    case 0:
      return 0;
    case 1:
      return 1;
    case 2:
      return 2;
    case 3:
      return 3;
    case 7:
      return 8;
    case 8:
      return 6;
    case 9:
      return 7;
    case 32:
      return 30;
    default:
      return std::nullopt;
  }
}

class Reader {
 public:
  explicit Reader(const std::filesystem::path& path) : in_(path, std::ios::binary) {
    in_.seekg(0, std::ios::end);
    // A file that can't be opened counts as empty, and ok() reports the failed stream.
    size_ = in_ ? static_cast<std::uint64_t>(in_.tellg()) : 0;
    in_.seekg(0);
  }
  bool ok() const { return static_cast<bool>(in_); }
  std::uint64_t size() const { return size_; }
  std::uint64_t left() const { return size_ - at_; }
  bool i32(std::int32_t& v) { return bytes(&v, 4); }
  bool read(char* out, std::uint64_t n) { return bytes(out, n); }
  bool u32(std::uint32_t& v) { return bytes(&v, 4); }
  bool skip(std::uint64_t n) {
    // Compared with the known size first, because seeking a file stream past its end need not
    // fail.
    if (n > left()) return false;
    at_ += n;
    in_.seekg(static_cast<std::streamoff>(at_));
    return static_cast<bool>(in_);
  }

 private:
  bool bytes(void* out, std::uint64_t n) {
    if (n > left()) return false;
    in_.read(static_cast<char*>(out), static_cast<std::streamsize>(n));
    at_ += n;
    return static_cast<bool>(in_);
  }
  std::ifstream in_;
  std::uint64_t size_ = 0;
  std::uint64_t at_ = 0;
};

struct Hparams {
  std::int32_t n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer, n_text_ctx, n_text_state,
      n_text_head, n_text_layer, n_mels, ftype;
};

bool in_range(std::int64_t v, std::int64_t lo, std::int64_t hi) {
  return v >= lo && v <= hi;
}

// The bytes the weights of these dimensions take, which the file must hold in full: the engine
// reserves them before it reads a single tensor.
std::uint64_t weight_bytes(const Hparams& h, TypeSize w) {
  const auto s = static_cast<std::uint64_t>(h.n_audio_state);
  const auto weights = [&](std::uint64_t n) { return n / w.block * w.bytes; };
  const std::uint64_t per_encoder = weights(8 * s * s) + weights(4 * s * s) + 16 * s * 4;
  const std::uint64_t per_decoder = weights(8 * s * s) + weights(8 * s * s) + 24 * s * 4;
  return s * static_cast<std::uint64_t>(h.n_audio_ctx) * 4 +
         s * static_cast<std::uint64_t>(h.n_text_ctx) * 4 +
         weights(s * static_cast<std::uint64_t>(h.n_vocab)) +
         per_encoder * static_cast<std::uint64_t>(h.n_audio_layer) +
         per_decoder * static_cast<std::uint64_t>(h.n_text_layer);
}

std::optional<std::string> check_hparams(const Hparams& h) {
  // The engine's token layout needs one of the three published vocabularies, its windows a
  // 1500-frame encoder and a 448-token decoder, and its layers one shared width.
  if (!in_range(h.n_vocab, 51864, 51866)) return fmt::format("vocabulary size {}", h.n_vocab);
  if (h.n_audio_ctx != 1500 || h.n_text_ctx != 448) return "context sizes";
  if (h.n_mels != 80 && h.n_mels != 128) return fmt::format("{} mel bands", h.n_mels);
  if (h.n_audio_state != h.n_text_state || !in_range(h.n_audio_state, 1, 8192)) return "layer widths";
  for (const auto& [heads, width] :
       {std::pair{h.n_audio_head, h.n_audio_state}, std::pair{h.n_text_head, h.n_text_state}}) {
    // The range test comes first, so a head count of zero never reaches the remainder.
    if (!in_range(heads, 1, 256) || width % heads != 0) return "attention heads";
  }
  if (!in_range(h.n_audio_layer, 1, 64) || !in_range(h.n_text_layer, 1, 64)) return "layer counts";
  // The thousands hold the quantization version: 2007 leaves 7, which maps to q8_0. The range test
  // shuts out negative values before the remainder is taken.
  if (!in_range(h.ftype, 0, 100 * kQuantVersionFactor) || !weight_type(h.ftype % kQuantVersionFactor))
    return fmt::format("file type {}", h.ftype);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> whisper_model_file_problem(const std::filesystem::path& model) {
  Reader r(model);
  if (!r.ok()) return "cannot read the file";
  std::uint32_t magic = 0;
  if (!r.u32(magic) || magic != kMagic) return "bad magic";
  Hparams h{};
  // This list is the order of the fields in the file; changing it would put values in the wrong
  // fields.
  for (std::int32_t* field :
       {&h.n_vocab, &h.n_audio_ctx, &h.n_audio_state, &h.n_audio_head, &h.n_audio_layer, &h.n_text_ctx,
        &h.n_text_state, &h.n_text_head, &h.n_text_layer, &h.n_mels, &h.ftype}) {
    if (!r.i32(*field)) return "truncated header";
  }
  if (auto problem = check_hparams(h)) return "hyper-parameters: " + *problem;

  std::int32_t n_mel = 0;
  std::int32_t n_fft = 0;
  if (!r.i32(n_mel) || !r.i32(n_fft)) return "truncated mel filters";
  if (n_mel != h.n_mels || n_fft != 201) return "mel filter shape";
  // Four bytes per filter value: 80 bands of 201 make 64320 bytes.
  if (!r.skip(static_cast<std::uint64_t>(n_mel) * static_cast<std::uint64_t>(n_fft) * 4))
    return "truncated mel filters";

  std::int32_t n_tokens = 0;
  // The file may list fewer tokens than the vocabulary size, but not more.
  if (!r.i32(n_tokens) || !in_range(n_tokens, 0, h.n_vocab)) return "token count";
  for (std::int32_t i = 0; i < n_tokens; ++i) {
    std::uint32_t length = 0;
    if (!r.u32(length) || !r.skip(length)) return "truncated vocabulary";
  }

  // Both lookups are sure to succeed, since check_hparams has turned down file types without a
  // weight type.
  const auto weight = *type_size(*weight_type(h.ftype % kQuantVersionFactor));
  std::uint64_t tensor_bytes = 0;
  std::uint32_t tensors = 0;
  // There is no tensor count to read, so tensors run to the exact end of the file and leftover
  // bytes are parsed as another header.
  while (r.left() > 0) {
    std::int32_t n_dims = 0;
    std::int32_t name_length = 0;
    std::int32_t type = 0;
    if (!r.i32(n_dims) || !r.i32(name_length) || !r.i32(type)) return "truncated tensor header";
    if (!in_range(n_dims, 1, 4) || !in_range(name_length, 1, 256)) return "tensor header";
    const auto size = type_size(type);
    if (!size) return fmt::format("tensor type {}", type);
    std::uint64_t elements = 1;
    for (std::int32_t d = 0; d < n_dims; ++d) {
      std::int32_t extent = 0;
      if (!r.i32(extent) || !in_range(extent, 1, 1 << 24)) return "tensor shape";
      elements *= static_cast<std::uint64_t>(extent);
      // Testing after each dimension keeps the product from wrapping: at most 2^34 before a step,
      // times an extent of at most 2^24, is 2^58.
      if (elements > (std::uint64_t{1} << 34)) return "tensor shape";
    }
    // A tensor must fill whole blocks, or the division below would lose its last elements.
    if (elements % size->block != 0) return "tensor shape";
    const std::uint64_t bytes = elements / size->block * size->bytes;
    std::string name(static_cast<std::size_t>(name_length), '\0');
    if (!r.read(name.data(), name.size()) || !r.skip(bytes)) return "truncated tensor data";
    // The engine's convolutions take half-precision kernels only and abort on anything else.
    if ((name == "encoder.conv1.weight" || name == "encoder.conv2.weight") && type != 1)
      return "convolution kernels not in half precision";
    tensor_bytes += bytes;
    ++tensors;
  }
  if (tensors == 0) return "no tensors";
  // Catches a file cut off cleanly between two tensors, which the loop above accepts. More bytes
  // than the lower bound are fine.
  if (tensor_bytes < weight_bytes(h, weight)) return "fewer weights than the header declares";
  return std::nullopt;
}

}  // namespace kelvanto::transcriber
