#pragma once

#include <filesystem>
#include <string_view>

#include "kelvanto/shell/shell.hpp"
#include "kelvanto/vault/vault.hpp"

// The enrichment pass's chapter step: titled chapters written into the note header.
namespace kelvanto::app::pipeline {

enum class ChapterMode {
  always,               // the full pass recomputes every time
  only_when_missing,    // the cache-hit path leaves a header that has chapters as it is
};

// Failures are logged; the note is left as it was.
void build_chapters(const shell::AppHandle& app, vault::Vault& vault, std::string_view note_id,
                    const std::filesystem::path& summarizer_models_dir, ChapterMode mode);

}  // namespace kelvanto::app::pipeline
