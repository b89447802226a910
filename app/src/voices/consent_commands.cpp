// The consent ledger: listed for display, or saved where the user chooses.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "../people/people_access.hpp"
#include "../people/people_families.hpp"
#include "kelvanto/base/io_error.hpp"
#include "kelvanto/base/unicode.hpp"
#include "kelvanto/shell/dialogs.hpp"
#include "kelvanto/voiceid/consent_record.hpp"
#include "voice_json.hpp"

namespace kelvanto::app::voices {
namespace {

using Json = nlohmann::ordered_json;

// Shared by the list and export commands, so both show the same events.
std::expected<std::vector<voiceid::ConsentEvent>, std::string> consent_events(AppState& state) {
  return people::read_gallery(state, [](base::SqliteConnection& db) { return voiceid::Gallery::list_consent_events(db); });
}

// Starting from an explicit array makes an empty ledger come out as [] rather than null.
Json events_json(const std::vector<voiceid::ConsentEvent>& events) {
  Json out = Json::array();
  for (const auto& event : events) out.push_back(consent_event_json(event));
  return out;
}

CommandReply list_consent_events(CommandContext& context) {
  auto state = context.state();
  if (!state) return std::unexpected(state.error());
  auto events = consent_events(**state);
  if (!events) return std::unexpected(events.error());
  return events_json(*events);
}

// Replaces the file's contents in place: the user chose this very file.
std::expected<void, std::string> write_whole_file(const std::filesystem::path& path, std::string_view content) {
  // O_TRUNC empties an existing file as soon as the open succeeds, so a later write error leaves
  // it partly written. The 0644 mode, reduced by the umask, applies just when the file is created.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(base::IoError::from_errno(errno).message());
  std::size_t done = 0;
  while (done < content.size()) {
    // A write may take fewer bytes than asked. With 10,000 bytes and a first result of 4,096, the
    // next call starts at offset 4,096 and asks for 5,904.
    const auto wrote = ::write(fd, content.data() + done, content.size() - done);
    // Interrupted before anything was written, so the same range is tried again.
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) {
      // The message is built before close, which may overwrite errno.
      const std::string message = base::IoError::from_errno(errno).message();
      ::close(fd);
      return std::unexpected(message);
    }
    done += static_cast<std::size_t>(wrote);
  }
  // Some file systems report a failed write as late as close, so success is returned after this
  // check.
  if (::close(fd) != 0) return std::unexpected(base::IoError::from_errno(errno).message());
  return {};
}

// The ledger is read and rendered before the dialog opens, so the file shows the events as they
// were when the command ran, even if the dialog stays open for long.
CommandReply export_consent_ledger(CommandContext& context) {
  auto format = context.args().optional_string("format");
  if (!format) return std::unexpected(format.error());
  auto state = context.state();
  if (!state) return std::unexpected(state.error());
  auto events = consent_events(**state);
  if (!events) return std::unexpected(events.error());

  // Any format other than "json" gives Markdown.
  const bool json = *format == "json";
  const std::string content = json ? events_json(*events).dump(2) : voiceid::render_voice_consent_record(*events);
  const std::string extension = json ? "json" : "md";
  const auto dialogs = context.app().try_state<shell::Dialogs>();
  if (!dialogs) return std::unexpected(std::string("save dialog task failed: no dialogs"));
  // Command tasks already run off the main thread, so the dialog is waited for here.
  const auto chosen = dialogs->save_file({.title = "Export voice data & consent",
                                          .file_name = "voice-data-and-consent." + extension,
                                          .filters = {{json ? "JSON" : "Markdown", {extension}}}});
  // No chosen path counts as a normal outcome: the reply is null and nothing is written.
  if (!chosen) return nullptr;
  if (auto written = write_whole_file(*chosen, content); !written) return std::unexpected(written.error());
  // A path may hold arbitrary bytes while JSON text must be UTF-8, so the reply can differ from
  // the path that was written.
  return base::unicode::to_valid_utf8(chosen->native());
}

}  // namespace

Added add_consent_commands(CommandTable& table) {
  // Task mode matters for the export, which blocks while its dialog is open.
  for (auto spec : {CommandSpec{"list_consent_events", CommandMode::task, list_consent_events},
                    CommandSpec{"export_consent_ledger", CommandMode::task, export_consent_ledger}}) {
    if (auto added = table.add(std::move(spec)); !added) return added;
  }
  return {};
}

}  // namespace kelvanto::app::voices
