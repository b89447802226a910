#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kelvanto/transcriber/whisper_engine.hpp"

namespace kelvanto::transcriber {

using MonotonicTime = std::chrono::steady_clock::time_point;
using MonotonicClock = std::function<MonotonicTime()>;

// A loaded model: the file, the key it was first loaded under, and the engine context.
struct LoadedWhisper {
  std::filesystem::path path;
  std::string key;
  std::shared_ptr<WhisperContext> context;
};

// The one resident whisper model, shared by note transcription, language detection, live
// transcription, the idle reaper and the shutdown. Lock order: the slot, then `last_use`.
class ResidentWhisper {
 public:
  explicit ResidentWhisper(MonotonicClock clock = [] { return std::chrono::steady_clock::now(); });

  // The slot held: everything that touches the loaded model goes through one of these.
  class Lock {
   public:
    bool empty() const { return !slot_->loaded_; }
    // Path equality by components, ignoring doubled and trailing separators.
    bool holds(const std::filesystem::path& model) const;
    const LoadedWhisper* loaded() const { return slot_->loaded_ ? &*slot_->loaded_ : nullptr; }
    // Replaces the loaded model; the old context lives on only while a decode still holds it.
    void install(LoadedWhisper model);
    std::shared_ptr<WhisperContext> context() const {
      return slot_->loaded_ ? slot_->loaded_->context : nullptr;
    }
    void stamp_last_use();

   private:
    friend class ResidentWhisper;
    Lock(ResidentWhisper& slot, std::unique_lock<std::timed_mutex> lock)
        : slot_(&slot), lock_(std::move(lock)) {}
    ResidentWhisper* slot_;
    std::unique_lock<std::timed_mutex> lock_;
  };

  Lock lock();
  // For the live transcription, which gives up after its deadline (500 ms) rather than stall.
  std::optional<Lock> try_lock_for(std::chrono::milliseconds deadline);
  std::optional<Lock> try_lock();

  // Empties the slot (waiting for a running decode) and clears `last_use`; true when a model was loaded.
  bool unload();

  std::optional<MonotonicTime> last_use() const;
  MonotonicTime now() const { return clock_(); }

 private:
  MonotonicClock clock_;
  std::timed_mutex slot_mutex_;
  std::optional<LoadedWhisper> loaded_;
  mutable std::mutex last_use_mutex_;
  std::optional<MonotonicTime> last_use_;
};

}  // namespace kelvanto::transcriber
