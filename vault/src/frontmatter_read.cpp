/*
 * Turns YAML header text into a Frontmatter value. parse_frontmatter parses the text into a node
 * tree, then decode_frontmatter matches the root against a table that ties each key to a field of
 * the result and to the decoder that fills it. The nested app and transcript blocks have tables of
 * their own. A failure at either stage returns an error, not a partly filled header.
 */
#include <array>

#include "header_yaml.hpp"
#include "kelvanto/base/yaml_decode.hpp"
#include "kelvanto/vault/frontmatter.hpp"

namespace kelvanto::vault {

namespace yaml = base::yaml;

namespace {

using header_yaml::decode_time;
using header_yaml::into;

// Keys of a nested block the header does not model go back out with it.
auto keep_in(ExtraMap& extra) {
  // The closure holds a reference, so the map's owner must stay in place until decoding ends.
  // Entries are appended in the order they arrive.
  return [&extra](const yaml::Entry& entry) -> std::expected<void, yaml::Error> {
    extra.push_back(entry);
    return {};
  };
}

std::expected<AppMeta, yaml::Error> decode_app(const yaml::Node& node, const yaml::Path& path) {
  AppMeta app;
  const std::array fields = {
      yaml::Field{"version", true, into(app.version, yaml::decode_string)},
      yaml::Field{"model", false, into(app.model, yaml::decode_string)},
  };
  if (auto ok = yaml::decode_struct(node, "AppMeta", path, fields, keep_in(app.extra)); !ok)
    return std::unexpected(ok.error());
  return app;
}

// Either form, tried in turn; a value that fits neither gets one message for both.
std::expected<TranscriptRef, yaml::Error> decode_transcript(const yaml::Node& node, const yaml::Path& path,
                                                            yaml::Mark header_mark) {
  // A string node is taken as the plain form at once; only a mapping is tried as the structured
  // form.
  if (auto text = node.as_string()) return TranscriptRef::plain(std::string(*text));
  if (node.is_mapping()) {
    TranscriptRef::Structured structured;
    const std::array fields = {
        yaml::Field{"path", true, into(structured.path, yaml::decode_string)},
        yaml::Field{"model", false, into(structured.model, yaml::decode_string)},
        yaml::Field{"language", false, into(structured.language, yaml::decode_string)},
    };
    // A failure here, such as a missing path, loses its own detail and falls through to the shared
    // error below.
    if (yaml::decode_struct(node, "variant TranscriptRef::Structured", path, fields,
                            keep_in(structured.extra))) {
      return TranscriptRef{std::move(structured)};
    }
  }
  // The error gets an empty path and the mark the caller passed, so its position is the header's,
  // not the transcript value's.
  return std::unexpected(yaml::make_error(yaml::ErrorKind::custom,
                                          "data did not match any variant of untagged enum TranscriptRef",
                                          yaml::Path(), header_mark));
}

std::expected<Frontmatter, yaml::Error> decode_frontmatter(const yaml::Node& root) {
  Frontmatter header;
  // The flag marks the keys that must be present: id, title and started_at. The entries refer to
  // fields of the local header, which must not move before decoding ends.
  const std::array fields = {
      yaml::Field{"schema_version", false, into(header.schema_version, yaml::decode_u32)},
      yaml::Field{"id", true, into(header.id, yaml::decode_string)},
      yaml::Field{"title", true, into(header.title, yaml::decode_string)},
      yaml::Field{"started_at", true, into(header.started_at, decode_time)},
      yaml::Field{"ended_at", false, into(header.ended_at, decode_time)},
      yaml::Field{"duration_seconds", false, into(header.duration_seconds, yaml::decode_u64)},
      yaml::Field{"audio", false, into(header.audio, yaml::decode_string)},
      yaml::Field{"transcript", false,
                  into(header.transcript,
                       [&](const yaml::Node& node, const yaml::Path& path) {
                         // A field decoder takes only a node and a path, so the lambda adds the
                         // root's mark.
                         return decode_transcript(node, path, root.mark());
                       })},
      yaml::Field{"participants", false, into(header.participants, yaml::decode_string_list)},
      yaml::Field{"tags", false, into(header.tags, yaml::decode_string_list)},
      yaml::Field{"app", false, into(header.app, decode_app)},
  };
  if (auto ok = header_yaml::decode_header(root, "Frontmatter", fields, header.extra); !ok)
    return std::unexpected(ok.error());
  return header;
}

}  // namespace

std::expected<Frontmatter, VaultError> parse_frontmatter(std::string_view header_text) {
  auto root = yaml::parse(header_text);
  if (!root) return std::unexpected(VaultError::yaml(root.error()));
  auto header = decode_frontmatter(*root);
  if (!header) return std::unexpected(VaultError::yaml(header.error()));
  return std::move(*header);
}

}  // namespace kelvanto::vault
