/*
 * Derives a key for one transcription and keeps a small JSON record that pairs the key with a
 * segment count. The key covers the audio file, the provider id and the provider's config, so
 * changing one of them makes an old record stop matching. A record that cannot be read or parsed
 * comes back as nullopt, which a caller can treat as having no record.
 */
#include "kelvanto/app/pipeline/transcription_cache.hpp"

#include "kelvanto/app/pipeline/content_key.hpp"
#include "kelvanto/base/atomic_file.hpp"
#include "kelvanto/base/file_read.hpp"
#include "kelvanto/base/json_decoder.hpp"
#include "kelvanto/base/json_reader.hpp"
#include "kelvanto/base/json_writer.hpp"

namespace kelvanto::app::pipeline {

namespace json = base::json;

std::optional<std::string> transcription_cache_key(const std::filesystem::path& audio,
                                                   std::string_view provider_id,
                                                   const transcriber::ProviderConfig& config) {
  base::Sha256 hash;
  hash.update(std::string_view("kelvanto-transcription-cache-v"));
  // This number is part of every key, so changing it turns all records written before into misses.
  hash_u32(hash, 1);
  hash_label(hash, "audio:");
  // Audio that cannot be hashed gives no key at all, rather than one that covers only part of the
  // input.
  if (!hash_file(hash, audio)) return std::nullopt;
  hash_label(hash, "provider:");
  hash.update(provider_id);
  hash_label(hash, "config:");
  hash_u64(hash, config.size());
  // std::map orders its keys by their bytes.
  for (const auto& [key, value] : config) {
    hash_sized(hash, key);
    hash_sized(hash, value);
  }
  return hash.finish_hex();
}

std::optional<TranscriptionCache> parse_transcription_cache(std::string_view text) {
  auto document = json::parse(text);
  if (!document) return std::nullopt;
  TranscriptionCache cache;
  // Two shapes are accepted. A positional array such as ["abc", 12] gives key "abc" and 12
  // segments, and must have exactly two items. Otherwise the fields are read by name, which is the
  // shape the writer below produces.
  if (document->is_array()) {
    const auto& items = document->as_array();
    if (items.size() != 2) return std::nullopt;
    auto key = json::decode_string(items[0]);
    auto count = json::decode_u64(items[1]);
    if (!key || !count) return std::nullopt;
    return TranscriptionCache{std::move(*key), *count};
  }
  const json::Field fields[] = {json::field("key", cache.key),
                                json::field("segments_indexed", cache.segments_indexed)};
  if (!json::decode_fields(*document, "struct TranscriptionCache", fields)) return std::nullopt;
  return cache;
}

std::optional<TranscriptionCache> read_transcription_cache(const std::filesystem::path& path) {
  auto text = base::read_whole_file(path);
  if (!text) return std::nullopt;
  return parse_transcription_cache(*text);
}

std::expected<void, base::IoError> write_transcription_cache(const std::filesystem::path& path,
                                                             const TranscriptionCache& cache) {
  const auto text =
      json::write_pretty(json::Value::object()
                             .add("key", json::Value::string(cache.key))
                             .add("segments_indexed", json::Value::u64(cache.segments_indexed)));
  return base::write_file_atomically(path, text);
}

}  // namespace kelvanto::app::pipeline
