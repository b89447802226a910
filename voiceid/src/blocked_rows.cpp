#include "kelvanto/voiceid/blocked_rows.hpp"

#include <cstring>

#include "kelvanto/voiceid/scoring.hpp"

namespace kelvanto::voiceid {
namespace {

using Lanes = float __attribute__((vector_size(BlockedRows::kLanes * sizeof(float))));

}  // namespace

BlockedRows::BlockedRows(std::span<const Voiceprint> rows, std::size_t dim) : dim_(dim), count_(rows.size()) {
  const std::size_t blocks = (count_ + kLanes - 1) / kLanes;
  data_.assign(blocks * dim_ * kLanes, 0.0F);
  norms_.reserve(count_);
  for (std::size_t r = 0; r < count_; ++r) {
    const std::size_t base = (r / kLanes) * dim_ * kLanes + r % kLanes;
    for (std::size_t i = 0; i < dim_; ++i) data_[base + i * kLanes] = rows[r][i];
    norms_.push_back(norm(rows[r]));
  }
}

void BlockedRows::dots(std::span<const float> q, std::span<float> out) const {
  const float* block = data_.data();
  for (std::size_t first = 0; first < count_; first += kLanes, block += dim_ * kLanes) {
    Lanes sum;
    for (std::size_t lane = 0; lane < kLanes; ++lane) sum[lane] = -0.0F;
    for (std::size_t i = 0; i < dim_; ++i) {
      Lanes values;
      std::memcpy(&values, block + i * kLanes, sizeof values);
      sum = sum + q[i] * values;
    }
    const std::size_t lanes = std::min(kLanes, count_ - first);
    for (std::size_t lane = 0; lane < lanes; ++lane) out[first + lane] = sum[lane];
  }
}

}  // namespace kelvanto::voiceid
