#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "kelvanto/base/channel.hpp"
#include "kelvanto/shell/shell.hpp"

namespace kelvanto::app {

using StopFlag = std::shared_ptr<std::atomic<bool>>;
// One run of the mixed recording, 16 kHz mono, as a live consumer receives it.
using LiveAudioRun = std::vector<float>;
using LiveAudioFeed = base::Sender<LiveAudioRun>;
using LiveAudioInput = base::Receiver<LiveAudioRun>;

// Owns a live worker's thread. Released without being stopped, the thread is detached and ends
// when its feed closes.
class LiveThread {
 public:
  LiveThread() = default;
  explicit LiveThread(std::thread thread) : thread_(std::move(thread)) {}
  LiveThread(LiveThread&&) noexcept = default;
  LiveThread& operator=(LiveThread&& other) noexcept;
  ~LiveThread() { release(); }

  bool attached() const { return thread_.joinable(); }
  // Waits for the thread when there is one.
  void join();

 private:
  void release();
  std::thread thread_;
};

// The live transcription worker of a recording, kept in `AppState::live_transcription`.
struct LiveTranscriptionHandle {
  StopFlag stop;
  LiveThread worker;
  std::shared_ptr<std::mutex> writes;  // the job's: held while the worker writes into the draft
};

// Sets the stop flag and waits for the worker; when it returns the worker has sent
// "transcription:finalizing".
void stop_live_transcription_worker(LiveTranscriptionHandle handle);

// Sets the stop flag and waits only for a write into the draft under way, so the draft may be
// finalised at once; the thread, which may still be inside a decode that ends at its engine's
// next check of the flag, is handed back to be joined later.
LiveThread release_live_transcription_worker(LiveTranscriptionHandle handle);

// What the user's live speaker corrections send to the live diarization worker.
struct LiveSpeakerCorrect {
  std::optional<std::int64_t> person_id;
  std::string name;
  std::uint32_t live_speaker = 0;
  bool consent_enroll = false;
};
struct LiveSpeakerForget {
  std::int64_t person_id = 0;
};
using LiveSpeakerMessage = std::variant<LiveSpeakerCorrect, LiveSpeakerForget>;

// The live diarization worker of a recording, kept in `AppState::live_diarization`.
struct LiveDiarizeHandle {
  std::optional<base::Sender<LiveSpeakerMessage>> messages;
  StopFlag stop;
  LiveThread worker;
};

// Releases the handle without setting its flag or waiting: the thread is detached and the
// message channel's sending end dropped. Callers that must wait set the flag and join first.
void drop_live_diarize_worker(LiveDiarizeHandle handle);

// Sets the flag, waits for the thread when there is one, then releases the handle.
void stop_live_diarize_worker(LiveDiarizeHandle handle);

// Sends {"draft_id": …} as the named event to every window.
shell::Result emit_draft_event(const shell::AppHandle& app, std::string_view event,
                               std::string_view draft_id);

}  // namespace kelvanto::app
