#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "kelvanto/voiceid/voiceprint.hpp"

namespace kelvanto::voiceid {

// Equal-length rows interleaved eight at a time, so eight dot products run side by side. Each
// lane still sums in index order from -0.0: the results equal `dot` bit for bit.
class BlockedRows {
 public:
  static constexpr std::size_t kLanes = 8;

  BlockedRows() = default;
  // Rows whose length differs from `dim` must not be passed.
  BlockedRows(std::span<const Voiceprint> rows, std::size_t dim);

  std::size_t size() const { return count_; }
  std::size_t dim() const { return dim_; }
  // out[r] = dot(q, row r); q must have `dim` values and out `size()` slots.
  void dots(std::span<const float> q, std::span<float> out) const;
  // norm of each row, as `norm` computes it.
  const std::vector<float>& norms() const { return norms_; }

 private:
  std::size_t dim_ = 0;
  std::size_t count_ = 0;
  std::vector<float> data_;
  std::vector<float> norms_;
};

}  // namespace kelvanto::voiceid
