// The meeting type set by hand from the metadata panel.
#include "kelvanto/base/unicode.hpp"
#include "kelvanto/base/yaml.hpp"
#include "note_access.hpp"
#include "note_edit.hpp"
#include "note_families.hpp"

namespace kelvanto::app::notes {
namespace {

namespace yaml = base::yaml;
using Json = nlohmann::ordered_json;

constexpr std::string_view kMeetingTypeKey = "meeting_type";
constexpr std::string_view kMeetingTypeSourceKey = "meeting_type_source";

yaml::Node text(std::string_view value) {
  return yaml::Node::string(std::string(value));
}

// A blank type clears both keys; a set one records that a person chose it.
void apply_meeting_type(vault::Frontmatter& header, std::string_view meeting_type) {
  if (meeting_type.empty()) {
    vault::remove_extra_key(header.extra, text(kMeetingTypeKey));
    vault::remove_extra_key(header.extra, text(kMeetingTypeSourceKey));
    return;
  }
  vault::set_extra_key(header.extra, text(kMeetingTypeKey), text(meeting_type));
  vault::set_extra_key(header.extra, text(kMeetingTypeSourceKey), text("manual"));
}

CommandReply set_meeting_type(CommandContext& context) {
  auto id = context.args().required_string("id");
  if (!id) return std::unexpected(id.error());
  auto meeting_type = context.args().required_string("meetingType");
  if (!meeting_type) return std::unexpected(meeting_type.error());
  auto vault = current_vault(context);
  if (!vault) return std::unexpected(vault.error());
  const std::string_view trimmed = base::unicode::trim(*meeting_type);
  const auto edited = edit_note(**vault, *id, NoteFile::indexed,
                                [&](vault::Note& note) { apply_meeting_type(note.frontmatter, trimmed); });
  if (!edited) return failed(edited.error());
  return Json(nullptr);
}

}  // namespace

Added add_metadata_commands(CommandTable& table) {
  return table.add({"set_meeting_type", CommandMode::task, set_meeting_type});
}

}  // namespace kelvanto::app::notes
