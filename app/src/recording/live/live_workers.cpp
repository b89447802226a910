#include "kelvanto/app/recording/live_workers.hpp"

namespace kelvanto::app {

LiveThread& LiveThread::operator=(LiveThread&& other) noexcept {
  if (this != &other) {
    release();
    thread_ = std::move(other.thread_);
  }
  return *this;
}

void LiveThread::join() {
  // A worker that ended by a fault of its own has nothing more to say.
  if (thread_.joinable()) thread_.join();
}

void LiveThread::release() {
  if (thread_.joinable()) thread_.detach();
}

void stop_live_transcription_worker(LiveTranscriptionHandle handle) {
  if (handle.stop) handle.stop->store(true, std::memory_order_relaxed);
  handle.worker.join();
}

LiveThread release_live_transcription_worker(LiveTranscriptionHandle handle) {
  if (handle.stop) handle.stop->store(true, std::memory_order_relaxed);
  if (handle.writes) {
    const std::lock_guard held(*handle.writes);
  }
  return std::move(handle.worker);
}

void drop_live_diarize_worker(LiveDiarizeHandle handle) {
  // Leaving scope detaches the thread and closes the message channel when it was the last sender.
  (void)handle;
}

void stop_live_diarize_worker(LiveDiarizeHandle handle) {
  if (handle.stop) handle.stop->store(true, std::memory_order_relaxed);
  handle.worker.join();
  drop_live_diarize_worker(std::move(handle));
}

shell::Result emit_draft_event(const shell::AppHandle& app, std::string_view event,
                               std::string_view draft_id) {
  return app.emit(event, nlohmann::ordered_json{{"draft_id", draft_id}});
}

}  // namespace kelvanto::app
