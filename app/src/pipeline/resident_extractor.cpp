#include "kelvanto/app/pipeline/resident_extractor.hpp"

#include "kelvanto/base/log.hpp"
#include "kelvanto/voiceid/speaker_extractor.hpp"

namespace kelvanto::app::pipeline {

std::shared_ptr<const voiceid::SpeakerEmbedder> resident_embedding_extractor(
    const AppState& state, const std::filesystem::path& model) {
  ResidentExtractorSlot& slot = *state.resident_extractor;
  // Held while loading, so first users that arrive together share one load.
  std::lock_guard lock(slot.mutex);
  if (slot.extractor && slot.model == model) {
    slot.last_use = std::chrono::steady_clock::now();
    return slot.extractor;
  }
  auto loaded = slot.loader ? slot.loader(model) : voiceid::open_speaker_embedder(model);
  if (!loaded) {
    base::log::warn("kelvanto_lib::commands", "voice fingerprint engine unavailable: {}",
                    loaded.error().message());
    return nullptr;
  }
  slot.extractor = std::move(*loaded);
  slot.model = model;
  slot.last_use = std::chrono::steady_clock::now();
  base::log::info("kelvanto_lib::commands",
                  "voice-id: built resident embedding extractor (reused across notes)");
  return slot.extractor;
}

bool release_idle_extractor(ResidentExtractorSlot& slot, std::chrono::steady_clock::duration idle,
                            std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(slot.mutex);
  if (!slot.extractor || now - slot.last_use < idle) return false;
  slot.extractor.reset();
  return true;
}

}  // namespace kelvanto::app::pipeline
