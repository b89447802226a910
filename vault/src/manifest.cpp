/*
 * Builds a JSON description of the vault, with its note count, schema versions, frontmatter keys
 * and tools, and writes it below the vault root. write_agent_manifest takes the time from the
 * clock, has Manifest::current fill in the values, turns them into text with to_json_text and puts
 * that in the file named by manifest_path. Nothing of an earlier manifest is read back, so each
 * write replaces the whole content. The default lists are shared statics, but a Manifest holds its
 * own copies, which can be changed without touching the defaults.
 */
#include "kelvanto/vault/manifest.hpp"

#include <system_error>

#include "kelvanto/base/atomic_file.hpp"
#include "kelvanto/base/json.hpp"
#include "kelvanto/base/ulid.hpp"
#include "kelvanto/vault/frontmatter.hpp"

namespace kelvanto::vault {
namespace {

namespace json = base::json;

// The list is built on the first call and lives until the program ends, so the returned reference
// stays valid. C++ makes this first initialisation happen once even when several threads call at
// the same time.
const std::vector<std::string>& default_normalized_keys() {
  static const std::vector<std::string> keys = {
      "summary",
      "action_items",
      "decisions",
      "chapters",
      "topics",
      "participants",
      "speaker_map",
      "participant_attribution",
      "calendar",
      "source_app",
      "recording_channels",
      "capture_health",
      "processing_status",
      "meeting_type",
      "participant_meta",
  };
  return keys;
}

// The id and the tool are separate strings: the row read_transcript goes with the tool
// transcripts.read. A change to one of them therefore has to be made in the other by hand.
const std::vector<Capability>& default_capabilities() {
  static const std::vector<Capability> rows = {
      {"list_meetings", "List meetings with id, title, start time, participants, and tags.", "meetings.list"},
      {"read_meeting", "Read one meeting's frontmatter (summary, action items, decisions) and body by id.",
       "meetings.read"},
      {"read_transcript",
       "Read a meeting's transcript segments with stable segment ids, timings, and speakers.",
       "transcripts.read"},
      {"search_notes", "Full-text search across note bodies and transcripts (SQLite FTS5).",
       "search.fulltext"},
      {"list_tags", "Enumerate the topic tags used across the vault.", "tags.list"},
      {"list_claims", "List eval-gated claims with transcript-segment citations.", "relations.claims"},
      {"topic_timeline", "Read citation-bearing facts related to a topic across meetings.",
       "relations.topics"},
      {"organization_mentions", "Read citation-bearing facts linked to an organization.",
       "relations.organizations"},
  };
  return rows;
}

}  // namespace

// The count and the time come from the caller, so the result depends on the arguments and the
// built-in defaults alone. The manifest, transcript and relational schema versions are not set
// here and keep the values a new Manifest starts with.
Manifest Manifest::current(std::uint64_t note_count, base::UtcInstant generated_at) {
  Manifest manifest;
  manifest.frontmatter_schema_version = kFrontmatterSchemaVersion;
  manifest.generated_at = generated_at;
  manifest.note_count = note_count;
  manifest.normalized_keys = default_normalized_keys();
  manifest.capabilities = default_capabilities();
  manifest.access_default = "read-only";
  return manifest;
}

// Both arrays are completed before the object is built, because they are moved into it and must
// not be used afterwards.
std::string Manifest::to_json_text() const {
  json::Value keys = json::Value::array();
  for (const std::string& key : normalized_keys) keys.push(json::Value::string(key));
  json::Value rows = json::Value::array();
  for (const Capability& capability : capabilities) {
    rows.push(json::Value::object()
                  .add("id", json::Value::string(capability.id))
                  .add("description", json::Value::string(capability.description))
                  .add("tool", json::Value::string(capability.tool)));
  }
  json::Value object = json::Value::object()
                           .add("manifest_schema_version", json::Value::u64(manifest_schema_version))
                           .add("frontmatter_schema_version", json::Value::u64(frontmatter_schema_version))
                           .add("transcript_schema_version", json::Value::u64(transcript_schema_version))
                           .add("relational_schema_version", json::Value::u64(relational_schema_version))
                           .add("generated_at", json::Value::string(base::format_rfc3339(generated_at)))
                           .add("note_count", json::Value::u64(note_count))
                           .add("normalized_keys", std::move(keys))
                           .add("capabilities", std::move(rows))
                           .add("access_default", json::Value::string(access_default));
  std::string text;
  // This is only a starting capacity; the string grows by itself when the JSON is longer.
  text.reserve(128);
  text += json::write_pretty(object);
  text += '\n';
  return text;
}

std::filesystem::path manifest_path(const std::filesystem::path& root) {
  return root / ".kelvanto" / "manifest.json";
}

std::expected<void, VaultError> write_agent_manifest(const std::filesystem::path& root,
                                                     std::uint64_t note_count, base::Clock& clock) {
  const Manifest manifest = Manifest::current(note_count, clock.now_utc());
  const std::filesystem::path target = manifest_path(root);
  std::error_code error;
  // A directory that already exists is no error here, so later runs pass through. Failures arrive
  // in the error code and not as an exception, and end the function before anything is written.
  std::filesystem::create_directories(target.parent_path(), error);
  if (error) return std::unexpected(VaultError::io(base::IoError{error}));
  // Every agent server rewrites it after its start-up scan, often several at the same moment: each
  // writer has a temporary file of its own, so none renames away another's, and the last rename wins.
  base::AtomicWriteOptions options;
  // For manifest.json this gives ".manifest.json.", then a new ULID, then ".tmp".
  options.temp_name = "." + target.filename().string() + "." + base::new_ulid_string() + ".tmp";
  if (auto written = base::write_file_atomically(target, manifest.to_json_text(), options); !written) {
    return std::unexpected(VaultError::io(written.error()));
  }
  return {};
}

}  // namespace kelvanto::vault
