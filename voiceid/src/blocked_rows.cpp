/*
 * Computes one query's dot products against many voiceprints by interleaving eight rows per block,
 * so each query value multiplies eight rows at once. The constructor lays out the blocks and
 * records the norms; dots then picks an instruction set and runs the shared template over them.
 * Both routes do the same operations in the same order, which keeps scores independent of the
 * processor.
 */
#include "kelvanto/voiceid/blocked_rows.hpp"

#include <cstring>

#include "kelvanto/voiceid/scoring.hpp"

namespace kelvanto::voiceid {
namespace {

using Lanes = float __attribute__((vector_size(BlockedRows::kLanes * sizeof(float))));

// Dot products of q with `blocks` consecutive blocks of eight rows. Each lane multiplies, then
// adds, in index order (no fused multiply-add), so any vector width gives the same bits; the
// independent blocks keep several additions in flight.
template <std::size_t Blocks>
inline __attribute__((always_inline)) void block_dots(const float* q, const float* data, std::size_t dim,
                                                      Lanes* sums) {
  for (std::size_t b = 0; b < Blocks; ++b) {
    // Negative zero is the true additive identity: starting from +0.0 would turn a sum of -0.0
    // products into +0.0 and differ in bits from dot().
    for (std::size_t lane = 0; lane < BlockedRows::kLanes; ++lane) sums[b][lane] = -0.0F;
  }
  for (std::size_t i = 0; i < dim; ++i) {
    const float qi = q[i];
    for (std::size_t b = 0; b < Blocks; ++b) {
      Lanes values;
      // Copying avoids assuming vector alignment, which a float buffer does not promise. With dim
      // 256, b = 1 and i = 2 the eight values start at (256 + 2) * 8 = 2064.
      std::memcpy(&values, data + (b * dim + i) * BlockedRows::kLanes, sizeof values);
      sums[b] = sums[b] + qi * values;
    }
  }
}

// Forced inlining compiles this body under each caller's target, so the AVX wrapper gets AVX code.
template <std::size_t Blocks>
inline __attribute__((always_inline)) void all_dots(const float* q, const float* data, std::size_t dim,
                                                    std::size_t count, float* out) {
  constexpr std::size_t kLanes = BlockedRows::kLanes;
  const std::size_t blocks = (count + kLanes - 1) / kLanes;
  std::size_t block = 0;
  Lanes sums[Blocks];
  auto store = [&](std::size_t first_block, std::size_t n) {
    for (std::size_t b = 0; b < n; ++b) {
      const std::size_t first = (first_block + b) * kLanes;
      // The last block may be partly filled: with 10 rows, first is 8 and only 2 lanes are
      // written, so out needs just count elements.
      const std::size_t lanes = std::min(kLanes, count - first);
      for (std::size_t lane = 0; lane < lanes; ++lane) out[first + lane] = sums[b][lane];
    }
  };
  for (; block + Blocks <= blocks; block += Blocks) {
    block_dots<Blocks>(q, data + block * dim * kLanes, dim, sums);
    store(block, Blocks);
  }
  // Blocks left over from the groups of four go singly: 11 blocks run as 4, 4, 1, 1, 1.
  for (; block < blocks; ++block) {
    block_dots<1>(q, data + block * dim * kLanes, dim, sums);
    store(block, 1);
  }
}

void dots_generic(const float* q, const float* data, std::size_t dim, std::size_t count, float* out) {
  all_dots<4>(q, data, dim, count, out);
}

// The same arithmetic in 256-bit registers where the processor has them.
__attribute__((target("avx"))) void dots_avx(const float* q, const float* data, std::size_t dim,
                                             std::size_t count, float* out) {
  all_dots<4>(q, data, dim, count, out);
}

}  // namespace

// Each row must hold at least dim values; this is not checked.
BlockedRows::BlockedRows(std::span<const Voiceprint> rows, std::size_t dim) : dim_(dim), count_(rows.size()) {
  const std::size_t blocks = (count_ + kLanes - 1) / kLanes;
  data_.assign(blocks * dim_ * kLanes, 0.0F);
  norms_.reserve(count_);
  for (std::size_t r = 0; r < count_; ++r) {
    // Row 10 with dim 256 sits in block 1, lane 2, so base is 2050 and its values follow 8 apart.
    const std::size_t base = (r / kLanes) * dim_ * kLanes + r % kLanes;
    for (std::size_t i = 0; i < dim_; ++i) data_[base + i * kLanes] = rows[r][i];
    norms_.push_back(norm(rows[r]));
  }
}

// The query needs at least dim values and out room for one result per row.
void BlockedRows::dots(std::span<const float> q, std::span<float> out) const {
  static const bool avx = __builtin_cpu_supports("avx");
  if (avx) {
    dots_avx(q.data(), data_.data(), dim_, count_, out.data());
  } else {
    dots_generic(q.data(), data_.data(), dim_, count_, out.data());
  }
}

}  // namespace kelvanto::voiceid
