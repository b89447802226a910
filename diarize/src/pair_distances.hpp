#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kelvanto/diarize/clustering.hpp"

namespace kelvanto::diarize {

// The pairwise distances of n inputs, stored once per pair (i < j); the diagonal is 0.
class DistanceTriangle {
 public:
  explicit DistanceTriangle(std::size_t n) : n_(n), values_(n < 2 ? 0 : std::uint64_t{n} * (n - 1) / 2) {}

  std::size_t size() const { return n_; }
  std::uint64_t pairs() const { return values_.size(); }
  float at(std::size_t a, std::size_t b) const {
    if (a == b) return 0.0f;
    return values_[index(a, b)];
  }
  void set(std::size_t a, std::size_t b, float value) { values_[index(a, b)] = value; }
  // Every pair's value, row after row: the pair (a, b), a < b, is at row_start(a) + b.
  std::span<float> values() { return values_; }
  std::span<const float> values() const { return values_; }
  std::int64_t row_start(std::size_t a) const {
    return static_cast<std::int64_t>(a * (2 * n_ - a - 1) / 2) - static_cast<std::int64_t>(a) - 1;
  }

 private:
  std::uint64_t index(std::size_t a, std::size_t b) const {
    const std::uint64_t i = a < b ? a : b;
    const std::uint64_t j = a < b ? b : a;
    return i * (2 * n_ - i - 1) / 2 + (j - i - 1);
  }

  std::size_t n_;
  std::vector<float> values_;
};

// The cosine distances of every pair of embeddings.
DistanceTriangle pair_distances(std::span<const Embedding> embeddings);

}  // namespace kelvanto::diarize
