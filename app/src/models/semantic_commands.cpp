// The semantic-search opt-in and its embedding model. The feature itself stays off: nothing
// loads the model or computes embeddings, so the replies below keep their fixed values.
#include <cstdlib>

#include "kelvanto/base/unicode.hpp"
#include "kelvanto/summarize/model_catalog.hpp"
#include "kelvanto/summarize/model_download.hpp"
#include "model_families.hpp"

namespace kelvanto::app::models {
namespace {

using settings::Disclosure;

constexpr std::string_view kOptinBlocked =
    "Semantic search setup blocked: acknowledge the current on-device model download first.";

// The error_code overload keeps a missing or unreadable path from throwing; such a path simply
// counts as no regular file.
bool regular_file(const std::filesystem::path& path) {
  std::error_code ignored;
  return std::filesystem::is_regular_file(path, ignored);
}

// Looks at the environment override first, then at the models folder. An override that is unset,
// empty, not valid UTF-8 or not a regular file falls through to the folder. Only the file's
// existence is tested, not its contents.
bool embedding_model_present(const AppState& state) {
  // The copy gives getenv the null-terminated name it needs.
  const std::string variable(summarize::kEmbeddingModel.override_env);
  if (const char* value = std::getenv(variable.c_str());
      value && *value && base::unicode::is_valid_utf8(value) && regular_file(value))
    return true;
  return regular_file(*state.embed_models_dir / summarize::kEmbeddingModel.file_name);
}

// Answers 0 both when no vault is open and when the count fails, so the status reply that uses it
// never fails because of the index.
std::uint64_t notes_total(const AppState& state) {
  const auto vault = state.current_vault.read();
  if (!vault) return 0;
  const auto rows = vault->lock_index()->count_notes();
  return rows ? *rows : 0;
}

CommandReply semantic_search_optin_state(CommandContext& context) {
  auto state = context.state();
  if (!state) return std::unexpected(state.error());
  const auto copy = (*state)->settings_store->snapshot();
  // A stored answer counts only for the model it was given for. If the active model changes, this
  // turns false and the reply shows neither accepted nor declined until the user answers again.
  const bool current = copy.semantic_search_optin_model == settings::kActiveEmbeddingModel;
  return Json{{"feature_available", false},
              {"should_prompt", false},
              {"previously_accepted", current && copy.semantic_search_optin == Disclosure::accepted},
              {"previously_declined", current && copy.semantic_search_optin == Disclosure::declined},
              {"enabled", false},
              {"model_present", embedding_model_present(**state)},
              {"approx_size_mb", summarize::kEmbeddingModel.approx_size_mb},
              {"download_host", kDownloadHost},
              {"notes_total", notes_total(**state)}};
}

// Records the answer together with the model it applies to. Accepting does not switch the feature
// on; that takes a separate call to set_semantic_search_enabled.
CommandReply set_semantic_search_optin(CommandContext& context) {
  auto accepted = context.args().required_bool("accepted");
  if (!accepted) return std::unexpected(accepted.error());
  auto state = context.state();
  if (!state) return std::unexpected(state.error());
  return update_settings(**state, [&](settings::Settings& s) {
    // The answer and its model are written in the same change, so an answer for an old model
    // cannot end up paired with the new model's name.
    s.semantic_search_optin = *accepted ? Disclosure::accepted : Disclosure::declined;
    s.semantic_search_optin_model = std::string(settings::kActiveEmbeddingModel);
    // Declining also clears the switch, so it cannot stay on without an opt-in. Accepting leaves
    // the switch as it was.
    if (!*accepted) s.semantic_search_enabled = false;
  });
}

// Only turning the switch on needs an opt-in that covers the active model. Turning it off skips
// that check, so a user can do so whatever answer is stored.
CommandReply set_semantic_search_enabled(CommandContext& context) {
  auto enabled = context.args().required_bool("enabled");
  if (!enabled) return std::unexpected(enabled.error());
  auto state = context.state();
  if (!state) return std::unexpected(state.error());
  if (*enabled && !settings::semantic_search_optin_covers_active_model((*state)->settings_store->snapshot()))
    return std::unexpected(std::string(kOptinBlocked));
  return update_settings(**state, [&](settings::Settings& s) { s.semantic_search_enabled = *enabled; });
}

// This download is gated by the semantic opt-in, not by the speech models' disclosure, so
// accepting that one does not unlock it. The steps after the gate are claim, clear the cancel
// flag, then fetch.
CommandReply download_semantic_search_model(CommandContext& context) {
  auto state = context.state();
  if (!state) return std::unexpected(state.error());
  if (!settings::semantic_search_optin_covers_active_model((*state)->settings_store->snapshot()))
    return std::unexpected(std::string(kOptinBlocked));
  const auto& spec = summarize::kEmbeddingModel;
  const auto& folder = *(*state)->embed_models_dir;
  // One file needs one claim, but it goes through claim_all so the holder and the error have the
  // same shape as in the other downloads. It is taken before the cancel flag is cleared, so a
  // refused call cannot undo a cancel meant for the running download.
  auto claims = claim_all({folder / spec.file_name});
  if (!claims) return std::unexpected(claims.error());
  (*state)->embed_download_cancel->store(false);
  // Capturing by reference works because run_job calls the job before it returns. Failures the
  // download reports keep their own message; only exceptions get the "task failed" wording.
  return run_job("embedding-model download", [&]() -> CommandReply {
    const auto done = summarize::download_embedding_model_file(
        folder, spec, *(*state)->embed_download_cancel,
        [&](std::uint64_t bytes, std::optional<std::uint64_t> total) {
          (void)context.app().emit("semantic:download_progress",
                                   Json{{"key", spec.id},
                                        {"downloaded_bytes", bytes},
                                        {"total_bytes", total ? Json(*total) : Json()}});
        });
    if (!done) return std::unexpected(done.error().message());
    return Json(nullptr);
  });
}

// The state is fetched just to report its error; after that the answer is fixed. Its notes_total
// is a constant 0, unlike the real count in semantic_search_optin_state.
CommandReply reindex_embeddings(CommandContext& context) {
  if (auto state = context.state(); !state) return std::unexpected(state.error());
  return Json{{"started", false}, {"reason", "Semantic search is off."}, {"notes_total", 0}};
}

}  // namespace

// The download is registered as blocking, the other commands as task. A refused spec ends the
// loop, and the specs added before it are not taken back here.
Added add_semantic_commands(CommandTable& table) {
  for (const CommandSpec& spec :
       {CommandSpec{"semantic_search_optin_state", CommandMode::task, semantic_search_optin_state},
        CommandSpec{"set_semantic_search_optin", CommandMode::task, set_semantic_search_optin},
        CommandSpec{"set_semantic_search_enabled", CommandMode::task, set_semantic_search_enabled},
        CommandSpec{"download_semantic_search_model", CommandMode::blocking, download_semantic_search_model},
        CommandSpec{"reindex_embeddings", CommandMode::task, reindex_embeddings}}) {
    if (auto added = table.add(spec); !added) return added;
  }
  return {};
}

}  // namespace kelvanto::app::models
