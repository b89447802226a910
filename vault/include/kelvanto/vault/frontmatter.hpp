#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelvanto/base/rfc3339.hpp"
#include "kelvanto/base/yaml.hpp"
#include "kelvanto/vault/error.hpp"

namespace kelvanto::vault {

// The header version every rewrite stores, whatever was read.
inline constexpr std::uint32_t kFrontmatterSchemaVersion = 2;

// Header keys the library does not model, in file order.
using ExtraMap = std::vector<base::yaml::Entry>;

// The `app` block: which program wrote the note; other keys in it are kept, in file order.
struct AppMeta {
  std::string version;
  std::optional<std::string> model;
  ExtraMap extra;
  friend bool operator==(const AppMeta&, const AppMeta&) = default;
};

// Where the note's transcript document lives: a plain path, or the mapping form.
struct TranscriptRef {
  struct Structured {
    std::string path;
    std::optional<std::string> model;
    std::optional<std::string> language;
    ExtraMap extra;  // other keys of the mapping, in file order
    friend bool operator==(const Structured&, const Structured&) = default;
  };

  std::variant<std::string, Structured> form;

  static TranscriptRef plain(std::string path) { return TranscriptRef{std::move(path)}; }
  const std::string& path() const;
  friend bool operator==(const TranscriptRef&, const TranscriptRef&) = default;
};

struct Frontmatter {
  std::optional<std::uint32_t> schema_version;  // as read; written as kFrontmatterSchemaVersion
  std::string id;
  std::string title;
  base::UtcInstant started_at;
  std::optional<base::UtcInstant> ended_at;
  std::optional<std::uint64_t> duration_seconds;
  std::optional<std::string> audio;
  std::optional<TranscriptRef> transcript;
  std::vector<std::string> participants;
  std::vector<std::string> tags;
  std::optional<AppMeta> app;
  ExtraMap extra;
  // The file's lines end in "\r\n" (its opening fence does); a rewrite keeps that.
  bool crlf = false;
  friend bool operator==(const Frontmatter&, const Frontmatter&) = default;
};

// Reads the header text (between the fences) as exactly one YAML document. Failures are `Yaml`.
std::expected<Frontmatter, VaultError> parse_frontmatter(std::string_view header_text);
// The header as one YAML block mapping, without the fences, ending in a line break.
std::expected<std::string, VaultError> render_frontmatter(const Frontmatter& frontmatter);

// Replaces the value in place (returning the old one) or appends the pair.
std::optional<base::yaml::Node> set_extra_key(ExtraMap& extra, base::yaml::Node key, base::yaml::Node value);
// Removes the key and returns its value; the other entries keep their order (keys a person or
// another program put in the header stay where they were).
std::optional<base::yaml::Node> remove_extra_key(ExtraMap& extra, const base::yaml::Node& key);
// The value stored under the text key, if any.
const base::yaml::Node* find_extra_key(const ExtraMap& extra, std::string_view key);

}  // namespace kelvanto::vault
