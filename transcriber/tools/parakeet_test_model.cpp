/*
 * Writes a tiny parakeet model in ggml format: sizes, mel filters, window, durations and
 * vocabulary, then named tensors of mostly random weights. The writer only appends, so the order
 * of the calls is the file layout. All random values come from one generator with a fixed seed,
 * which makes the output repeatable with the same standard library, but adding, removing or moving
 * a random call changes the values drawn after it. The stream is checked after opening and again
 * after closing.
 */
#include "parakeet_test_model.hpp"

#include <cmath>
#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <random>
#include <string_view>
#include <vector>

namespace kelvanto::transcriber::tools {
namespace {

constexpr std::uint32_t kMagic = 0x67676d6c;
constexpr std::uint32_t kSeed = 20261217;

constexpr std::int32_t kVocab = 10;
constexpr std::int32_t kAudioCtx = 3200;  // mel frames of one pass: 32 s
constexpr std::int32_t kState = 8;
// Must divide kState evenly, since each head gets kState / kHeads values: 8 / 2 = 4.
constexpr std::int32_t kHeads = 2;
constexpr std::int32_t kLayers = 1;
constexpr std::int32_t kMels = 16;
constexpr std::int32_t kFft = 64;
constexpr std::int32_t kSubsampling = 8;
constexpr std::int32_t kSubChannels = 4;
constexpr std::int32_t kConvKernel = 3;
constexpr std::int32_t kPredDim = 8;
constexpr std::int32_t kPredLayers = 1;
constexpr std::int32_t kDurations = 2;
constexpr std::int32_t kMaxTokens = 5;

// Word pieces as SentencePiece writes them: "▁" opens a word.
constexpr std::string_view kPieces[kVocab] = {"<unk>", "<s>", "</s>", "\xE2\x96\x81ka", "lo",
                                              "\xE2\x96\x81mi", "ra", "\xE2\x96\x81su", "\xE2\x96\x81ne", "to"};

// Appends raw 4-byte values in host byte order and owns the generator behind the random weights.
class Writer {
 public:
  explicit Writer(const std::filesystem::path& path) : out_(path, std::ios::binary | std::ios::trunc), rng_(kSeed) {}
  // A stream stays failed after an error, so one check at the end covers every write before it.
  bool ok() const { return static_cast<bool>(out_); }
  void i32(std::int32_t v) { out_.write(reinterpret_cast<const char*>(&v), 4); }
  void u32(std::uint32_t v) { out_.write(reinterpret_cast<const char*>(&v), 4); }
  void bytes(std::string_view s) { out_.write(s.data(), static_cast<std::streamsize>(s.size())); }
  void floats(const std::vector<float>& v) {
    out_.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * 4));
  }
  // The scale is the standard deviation. The distribution is made anew on each call, so only the
  // generator carries state from one tensor to the next.
  std::vector<float> random(std::size_t n, float scale) {
    std::normal_distribution<float> normal(0.0f, scale);
    std::vector<float> v(n);
    for (auto& x : v) x = normal(rng_);
    return v;
  }
  // `shape` outermost first, as the converter lists it; the file stores the innermost first.
  void tensor(std::string_view name, std::initializer_list<std::int32_t> shape, const std::vector<float>& data) {
    // Each tensor has a header of dimension count, name length, type and dimensions, followed by
    // the name and the data. A shape of {32, 8} is stored as 8, 32.
    i32(static_cast<std::int32_t>(shape.size()));
    i32(static_cast<std::int32_t>(name.size()));
    i32(0);  // f32
    for (auto it = shape.end(); it != shape.begin();) i32(*--it);
    bytes(name);
    floats(data);
  }
  // Draws as many values as the shape's product, 256 for {32, 8}. Since tensor does not compare
  // the two, callers that bring their own data must match the shape themselves.
  void random_tensor(std::string_view name, std::initializer_list<std::int32_t> shape, float scale = 0.3f) {
    std::size_t n = 1;
    for (const auto d : shape) n *= static_cast<std::size_t>(d);
    tensor(name, shape, random(n, scale));
  }
  void close() { out_.close(); }

 private:
  std::ofstream out_;
  std::mt19937 rng_;
};

}  // namespace

std::string write_parakeet_test_model(const std::filesystem::path& out) {
  // The error code is not read: if the folder cannot be made, opening the file fails and is
  // reported below.
  std::error_code ec;
  if (out.has_parent_path()) std::filesystem::create_directories(out.parent_path(), ec);
  Writer w(out);
  if (!w.ok()) return "cannot write " + out.string();

  // Width of the input to the linear layer after subsampling: 16 mels shrink to 2 bands, times 4
  // channels, gives 8. kMels must be a multiple of kSubsampling.
  constexpr std::int32_t pre_encode = (kMels / kSubsampling) * kSubChannels;
  constexpr std::int32_t head_dim = kState / kHeads;
  // The four gates of an LSTM are packed into one matrix, so it has 4 * 8 = 32 rows.
  constexpr std::int32_t gates = 4 * kPredDim;
  // One score per piece, one for the blank and one per duration: 10 + 1 + 2 = 13. The blank sits
  // at index kVocab, after the pieces.
  constexpr std::int32_t joint_out = kVocab + kDurations + 1;
  // A real transform of 64 samples has 64 / 2 + 1 = 33 distinct bins.
  constexpr std::int32_t freqs = kFft / 2 + 1;

  w.u32(kMagic);
  for (const std::int32_t v : {kVocab, kAudioCtx, kState, kHeads, kLayers, kMels, 0, kFft, kSubsampling, kSubChannels,
                               kConvKernel, kPredDim, kPredLayers, kDurations, kMaxTokens})
    w.i32(v);
  // The filter bank carries its own two sizes, followed by 16 * 33 = 528 values.
  w.i32(kMels);
  w.i32(freqs);
  w.floats(w.random(static_cast<std::size_t>(kMels) * freqs, 0.3f));
  // A Hann window.
  w.i32(kFft);
  std::vector<float> window(kFft);
  // Dividing by kFft rather than kFft - 1 gives the periodic form: 0 at the start, 1 at index 32
  // and a last value just above 0.
  for (int i = 0; i < kFft; ++i) window[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * i / kFft));
  w.floats(window);
  // Writes the durations 1 and 2, so zero is not among them.
  for (std::uint32_t d = 0; d < static_cast<std::uint32_t>(kDurations); ++d) w.u32(d + 1);
  w.i32(kVocab);
  for (const auto piece : kPieces) {
    // The length counts bytes, not characters: "▁ka" is 3 + 2 = 5.
    w.i32(static_cast<std::int32_t>(piece.size()));
    w.bytes(piece);
  }

  w.random_tensor("encoder.pre_encode.out.weight", {kState, pre_encode});
  w.random_tensor("encoder.pre_encode.out.bias", {kState});
  // The numbers are part of the tensor names and skip 1 and 4, for which nothing is written.
  // Pointwise steps mix all 4 channels through 1x1 kernels, while the others have one 3x3 kernel
  // per channel.
  for (const std::string_view conv : {"0", "2", "3", "5", "6"}) {
    const bool pointwise = conv == "3" || conv == "6";
    const std::string prefix = "encoder.pre_encode.conv." + std::string(conv);
    if (pointwise) {
      w.random_tensor(prefix + ".weight", {kSubChannels, kSubChannels, 1, 1});
    } else {
      w.random_tensor(prefix + ".weight", {kSubChannels, 1, 3, 3});
    }
    w.random_tensor(prefix + ".bias", {1, kSubChannels, 1, 1});
  }
  for (int i = 0; i < kLayers; ++i) {
    const std::string p = "encoder.layers." + std::to_string(i);
    w.random_tensor(p + ".norm_feed_forward1.weight", {kState});
    w.random_tensor(p + ".norm_feed_forward1.bias", {kState});
    w.random_tensor(p + ".feed_forward1.linear1.weight", {4 * kState, kState});
    w.random_tensor(p + ".feed_forward1.linear2.weight", {kState, 4 * kState});
    w.random_tensor(p + ".norm_conv.weight", {kState});
    w.random_tensor(p + ".norm_conv.bias", {kState});
    // Twice as many outputs as kState, because the gated unit after it halves them again.
    w.random_tensor(p + ".conv.pointwise_conv1.weight", {2 * kState, kState});
    w.random_tensor(p + ".conv.depthwise_conv.weight", {kState, kConvKernel});
    w.random_tensor(p + ".conv.batch_norm.weight", {kState});
    w.random_tensor(p + ".conv.batch_norm.bias", {kState});
    w.random_tensor(p + ".conv.batch_norm.running_mean", {kState});
    // Fixed at 1 because a variance must not be negative: normalising takes its square root, and
    // random draws would fall below zero about half the time.
    w.tensor(p + ".conv.batch_norm.running_var", {kState}, std::vector<float>(kState, 1.0f));
    w.tensor(p + ".conv.batch_norm.num_batches_tracked", {1}, {0.0f});
    w.random_tensor(p + ".conv.pointwise_conv2.weight", {kState, kState});
    w.random_tensor(p + ".norm_self_att.weight", {kState});
    w.random_tensor(p + ".norm_self_att.bias", {kState});
    w.random_tensor(p + ".self_attn.pos_bias_u", {kHeads, head_dim});
    w.random_tensor(p + ".self_attn.pos_bias_v", {kHeads, head_dim});
    for (const std::string_view proj : {"q", "k", "v", "out", "pos"})
      w.random_tensor(p + ".self_attn.linear_" + std::string(proj) + ".weight", {kState, kState});
    w.random_tensor(p + ".norm_feed_forward2.weight", {kState});
    w.random_tensor(p + ".norm_feed_forward2.bias", {kState});
    w.random_tensor(p + ".feed_forward2.linear1.weight", {4 * kState, kState});
    w.random_tensor(p + ".feed_forward2.linear2.weight", {kState, 4 * kState});
    w.random_tensor(p + ".norm_out.weight", {kState});
    w.random_tensor(p + ".norm_out.bias", {kState});
  }
  // One row more than there are pieces, so the blank has an embedding too.
  w.random_tensor("decoder.prediction.embed.weight", {kVocab + 1, kPredDim});
  for (int i = 0; i < kPredLayers; ++i) {
    const std::string base = "decoder.prediction.dec_rnn.lstm";
    w.random_tensor(base + ".weight_ih_l" + std::to_string(i), {gates, kPredDim});
    w.random_tensor(base + ".weight_hh_l" + std::to_string(i), {gates, kPredDim});
    w.random_tensor(base + ".bias_h_l" + std::to_string(i), {gates});
  }
  w.random_tensor("joint.pred.weight", {kPredDim, kPredDim});
  w.random_tensor("joint.pred.bias", {kPredDim});
  w.random_tensor("joint.enc.weight", {kPredDim, kState});
  w.random_tensor("joint.enc.bias", {kPredDim});
  w.random_tensor("joint.joint_net.2.weight", {joint_out, kPredDim}, 1.0f);
  // Special pieces never win and the word pieces often beat the blank, so decodes carry words.
  auto joint_bias = w.random(joint_out, 1.0f);
  // Indexes 0 to 2 are the special pieces and 3 to 9 the word pieces, which gain 1 on their random
  // bias. The blank at 10 is set to 0, and the two duration scores after it keep their random
  // values.
  for (int i = 0; i < 3; ++i) joint_bias[i] = -8.0f;
  for (int i = 3; i < kVocab; ++i) joint_bias[i] += 1.0f;
  joint_bias[kVocab] = 0.0f;
  w.tensor("joint.joint_net.2.bias", {joint_out}, joint_bias);
  // Closing flushes what is still buffered, so a failure such as a full disk may show only in the
  // check after it.
  w.close();
  if (!w.ok()) return "cannot write " + out.string();
  return {};
}

}  // namespace kelvanto::transcriber::tools
