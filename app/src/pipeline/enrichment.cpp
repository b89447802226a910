#include "kelvanto/app/pipeline/enrichment.hpp"

#include "kelvanto/base/log.hpp"

namespace kelvanto::app::pipeline {

void spawn_enrichment(const shell::AppHandle&, std::shared_ptr<vault::Vault>, const std::string& note_id,
                      bool) {
  base::log::info("kelvanto_lib::commands", "enrichment[{}]: enrichment pass not built", note_id);
}

}  // namespace kelvanto::app::pipeline
