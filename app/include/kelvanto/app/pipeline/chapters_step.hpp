#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "kelvanto/shell/shell.hpp"
#include "kelvanto/vault/vault.hpp"

// The enrichment pass's chapter step: titled chapters written into the note header.
namespace kelvanto::app::pipeline {

enum class ChapterMode {
  always,             // the full pass recomputes every time
  only_when_missing,  // the cache-hit path leaves a header that has chapters as it is
};

// Cuts the transcript at the topic changes of the index's turn embeddings and has the summary
// lane's resident companion title the chapters. Failures are logged; the note is left as it was.
// The application state must be registered.
void build_chapters(const shell::AppHandle& app, vault::Vault& vault, std::string_view note_id,
                    const std::filesystem::path& summarizer_models_dir, ChapterMode mode);

// The same with the companion program given instead of looked up beside the running program
// (nothing: not installed).
void build_chapters_using(const shell::AppHandle& app, vault::Vault& vault, std::string_view note_id,
                          const std::optional<std::filesystem::path>& sidecar,
                          const std::filesystem::path& summarizer_models_dir, ChapterMode mode);

}  // namespace kelvanto::app::pipeline
