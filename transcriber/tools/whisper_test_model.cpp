/*
 * Builds a small but complete Whisper model file from constants and seeded random numbers. The
 * function at the end writes the header, mel filters, token texts and tensors in one forward pass
 * through Writer, which owns the stream, while TensorWriter adds each tensor's own header and
 * draws its values. The first sections have no names or offsets, so a reader finds them by
 * position alone and their order must not change. Stream errors are kept until the file is closed
 * and are then reported as text.
 */
#include "whisper_test_model.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <string_view>
#include <vector>

namespace kelvanto::transcriber::tools {
namespace {

constexpr std::int32_t kState = 64;
constexpr std::int32_t kHeads = 2;
constexpr std::int32_t kLayers = 1;
constexpr std::int32_t kMels = 80;
constexpr std::int32_t kAudioCtx = 1500;
constexpr std::int32_t kTextCtx = 448;
constexpr std::int32_t kFft = 201;  // bins of a 400-point transform
constexpr std::uint32_t kMagic = 0x67676d6c;
constexpr std::uint32_t kSeed = 20260101;

// Writes numbers in the machine's own byte order. A failed write leaves the stream in a failed
// state, so callers can write on without checks and ask ok() once after close().
class Writer {
 public:
  explicit Writer(const std::filesystem::path& path) : out_(path, std::ios::binary | std::ios::trunc) {}
  bool ok() const { return static_cast<bool>(out_); }
  void i32(std::int32_t v) { out_.write(reinterpret_cast<const char*>(&v), 4); }
  void u32(std::uint32_t v) { out_.write(reinterpret_cast<const char*>(&v), 4); }
  void floats(const std::vector<float>& v) {
    out_.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * 4));
  }
  void bytes(std::string_view s) { out_.write(s.data(), static_cast<std::streamsize>(s.size())); }
  void close() { out_.close(); }

 private:
  std::ofstream out_;
};

// Triangular filters on the mel scale over 0–8 kHz, as the real files carry.
std::vector<float> mel_filters() {
  auto mel = [](double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); };
  auto hz = [](double m) { return 700.0 * (std::pow(10.0, m / 2595.0) - 1.0); };
  // Neighbouring filters share edges: filter m rises from edge m, peaks at m + 1 and is back to
  // zero at m + 2. That takes two more edges than filters, 82 for 80 bands, evenly spaced in mel.
  std::vector<double> edges(kMels + 2);
  for (int i = 0; i < kMels + 2; ++i) edges[i] = hz(mel(8000.0) * i / (kMels + 1));
  std::vector<float> filters(static_cast<std::size_t>(kMels) * kFft, 0.0f);
  for (int m = 0; m < kMels; ++m) {
    for (int k = 0; k < kFft; ++k) {
      // Bins lie 8000 / 200 = 40 Hz apart, so bin 25 stands for 1000 Hz.
      const double f = k * 8000.0 / (kFft - 1);
      const double up = (f - edges[m]) / (edges[m + 1] - edges[m]);
      const double down = (edges[m + 2] - f) / (edges[m + 2] - edges[m + 1]);
      // The lower of the two slopes is the triangle's height at f. Outside the triangle one slope
      // is negative, and the clamp makes it zero.
      filters[static_cast<std::size_t>(m) * kFft + k] = static_cast<float>(std::max(0.0, std::min(up, down)));
    }
  }
  return filters;
}

// Word-like token texts, so decoded text reads as text; the engine looks up the blank token " "
// where real vocabularies have it.
std::string token_text(std::int32_t id) {
  if (id == 220) return " ";
  static constexpr std::string_view syllables[] = {"ka", "lo", "mi", "ne", "su", "ta", "ro", "vi"};
  std::string word = " ";
  // Spells the id in base 8, lowest digit first: 10 gives 2 and then 1, so " milo". The test comes
  // last so that id 0 still gets a syllable, " ka".
  do {
    word += syllables[id % 8];
    id /= 8;
  } while (id > 0);
  return word;
}

// IEEE half precision, rounded to nearest; the weights are small, so no overflow handling.
std::uint16_t to_half(float value) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, &value, 4);
  const std::uint32_t sign = (bits >> 16) & 0x8000u;
  // Moves the exponent from single precision's bias of 127 to half precision's 15; 1.0 gets
  // exponent 15 and ends up as 0x3c00.
  const int exponent = static_cast<int>((bits >> 23) & 0xff) - 127 + 15;
  std::uint32_t mantissa = bits & 0x7fffffu;
  // Magnitudes below 2^-14 would need half precision's subnormal form; they become zero with their
  // sign kept.
  if (exponent <= 0) return static_cast<std::uint16_t>(sign);  // too small: zero
  // Thirteen mantissa bits are dropped below, so this adds half of the last bit kept; an exact tie
  // moves away from zero.
  mantissa += 0x1000u;                                         // round
  // Rounding carried out of the mantissa: 0x7ff000 + 0x1000 gives 0x800000. The value is then the
  // next power of two, with exponent one higher and mantissa zero.
  if (mantissa & 0x800000u) return static_cast<std::uint16_t>(sign | ((exponent + 1) << 10));
  return static_cast<std::uint16_t>(sign | (exponent << 10) | (mantissa >> 13));
}

enum class Precision { f32, f16 };

// One generator runs through all tensors, so adding, removing or reordering a random tensor
// changes the values of those after it.
class TensorWriter {
 public:
  explicit TensorWriter(Writer& w) : w_(w), rng_(kSeed) {}

  // Matrices are half precision (the file type says so); vectors and positions stay single.
  void random(const std::string& name, std::vector<std::int32_t> shape, float scale = 0.05f,
              Precision precision = Precision::f16) {
    std::normal_distribution<float> normal(0.0f, scale);
    write(name, shape, precision, [&] { return normal(rng_); });
  }
  void constant(const std::string& name, std::vector<std::int32_t> shape, float value) {
    write(name, shape, Precision::f32, [&] { return value; });
  }
  void norm(const std::string& prefix) {
    constant(prefix + ".weight", {kState}, 1.0f);
    constant(prefix + ".bias", {kState}, 0.0f);
  }
  void attention(const std::string& prefix) {
    // The key projection has a weight but no bias, as in Whisper's own attention layers, hence the
    // two different lists.
    for (const char* part : {"query", "key", "value", "out"})
      random(fmt::format("{}.{}.weight", prefix, part), {kState, kState});
    for (const char* part : {"query", "value", "out"})
      constant(fmt::format("{}.{}.bias", prefix, part), {kState}, 0.0f);
  }
  void mlp(const std::string& prefix) {
    // Widens 64 to 256 and narrows it back. The gap between names 0 and 2 is the activation, which
    // has no weights.
    random(prefix + ".mlp.0.weight", {kState, 4 * kState});
    constant(prefix + ".mlp.0.bias", {4 * kState}, 0.0f);
    random(prefix + ".mlp.2.weight", {4 * kState, kState});
    constant(prefix + ".mlp.2.bias", {kState}, 0.0f);
    norm(prefix + ".mlp_ln");
  }

 private:
  template <class Value>
  void write(const std::string& name, const std::vector<std::int32_t>& shape, Precision precision,
             Value value) {
    // A tensor is its number of dimensions, name length and type, then the extents, the name and
    // the raw values. No byte size is stored, so the extents and type must agree exactly with the
    // data that follows.
    w_.i32(static_cast<std::int32_t>(shape.size()));
    w_.i32(static_cast<std::int32_t>(name.size()));
    w_.i32(precision == Precision::f16 ? 1 : 0);
    std::size_t count = 1;
    for (const auto extent : shape) {
      w_.i32(extent);
      count *= static_cast<std::size_t>(extent);
    }
    w_.bytes(name);
    if (precision == Precision::f32) {
      std::vector<float> data(count);
      for (auto& v : data) v = value();
      w_.floats(data);
      return;
    }
    std::vector<std::uint16_t> data(count);
    for (auto& v : data) v = to_half(value());
    w_.bytes(std::string_view(reinterpret_cast<const char*>(data.data()), data.size() * 2));
  }

  Writer& w_;
  std::mt19937 rng_;
};

}  // namespace

std::string write_whisper_test_model(const std::filesystem::path& out, bool english_only) {
  // A bare file name has no parent folder to create. A folder that already exists is not an error
  // here.
  if (out.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(out.parent_path(), ec);
    if (ec) return fmt::format("cannot create {}: {}", out.parent_path().string(), ec.message());
  }
  Writer w(out);
  if (!w.ok()) return fmt::format("cannot write {}", out.string());
  const std::int32_t n_vocab = english_only ? 51864 : 51865;
  w.u32(kMagic);
  // These eleven values are read by position. The final 1 marks the file as half precision and has
  // to match the type used for the matrices.
  for (const std::int32_t v :
       {n_vocab, kAudioCtx, kState, kHeads, kLayers, kTextCtx, kState, kHeads, kLayers, kMels, 1})
    w.i32(v);
  w.i32(kMels);
  w.i32(kFft);
  w.floats(mel_filters());
  // The text tokens; the engine names the special ones after them itself.
  const std::int32_t n_text_tokens = english_only ? 50256 : 50257;
  w.i32(n_text_tokens);
  for (std::int32_t id = 0; id < n_text_tokens; ++id) {
    const auto text = token_text(id);
    w.u32(static_cast<std::uint32_t>(text.size()));
    w.bytes(text);
  }

  TensorWriter t(w);
  t.random("encoder.positional_embedding", {kState, kAudioCtx}, 0.05f, Precision::f32);
  // Extents follow ggml's order, fastest-varying first: kernel width 3, then 80 channels in and 64
  // out.
  t.random("encoder.conv1.weight", {3, kMels, kState});
  t.constant("encoder.conv1.bias", {1, kState}, 0.0f);
  t.random("encoder.conv2.weight", {3, kState, kState});
  t.constant("encoder.conv2.bias", {1, kState}, 0.0f);
  t.norm("encoder.ln_post");
  for (int i = 0; i < kLayers; ++i) {
    const auto block = fmt::format("encoder.blocks.{}", i);
    t.mlp(block);
    t.norm(block + ".attn_ln");
    t.attention(block + ".attn");
  }
  t.random("decoder.positional_embedding", {kState, kTextCtx}, 0.05f, Precision::f32);
  // Whisper also uses this matrix to turn the decoder's final state into token scores, so no
  // separate output tensor is written. At 64 by n_vocab it is the largest tensor in the file.
  t.random("decoder.token_embedding.weight", {kState, n_vocab}, 0.5f);
  t.norm("decoder.ln");
  for (int i = 0; i < kLayers; ++i) {
    const auto block = fmt::format("decoder.blocks.{}", i);
    t.mlp(block);
    t.norm(block + ".attn_ln");
    t.attention(block + ".attn");
    t.norm(block + ".cross_attn_ln");
    t.attention(block + ".cross_attn");
  }
  // Buffered bytes may reach the disk only on closing, so a full disk can first show here; the
  // check has to come after it.
  w.close();
  if (!w.ok()) return fmt::format("writing {} failed", out.string());
  return {};
}

}  // namespace kelvanto::transcriber::tools
