/*
 * Builds the standard diarization settings and converts environment text and raw numbers into
 * bounded values. Unset or unusable text yields a default or no value instead of an error, and the
 * hop and pool sizes are clamped last, so extreme input still ends within their ranges. The
 * environment is read anew on each call.
 */
#include "kelvanto/diarize/config.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "kelvanto/base/unicode.hpp"

namespace kelvanto::diarize {

namespace {

// A fixed ASCII set, which avoids the locale and the undefined behaviour of std::isspace on
// negative chars.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

// An unset variable gives no value, whereas one set to nothing gives an empty string.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// " +42 " gives 42; "12x", "-1", "++5" and values beyond 64 bits give none.
std::optional<std::uint64_t> parse_trimmed_unsigned(std::string_view text) {
  text = trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

DiarizeConfig standard_diarize_config(float cluster_threshold) {
  DiarizeConfig config;
  config.provider = "coreml";
  config.cluster_threshold = cluster_threshold;
  config.min_duration_on = 0.5f;
  config.seg_hop_secs = seg_hop_secs_from_env();
  config.center_embeddings = false;
  config.cluster_method = ClusterMethod::Agglomerative;
  return config;
}

float seg_hop_secs_from_env() {
  const auto text = env_text("KELVANTO_DIARIZE_SEG_HOP_SECS");
  if (!text || text->empty()) return 2.0f;
  // from_chars takes no sign or white space, so a leading blank or "+" fails as it should.
  const char* begin = text->data();
  // One plus is skipped, but not before another sign, or "+-3" would be read as −3.
  if (text->size() > 1 && *begin == '+' && begin[1] != '-' && begin[1] != '+') ++begin;
  const char* end = text->data() + text->size();
  float value = 0;
  const auto [ptr, ec] = std::from_chars(begin, end, value);
  if (ptr != end || (ec != std::errc{} && ec != std::errc::result_out_of_range)) return 2.0f;
  if (ec == std::errc::result_out_of_range) {
    // Too large for a float reads as infinity, like a parser that saturates; too small is 0.
    value = std::abs(std::strtod(begin, nullptr)) > 1.0 ? HUGE_VALF : 0.0f;
  }
  // Written as a negation so that NaN, which from_chars accepts as text, also falls back. Infinity
  // passes and is bounded later by hop_samples_for.
  if (!(value > 0.0f)) return 2.0f;
  return value;
}

std::optional<std::uint32_t> diarize_thread_cap() {
  const auto text = env_text("KELVANTO_DIARIZE_MAX_THREADS");
  if (!text || !base::unicode::is_valid_utf8(*text)) return std::nullopt;
  const auto value = parse_trimmed_unsigned(*text);
  // Zero means no cap, not a cap of zero threads.
  if (!value || *value == 0) return std::nullopt;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(*value, UINT32_MAX));
}

std::uint64_t hop_samples_for(float seg_hop_secs) {
  constexpr std::uint64_t kMin = 270;
  constexpr std::uint64_t kMax = 160000;
  const float scaled = seg_hop_secs * 16000.0f;
  std::uint64_t samples = 0;
  if (std::isnan(scaled) || scaled <= 0.0f) {
    samples = 0;
  } else if (scaled >= 18446744073709551616.0f) {
    // Converting a float outside the integer's range is undefined, so such values are caught
    // before the cast.
    samples = UINT64_MAX;  // saturates, as "1e39" must
  } else {
    samples = static_cast<std::uint64_t>(std::round(scaled));
  }
  // The limits equal kFrameSamples and kWindowSamples; a hop no longer than a window leaves no gap
  // between full windows. A hop of 2.0 s gives 32000.
  return std::clamp(samples, kMin, kMax);
}

std::uint32_t embed_pool_size(std::uint32_t processors, std::optional<std::uint32_t> cap) {
  const std::uint32_t n = processors == 0 ? 1 : processors;
  // The small addend keeps a product that rounds just below a whole number from losing one. Four
  // processors give 2; eight give 5, which the final clamp lowers to 3.
  auto base = static_cast<std::uint32_t>(std::floor(static_cast<float>(n) * 0.7f + 0.001f));
  if (base == 0) base = 1;
  if (cap) base = std::min(base, *cap);
  return std::clamp<std::uint32_t>(base, 1, 3);
}

}  // namespace kelvanto::diarize
