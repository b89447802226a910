#pragma once

#include <memory>
#include <string>

#include "kelvanto/shell/shell.hpp"
#include "kelvanto/vault/vault.hpp"

namespace kelvanto::app::pipeline {

// Starts the background enrichment pass of a note without waiting; `force` bypasses the
// enrichment cache.
void spawn_enrichment(const shell::AppHandle& app, std::shared_ptr<vault::Vault> vault,
                      const std::string& note_id, bool force);

}  // namespace kelvanto::app::pipeline
