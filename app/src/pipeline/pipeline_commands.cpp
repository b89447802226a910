// Running the post-recording pipeline again for a stored note.
#include "kelvanto/app/pipeline/pipeline_commands.hpp"

#include <fmt/format.h>

#include <mutex>

#include "kelvanto/app/app_state.hpp"
#include "kelvanto/app/pipeline/enrichment.hpp"
#include "kelvanto/app/pipeline/transcription_job.hpp"

namespace kelvanto::app {
namespace {

// "overwriteEdits": absent and null both mean false.
std::expected<bool, std::string> overwrite_edits(const CommandContext& context, std::string_view command) {
  const auto& args = context.raw_args();
  const auto found = args.find("overwriteEdits");
  if (found == args.end() || found->is_null()) return false;
  // A string or a number is refused rather than converted, so "true" in quotes is an error.
  if (!found->is_boolean()) {
    return std::unexpected(fmt::format("invalid args `overwriteEdits` for command `{}`: {}", command,
                                       invalid_type_message(*found, "a boolean")));
  }
  return found->get<bool>();
}

// Both transcription commands take this path and differ only in the retry flag. The arguments are
// checked before the job is requested, so a malformed call starts nothing, and the reply is the
// outcome of that request in JSON form.
CommandReply transcription_command(CommandContext& context, std::string_view command, bool retry) {
  auto note_id = context.args().required_string("noteId");
  if (!note_id) return std::unexpected(note_id.error());
  auto overwrite = overwrite_edits(context, command);
  if (!overwrite) return std::unexpected(overwrite.error());
  auto outcome = pipeline::spawn_transcription_job(context.app(), *note_id, retry, *overwrite);
  if (!outcome) return std::unexpected(outcome.error());
  return pipeline::outcome_json(*outcome);
}

CommandReply transcribe_note(CommandContext& context) {
  return transcription_command(context, "transcribe_note", false);
}

CommandReply retry_transcription(CommandContext& context) {
  return transcription_command(context, "retry_transcription", true);
}

// Enrichment is requested only once the argument, the app state, the open vault, the index row and
// the transcript reference have been checked, in that order. The reply is null, so nothing about
// the enrichment's result can be read from it.
CommandReply rerun_enrichment(CommandContext& context) {
  auto note_id = context.args().required_string("noteId");
  if (!note_id) return std::unexpected(note_id.error());
  auto state = context.state();
  if (!state) return std::unexpected(state.error());
  const auto vault = (**state).current_vault.read();
  if (!vault) return std::unexpected(std::string(kStateNotReady));
  // Filled under the index lock but declared outside it, so the lock is released before enrichment
  // is requested.
  std::optional<vault::NoteRow> row;
  {
    auto index = vault->lock_index();
    auto found = index->get_note(*note_id);
    // A lookup that went wrong is kept apart from one that found nothing: the first returns the
    // index's own message, the second leaves row empty and is reported below as not found.
    if (!found) return std::unexpected(found.error().message());
    row = std::move(*found);
  }
  if (!row) return std::unexpected(fmt::format("note {} not found", *note_id));
  // This tests only that the row names a transcript, not that the file is there.
  if (!row->transcript_rel) return std::unexpected("note has no transcript to enrich");
  pipeline::spawn_enrichment(context.app(), vault, *note_id, true);
  return nlohmann::ordered_json(nullptr);
}

// The jobs running or queued now: {"transcriptions": {id: {"pct"}}, "enrichments": {id: {"phase", "pct",
// "run_pct", "step_started_at_ms", "run_started_at_ms"}}}. A page asks on load, so that work begun
// before it (another window, the program's last run) shows and is not offered again.
CommandReply pipeline_jobs(CommandContext& context) {
  using Json = nlohmann::ordered_json;
  auto state = context.state();
  if (!state) return std::unexpected(state.error());
  Json transcriptions = Json::object();
  {
    // Each map is copied under its own lock, and the first lock is released before the second is
    // taken, so the two are not nested here. The two halves of the reply can therefore come from
    // slightly different moments.
    auto& jobs = *(**state).transcription_jobs;
    std::lock_guard lock(jobs.mutex);
    // The inner braces form a key and value pair, so a job at 40 becomes an object, {"pct": 40},
    // under its id.
    for (const auto& [id, job] : jobs.value) transcriptions[id] = Json{{"pct", job.pct}};
  }
  Json enrichments = Json::object();
  {
    auto& states = (**state).enrichment_states;
    std::lock_guard lock(states.mutex);
    for (const auto& [id, entry] : states.value) {
      enrichments[id] = Json{{"phase", entry.phase},
                             {"pct", entry.pct},
                             {"run_pct", entry.run_pct},
                             {"step_started_at_ms", entry.step_started_at_ms},
                             {"run_started_at_ms", entry.run_started_at_ms}};
    }
  }
  return Json{{"transcriptions", std::move(transcriptions)}, {"enrichments", std::move(enrichments)}};
}

}  // namespace

// Stops at the first command the table refuses and returns that error. Commands added before it
// are not taken out again.
std::expected<void, std::string> add_pipeline_commands(CommandTable& table) {
  // The three commands that start work are registered as task, while pipeline_jobs, which only
  // copies state held in memory, is quick.
  for (const CommandSpec& spec : {CommandSpec{"transcribe_note", CommandMode::task, transcribe_note},
                                  CommandSpec{"retry_transcription", CommandMode::task, retry_transcription},
                                  CommandSpec{"rerun_enrichment", CommandMode::task, rerun_enrichment},
                                  CommandSpec{"pipeline_jobs", CommandMode::quick, pipeline_jobs}}) {
    if (auto added = table.add(spec); !added) return added;
  }
  return {};
}

}  // namespace kelvanto::app
