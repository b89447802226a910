/*
 * Keeps one opened speaker embedder for the whole process, so that repeated requests for the same
 * model path do not open it again. All three functions work on a single slot behind its mutex: one
 * fills it and stamps the time, the others report that time and empty the slot after a long enough
 * pause. Callers share ownership, so emptying the slot does not take the embedder from one still
 * using it.
 */
#include "kelvanto/app/pipeline/resident_extractor.hpp"

#include <mutex>

#include "kelvanto/base/log.hpp"
#include "kelvanto/voiceid/speaker_extractor.hpp"

namespace kelvanto::app::pipeline {
namespace {

// The mutex guards the other fields. last_use is reported only while embedder is set, and it tells
// when the embedder was last asked for, not when a caller was done with it.
struct Resident {
  std::mutex mutex;
  std::filesystem::path model;
  std::shared_ptr<const voiceid::SpeakerEmbedder> embedder;
  std::chrono::steady_clock::time_point last_use;
};

Resident& resident() {
  static Resident instance;
  return instance;
}

}  // namespace

std::shared_ptr<const voiceid::SpeakerEmbedder> resident_embedding_extractor(const std::filesystem::path& model) {
  Resident& slot = resident();
  std::lock_guard lock(slot.mutex);
  slot.last_use = std::chrono::steady_clock::now();
  if (slot.embedder && slot.model == model) return slot.embedder;
  // Opening happens under the lock, so a second caller waits and then finds the embedder in the
  // slot. When opening fails, the slot keeps whatever it held before.
  auto opened = voiceid::open_speaker_embedder(model);
  if (!opened) {
    base::log::warn("kelvanto_lib::commands", "speaker embedding extractor unavailable: {}", opened.error().message());
    return nullptr;
  }
  slot.model = model;
  slot.embedder = std::make_shared<voiceid::CachingEmbedder>(std::move(*opened));
  return slot.embedder;
}

std::optional<std::chrono::steady_clock::time_point> embedding_extractor_last_use() {
  Resident& slot = resident();
  std::lock_guard lock(slot.mutex);
  if (!slot.embedder) return std::nullopt;
  return slot.last_use;
}

bool release_idle_embedding_extractor(std::chrono::steady_clock::time_point now,
                                      std::chrono::steady_clock::duration idle) {
  Resident& slot = resident();
  std::lock_guard lock(slot.mutex);
  // With an idle time of 60 s and a last use at 100 s, a call at 159 s keeps the embedder and one
  // at 160 s releases it.
  if (!slot.embedder || now - slot.last_use < idle) return false;
  slot.embedder.reset();
  return true;
}

}  // namespace kelvanto::app::pipeline
