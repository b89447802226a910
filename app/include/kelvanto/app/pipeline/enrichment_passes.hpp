#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "kelvanto/vault/vault.hpp"

namespace kelvanto::app::pipeline {

// The settings a pass works with, copied when it is started; later changes do not reach it.
struct EnrichmentSettings {
  bool diarization_enabled = false;
  bool summarization_enabled = false;
  float diarize_cluster_threshold = 0;
  float overlap_near = 0;
  bool auto_attribution_enabled = false;
  float auto_attribution_tau_abs = 0;
  float auto_attribution_tau_margin = 0;
  bool calendar_priors_enabled = false;
};

// One enrichment pass over one note, as it was asked for.
struct EnrichmentJob {
  std::shared_ptr<vault::Vault> vault;
  std::string note_id;
  bool force = false;  // never take the enrichment cache
  EnrichmentSettings settings;
  std::filesystem::path diarize_models_dir;
  std::filesystem::path summarize_models_dir;
};

// A note's running pass and, when another was asked for meanwhile, the one to run after it.
struct EnrichmentTurn {
  std::optional<EnrichmentJob> next;
};

}  // namespace kelvanto::app::pipeline
