#include "kelvanto/vault/drafts.hpp"

#include <algorithm>
#include <cstdlib>

#include "kelvanto/vault/note_body.hpp"

namespace kelvanto::vault {

std::string_view recording_file_name(std::optional<std::string_view> format) {
  constexpr std::string_view wav = "wav";
  const bool is_wav = format && format->size() == wav.size() &&
                      std::equal(wav.begin(), wav.end(), format->begin(), [](char expected, char c) {
                        return expected == (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
                      });
  return is_wav ? "audio.wav" : "audio.flac";
}

std::string_view recording_file_name() {
  const char* value = std::getenv(std::string(kRecordingFormatVariable).c_str());
  return recording_file_name(value ? std::optional<std::string_view>(value) : std::nullopt);
}

std::filesystem::path draft_recording_dir(const std::filesystem::path& root, std::string_view draft_id) {
  return root / ".kelvanto" / "captures" / std::string(draft_id);
}

Frontmatter draft_frontmatter(std::string note_id, base::UtcInstant started_at, std::string audio) {
  Frontmatter header;
  header.id = std::move(note_id);
  header.title = default_note_title(started_at);
  header.started_at = started_at;
  header.audio = std::move(audio);
  set_extra_key(header.extra, base::yaml::Node::string("processing_status"),
                base::yaml::Node::string(std::string(kDraftProcessingStatus)));
  return header;
}

}  // namespace kelvanto::vault
