// Importing an outside recording as a new note, and the general folder chooser.
#include <system_error>

#include "kelvanto/app/app_state.hpp"
#include "kelvanto/app/notes/note_summary.hpp"
#include "kelvanto/app/pipeline/transcription_job.hpp"
#include "kelvanto/audio/import.hpp"
#include "kelvanto/shell/dialogs.hpp"
#include "kelvanto/vault/drafts.hpp"
#include "kelvanto/vault/finalize.hpp"
#include "note_access.hpp"
#include "note_families.hpp"

namespace kelvanto::app::notes {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// A headless run has no file picker; the page says what to do instead.
constexpr const char* kNoWindow =
    "the file picker needs the desktop window, and this run has none (--headless)";

// The error is an object with a kind and a message, so the page can tell causes apart without
// reading the text.
shell::Reply import_failure(std::string_view kind, std::string_view message) {
  return std::unexpected(Json{{"kind", kind}, {"message", message}});
}
shell::Reply read_failure(std::string_view message) {
  return import_failure("read_failure", message);
}

// The file name up to its extension, trimmed; empty leaves the draft's default title.
std::string title_of(const fs::path& source) {
  std::string stem = source.filename().string();
  // Only the last extension is cut, so "call.v2.mp3" becomes "call.v2". erase would throw without
  // a dot, so this relies on a recognised extension meaning that the name has one.
  if (audio::import_extension(source)) stem.erase(stem.rfind('.'));
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = stem.find_first_not_of(kSpace);
  // A name of nothing but spaces has to leave here, because substr would throw on npos.
  if (first == std::string::npos) return {};
  return stem.substr(first, stem.find_last_not_of(kSpace) - first + 1);
}

// The new note is transcribed in the background like a stopped recording.
void start_transcription(const shell::AppHandle& app, const std::string& note_id) {
  pipeline::spawn_transcription_task(app, note_id);
}

// The start to its nanosecond plus the audio's length: cut to milliseconds first, a start's
// fraction would come off the stored duration.
base::UtcInstant plus_millis(base::UtcInstant start, std::uint64_t millis) {
  // Whole seconds and the rest are added apart, and the nanoseconds carry. A start of 10 s and
  // 900,000,000 ns plus 2300 ms gives 1,200,000,000 ns here, so the result is 10 + 2 + 1 = 13 s
  // and 200,000,000 ns.
  const std::uint64_t nanos = start.nanos + millis % 1000 * 1'000'000;
  return base::UtcInstant{start.seconds + static_cast<std::int64_t>(millis / 1000 + nanos / 1'000'000'000),
                          static_cast<std::uint32_t>(nanos % 1'000'000'000)};
}

shell::Reply import_audio(CommandContext& context) {
  auto state = context.state();
  if (!state) return read_failure(state.error());
  // Consent is checked before the picker opens, so without it the user is never asked for a file.
  if (!(**state).settings_store->snapshot().recording_consent_acknowledged)
    return read_failure("ConsentRequired");

  const auto dialogs = context.app().try_state<shell::Dialogs>();
  if (!dialogs) return read_failure("file picker task failed: no dialogs");
  // Tested apart from the pick itself, because an empty result from the picker is taken to mean
  // that the user cancelled.
  if (!dialogs->can_open()) return import_failure("no_window", kNoWindow);
  const auto source = dialogs->pick_file({.title = "Import a recording",
                                          .filters = {{"Audio", {"wav", "mp3", "m4a", "flac"}}},
                                          .starting_directory = {}});
  // Cancelling is a success with a null reply. No draft exists yet, so there is nothing to clean
  // up.
  if (!source) return Json(nullptr);

  auto vault = current_vault(context);
  if (!vault) return read_failure(vault.error());
  // The draft must come before the import, which writes its audio to the draft's path.
  auto draft = vault::create_draft(**vault);
  if (!draft) return read_failure(draft.error().message());

  const auto outcome = audio::import_audio_file(*source, draft->audio_path);
  if (!outcome) {
    // The draft's folder is removed so that a failed import leaves no recording folder behind. An
    // error in the removal is ignored, so the page hears why the import failed and not why the
    // cleanup did.
    std::error_code ignored;
    fs::remove_all(draft->recording_dir, ignored);
    return import_failure(outcome.error().kind_name(), outcome.error().message());
  }

  // The end is worked out from the audio's length, not read from the clock, so the time spent on
  // importing does not count towards the meeting.
  const auto ended_at = plus_millis(draft->started_at, outcome->duration_ms);
  vault = current_vault(context);
  if (!vault) return read_failure(vault.error());
  auto row = vault::finalize_draft(**vault, {.draft_id = draft->draft_id,
                                             .title = title_of(*source),
                                             .app_version = "0.1.0",
                                             .tags = {"imported"},
                                             .source_app = "imported",
                                             .capture_health = std::nullopt,
                                             .started_at = draft->started_at,
                                             .ended_at = ended_at});
  if (!row) return read_failure(row.error().message());
  // Started only once the draft is finalised, because the task is given the id of the finished
  // note. The reply goes out without waiting for the transcript.
  start_transcription(context.app(), row->row.id);
  return Json{{"note", serialize_note_summary(row->row)},
              {"passthrough", outcome->passthrough},
              {"duration_ms", outcome->duration_ms}};
}

// Errors are plain strings here, so the "no_window: " prefix carries what import_audio puts in its
// kind field.
CommandReply pick_folder(CommandContext& context) {
  auto title = context.args().optional_string("title");
  if (!title) return std::unexpected(title.error());
  auto start = context.args().optional_string("startingDirectory");
  if (!start) return std::unexpected(start.error());
  const auto dialogs = context.app().try_state<shell::Dialogs>();
  if (!dialogs) return std::unexpected("folder picker task failed: no dialogs");
  if (!dialogs->can_open()) return std::unexpected(std::string("no_window: ") + kNoWindow);
  shell::OpenFolderDialog dialog{.title = *title, .starting_directory = {}};
  // The outer value is the argument check, already passed, and the inner one tells whether a
  // folder was given. Without one the dialog keeps an empty starting directory.
  if (*start) dialog.starting_directory = fs::path(**start);
  const auto chosen = dialogs->pick_folder(dialog);
  if (!chosen) return Json(nullptr);
  return Json(chosen->string());
}

}  // namespace

Added add_import_commands(CommandTable& table) {
  // import_audio goes in as a valued_body because its errors are JSON objects, while pick_folder
  // below is registered like the other commands, with text errors.
  if (auto added =
          table.add({.name = "import_audio", .mode = CommandMode::task, .valued_body = import_audio});
      !added)
    return added;
  return table.add({"pick_folder", CommandMode::task, pick_folder});
}

}  // namespace kelvanto::app::notes
