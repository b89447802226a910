#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace kelvanto::base {

// One lane of audio, read a stretch at a time, so that no reader needs the whole lane in memory.
// Reads may run on several threads at once.
class SampleSource {
 public:
  virtual ~SampleSource() = default;
  virtual std::uint64_t size() const = 0;
  // Samples [first, first + out.size()), which lie within size().
  virtual void read(std::uint64_t first, std::span<float> out) const = 0;
  // Whether a read failed (its samples came back as silence); the source's results are then unusable.
  virtual bool failed() const { return false; }

  // Samples [first, end), cut to size(); empty when nothing of it lies inside.
  std::vector<float> slice(std::uint64_t first, std::uint64_t end) const {
    end = std::min(end, size());
    if (first >= end) return {};
    std::vector<float> out(end - first);
    read(first, out);
    return out;
  }
};

// Samples already in memory, not owned.
class SpanSource final : public SampleSource {
 public:
  explicit SpanSource(std::span<const float> samples) : samples_(samples) {}
  std::uint64_t size() const override { return samples_.size(); }
  void read(std::uint64_t first, std::span<float> out) const override {
    std::copy_n(samples_.begin() + static_cast<std::ptrdiff_t>(first), out.size(), out.begin());
  }

 private:
  std::span<const float> samples_;
};

// Samples in memory, owned.
class VectorSource final : public SampleSource {
 public:
  explicit VectorSource(std::vector<float> samples) : samples_(std::move(samples)) {}
  std::uint64_t size() const override { return samples_.size(); }
  void read(std::uint64_t first, std::span<float> out) const override {
    std::copy_n(samples_.begin() + static_cast<std::ptrdiff_t>(first), out.size(), out.begin());
  }

 private:
  std::vector<float> samples_;
};

}  // namespace kelvanto::base
