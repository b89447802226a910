/*
 * Results are memoised under a pair of sample hashes, so repeated audio skips the inner embedder.
 * The mutex is released while that embedder runs, and failures are returned without being cached.
 */
#include "kelvanto/voiceid/embedder.hpp"

namespace kelvanto::voiceid {

Result<Voiceprint> CachingEmbedder::embed(std::span<const float> samples) const {
  const Key key{sample_content_hash(samples, 0x9E3779B97F4A7C15ULL),
                sample_content_hash(samples, 0xC2B2AE3D27D4EB4FULL)};
  {
    std::lock_guard lock(mutex_);
    if (const auto found = cache_.find(key); found != cache_.end()) return found->second;
  }
  auto voiceprint = inner_->embed(samples);
  if (!voiceprint) return voiceprint;
  std::lock_guard lock(mutex_);
  cache_.insert_or_assign(key, *voiceprint);
  return voiceprint;
}

}  // namespace kelvanto::voiceid
