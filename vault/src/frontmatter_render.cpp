/*
 * Writes a Frontmatter value back out as YAML text. render_frontmatter first checks the extra
 * keys, then collects entries in a MappingBuilder in a fixed order, with helpers building the
 * nested nodes, and emits the finished mapping. Output order is simply the order of the add calls,
 * with the extra entries last.
 */
#include "header_yaml.hpp"
#include "kelvanto/base/yaml_decode.hpp"
#include "kelvanto/vault/frontmatter.hpp"

namespace kelvanto::vault {

namespace yaml = base::yaml;

namespace {

// These are the keys render_frontmatter writes itself. A key added there belongs here too, so that
// check_extra knows of it.
constexpr std::string_view kNamedKeys[] = {
    "schema_version", "id",         "title",        "started_at", "ended_at", "duration_seconds",
    "audio",          "transcript", "participants", "tags",       "app"};

class MappingBuilder {
 public:
  void add(std::string_view key, yaml::Node value) {
    entries_.push_back(yaml::Entry{yaml::Node::string(std::string(key)), std::move(value)});
  }
  // An empty optional leaves the key out altogether; no null is written.
  void add(std::string_view key, const std::optional<std::string>& value) {
    if (value) add(key, yaml::Node::string(*value));
  }
  // Moves the entries out, so a builder is good for one build.
  yaml::Node build() { return yaml::Node::mapping(std::move(entries_)); }
  std::vector<yaml::Entry>& entries() { return entries_; }

 private:
  std::vector<yaml::Entry> entries_;
};

yaml::Node time_node(base::UtcInstant instant) {
  return yaml::Node::timestamp(base::format_rfc3339(instant));
}

// An empty list still gives a sequence node, so participants and tags are written even when they
// hold nothing.
yaml::Node text_list(const std::vector<std::string>& texts) {
  std::vector<yaml::Node> items;
  items.reserve(texts.size());
  for (const std::string& text : texts) items.push_back(yaml::Node::string(text));
  return yaml::Node::sequence(std::move(items));
}

// Keeps the form the value holds: a plain reference goes out as a bare string, a structured one as
// a mapping with its extra entries after the named keys.
yaml::Node transcript_node(const TranscriptRef& transcript) {
  if (auto* path = std::get_if<std::string>(&transcript.form)) return yaml::Node::string(*path);
  const auto& structured = std::get<TranscriptRef::Structured>(transcript.form);
  MappingBuilder mapping;
  mapping.add("path", yaml::Node::string(structured.path));
  mapping.add("model", structured.model);
  mapping.add("language", structured.language);
  mapping.entries().insert(mapping.entries().end(), structured.extra.begin(), structured.extra.end());
  return mapping.build();
}

yaml::Node app_node(const AppMeta& app) {
  MappingBuilder mapping;
  mapping.add("version", yaml::Node::string(app.version));
  mapping.add("model", app.model);
  mapping.entries().insert(mapping.entries().end(), app.extra.begin(), app.extra.end());
  return mapping.build();
}

}  // namespace

std::expected<std::string, VaultError> render_frontmatter(const Frontmatter& header) {
  // Checked before anything is built, because the extra entries are later appended without a look
  // at the keys already there.
  if (auto ok = header_yaml::check_extra(header.extra, kNamedKeys); !ok)
    return std::unexpected(VaultError::yaml(ok.error()));
  MappingBuilder mapping;
  // The current constant is written whatever header.schema_version holds, so rendering restamps a
  // header read with another version.
  mapping.add("schema_version", yaml::Node::unsigned_integer(kFrontmatterSchemaVersion));
  mapping.add("id", yaml::Node::string(header.id));
  mapping.add("title", yaml::Node::string(header.title));
  mapping.add("started_at", time_node(header.started_at));
  // Absent optional fields add no key: a header with just id, title and started_at set gives six
  // keys, those three plus schema_version, participants and tags.
  if (header.ended_at) mapping.add("ended_at", time_node(*header.ended_at));
  if (header.duration_seconds)
    mapping.add("duration_seconds", yaml::Node::unsigned_integer(*header.duration_seconds));
  mapping.add("audio", header.audio);
  if (header.transcript) mapping.add("transcript", transcript_node(*header.transcript));
  mapping.add("participants", text_list(header.participants));
  mapping.add("tags", text_list(header.tags));
  if (header.app) mapping.add("app", app_node(*header.app));
  mapping.entries().insert(mapping.entries().end(), header.extra.begin(), header.extra.end());
  auto text = yaml::emit(mapping.build());
  if (!text) return std::unexpected(VaultError::yaml(text.error()));
  return std::move(*text);
}

}  // namespace kelvanto::vault
