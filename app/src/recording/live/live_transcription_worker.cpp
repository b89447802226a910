/*
 * Transcribes a recording while it is still running, to give a provisional text. Audio runs from
 * the feed collect in one buffer, and each pass tests a window for speech, decodes it with the
 * shared whisper context, and drops the samples it has dealt with. Decoded text is appended to the
 * partials file, from which the draft note's transcript and the topics are rebuilt, and is also
 * sent as an event. The stop flag is read between passes, handed to the decoder, and read again
 * under the writes mutex before anything is stored.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "kelvanto/app/recording/live_transcription.hpp"
#include "kelvanto/base/file_read.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/base/thread_name.hpp"
#include "kelvanto/base/unicode.hpp"
#include "kelvanto/base/yaml.hpp"
#include "kelvanto/vault/index_rows.hpp"
#include "kelvanto/vault/live_partial.hpp"
#include "kelvanto/vault/note.hpp"
#include "kelvanto/vault/note_body.hpp"
#include "kelvanto/vault/note_files.hpp"

namespace kelvanto::app {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

constexpr std::string_view kTarget = "kelvanto_lib::live_transcription";
// A window must pass both tests to count as speech: this absolute level, and the multiple of the
// noise floor below.
constexpr float kSpeechRms = 0.0045f;
constexpr float kSpeechOverFloor = 1.8f;
constexpr float kFloorRise = 0.05f;
constexpr std::uint32_t kStallAfter = 3;

// The window must be at least 1 and no longer than the buffer, since it is both the index bound
// and the divisor. run() sees to this by waiting for kLiveMinWindow samples.
float window_rms(const std::vector<float>& buffer, std::size_t window) {
  double sum = 0;
  for (std::size_t i = 0; i < window; ++i) sum += double(buffer[i]) * double(buffer[i]);
  return static_cast<float>(std::sqrt(sum / double(window)));
}

std::string joined_text(const std::vector<vault::TranscriptSegment>& segments) {
  std::string text;
  for (const auto& segment : segments) {
    const auto trimmed = base::unicode::trim(segment.text);
    // Skipping blank segments keeps double spaces out, and lets publish() be bypassed when nothing
    // was said.
    if (trimmed.empty()) continue;
    if (!text.empty()) text += ' ';
    text += trimmed;
  }
  return text;
}

class LiveTranscriber {
 public:
  explicit LiveTranscriber(LiveTranscriptionJob job) : job_(std::move(job)) {}

  void run() {
    // A stop ends the live pass at once: the final transcription decodes the whole recording
    // afterwards, so the audio still buffered here is not worth making the stop wait.
    while (receive() && !stopping()) {
      if (buffer_.size() < kLiveMinWindow) continue;
      if (!pass()) break;
    }
    (void)emit_draft_event(job_.app, "transcription:finalizing", job_.draft_id);
  }

 private:
  // False once the feed is closed.
  bool receive() {
    auto first = job_.feed.recv_for(500ms);
    if (!first) {
      // Only a closed feed ends the worker. A timeout returns true, so run() looks at the stop
      // flag at least every 500 ms even when no audio arrives.
      if (first.error() == base::RecvError::disconnected) return false;
      return true;
    }
    append(*first);
    while (auto more = job_.feed.try_recv()) append(*more);
    return true;
  }

  bool stopping() const { return job_.stop->load(std::memory_order_relaxed); }

  void append(const LiveAudioRun& run) { buffer_.insert(buffer_.end(), run.begin(), run.end()); }

  // Every removal from the buffer goes through here, because buffer_start_ must advance by the
  // same count or later timestamps would drift.
  void drop_front(std::size_t count) {
    count = std::min(count, buffer_.size());
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(count));
    buffer_start_ += count;
  }

  // A slow engine must not let the backlog (and the lag behind the meeting) grow.
  void keep_last_window() {
    if (buffer_.size() > kLiveMaxWindow) drop_front(buffer_.size() - kLiveMaxWindow);
  }

  // One window; false when the worker is to finish.
  bool pass() {
    const std::size_t window = std::min(buffer_.size(), kLiveMaxWindow);
    const float rms = window_rms(buffer_, window);
    // The floor drops to a quieter window at once but climbs only 5% of the gap per pass, so
    // speech does not soon raise it to its own level. From 0.002, a window at 0.010 moves it to
    // 0.0024; the relative test then asks for 0.00432 and the absolute one for 0.0045, and the
    // window counts as speech.
    noise_floor_ = noise_floor_ > rms ? rms : noise_floor_ + kFloorRise * (rms - noise_floor_);
    const bool speech = rms >= kSpeechRms && rms >= kSpeechOverFloor * noise_floor_;
    if (!speech) {
      // The tail of a quiet window is kept, so that a word starting right at its end is decoded
      // with its beginning.
      drop_front(window > kLiveLeadIn ? window - kLiveLeadIn : 0);
      keep_last_window();
      return true;
    }
    const std::uint64_t start_ms = live_sample_ms(buffer_start_);
    const std::uint64_t end_ms = live_sample_ms(buffer_start_ + window);
    // The whisper context is shared with other work, so the wait is bounded. On a miss the audio
    // stays buffered, up to the last kLiveMaxWindow samples, and a later pass tries again.
    auto lock = job_.provider->resident().try_lock_for(500ms);
    if (!lock) {
      busy_ = busy_ == std::numeric_limits<std::uint32_t>::max() ? busy_ : busy_ + 1;
      // stalled_ limits this to one event per stall. Quiet windows do not reset busy_, so it
      // counts misses since the last pass that got the lock and finished.
      if (busy_ >= kStallAfter && !stalled_) {
        (void)job_.app.emit("transcription:live_stalled",
                            Json{{"draft_id", job_.draft_id}, {"reason", "previous_recording_processing"}});
        stalled_ = true;
      }
      keep_last_window();
      return true;
    }
    base::log::debug(kTarget, "live pass over {} ms of audio", end_ms - start_ms);
    auto decoded = decode(*lock, window);
    // Released before the file work, so whoever needs the context next does not wait for the disk.
    lock.reset();
    // A stop holds this while it waits for the draft to be left alone; after it, nothing is written.
    std::lock_guard writing(*job_.writes);
    // The flag must be read under the mutex. release_live_transcription_worker sets it first and
    // then takes the same mutex, so a write has either finished by the time it returns or is
    // skipped here.
    if (stopping()) {
      base::log::debug(kTarget, "live pass ended by the stop");
      return false;
    }

    const bool whole = buffer_.size() >= kLiveMaxWindow;
    std::size_t commit = 0;
    if (decoded) {
      if (const auto text = joined_text(*decoded); !text.empty()) publish(text, start_ms, end_ms);
      // A full window is used up whatever the decoder found, as it cannot grow any further. A
      // shorter one with no segments commits nothing and is decoded again with more audio.
      if (whole) {
        commit = window;
      } else if (!decoded->empty()) {
        // At 16 kHz a millisecond is 16 samples. If the last segment ends at 2500 ms, 40000
        // samples are dropped and the rest, perhaps a sentence under way, stays for the next pass.
        // The clamp covers an end time beyond the window.
        commit = std::min<std::uint64_t>(window, decoded->back().end_ms * 16);
      }
    } else {
      base::log::warn(kTarget, "live partial decode failed: {}", decoded.error());
      // After a failure a short window is retried with more audio, while a full one is given up so
      // that the same samples are not tried forever.
      if (whole) commit = window;
    }
    if (stalled_) (void)emit_draft_event(job_.app, "transcription:live_resumed", job_.draft_id);
    drop_front(commit);
    keep_last_window();
    busy_ = 0;
    stalled_ = false;
    return true;
  }

  std::expected<std::vector<vault::TranscriptSegment>, std::string> decode(
      transcriber::ResidentWhisper::Lock& lock, std::size_t window) {
    const auto key = transcriber::configured_whisper_model(job_.config);
    const auto model = transcriber::locate_whisper_model(job_.provider->model_dirs(), key);
    if (!model) return std::unexpected(fmt::format("whisper model `{}` not found", key));
    // The context stays loaded between passes, and is replaced only if it is empty or holds
    // another model file.
    if (lock.empty() || !lock.holds(model->path)) {
      auto loaded = transcriber::load_whisper_context(model->path, key);
      if (!loaded) return std::unexpected(loaded.error().message());
      lock.install(std::move(*loaded));
    }
    transcriber::TranscribeOptions options;
    options.language = "en";
    options.no_context = true;
    options.suppress_non_speech = true;
    // Lets a stop cut a running decode short instead of waiting for the window to finish.
    options.abort = job_.stop;
    auto segments = transcriber::run_whisper(lock.context(), std::span(buffer_.data(), window), options);
    lock.stamp_last_use();
    if (!segments) return std::unexpected(segments.error().message());
    return std::move(*segments);
  }

  // Each step that fails is logged and passed over, so the partial event goes out even when the
  // file or the note could not be updated.
  void publish(const std::string& text, std::uint64_t start_ms, std::uint64_t end_ms) {
    const auto partial_path = job_.capture_folder / vault::kLivePartialsFileName;
    if (auto appended = append_line(partial_path, text); !appended) {
      base::log::warn(kTarget, "failed to append live partial: {}", appended.error());
    }
    if (auto file = base::read_whole_file(partial_path); !file) {
      base::log::warn(kTarget, "failed to read live partials for note update: {}", file.error().message());
    } else {
      // Built from the whole file rather than from this pass's text, since the note's transcript
      // section is rewritten in full each time.
      const auto transcript = provisional_transcript(*file);
      if (!transcript.empty()) {
        if (auto updated = update_draft_note(transcript); !updated) {
          base::log::warn(kTarget, "failed to update live note transcript: {}", updated.error());
        }
        auto topics = live_topics(transcript);
        if (topics != last_topics_) {
          (void)job_.app.emit("transcription:topics", Json{{"draft_id", job_.draft_id}, {"topics", topics}});
          last_topics_ = std::move(topics);
        }
      }
    }
    (void)job_.app.emit("transcription:partial", Json{{"draft_id", job_.draft_id},
                                                      {"text", text},
                                                      {"start_ms", start_ms},
                                                      {"end_ms", end_ms},
                                                      {"provisional", true}});
  }

  std::expected<void, std::string> append_line(const std::filesystem::path& path, const std::string& text) {
    std::error_code error;
    std::filesystem::create_directories(job_.capture_folder, error);
    if (error) return std::unexpected(error.message());
    auto writer = vault::LivePartialsWriter::open(path);
    if (!writer) return std::unexpected(writer.error().message());
    if (auto written = vault::append_live_partial_line(*writer, text); !written)
      return std::unexpected(written.error().message());
    return {};
  }

  std::expected<void, std::string> update_draft_note(const std::string& transcript) {
    vault::Vault& vault = *job_.vault;
    // Held from the read to the index update, so that another holder of this note's lock cannot
    // change the note in between and have its change overwritten.
    const auto lock = vault.note_lock(job_.draft_id);
    std::lock_guard held(*lock);
    const auto path = vault::draft_path(vault.root(), job_.draft_id);
    std::error_code error;
    // A missing draft counts as success: the note is not created anew.
    if (!std::filesystem::exists(path, error)) return {};
    auto note = vault::read_note_file(path);
    if (!note) return std::unexpected(note.error().message());
    const std::string section =
        fmt::format("{}\n\n{}", kProvisionalTranscriptNotice, base::unicode::trim(transcript));
    const std::string body = vault::render_note_body(note->body, section, std::nullopt);
    vault::set_extra_key(note->frontmatter.extra, base::yaml::Node::string("processing_status"),
                         base::yaml::Node::string("transcribing"));
    if (auto written = vault::write_note_file(path, note->frontmatter, body); !written)
      return std::unexpected(written.error().message());
    if (auto indexed = vault::index_note(vault, path, note->frontmatter, body, transcript); !indexed)
      return std::unexpected(indexed.error().message());
    return {};
  }

  LiveTranscriptionJob job_;
  std::vector<float> buffer_;
  // Position of buffer_[0], in samples since the feed began; live_sample_ms turns it into event
  // times.
  std::uint64_t buffer_start_ = 0;
  float noise_floor_ = 0.0f;
  std::uint32_t busy_ = 0;
  bool stalled_ = false;
  std::vector<std::string> last_topics_;
};

}  // namespace

std::uint64_t live_sample_ms(std::uint64_t index) {
  // The product below would overflow beyond this index, so the result is pinned to the maximum. In
  // the normal range, 40000 samples give 2500 ms.
  if (index > std::numeric_limits<std::uint64_t>::max() / 1000)
    return std::numeric_limits<std::uint64_t>::max();
  return index * 1000 / 16000;
}

std::string provisional_transcript(std::string_view live_partial_text) {
  std::string text;
  for (const auto line : vault::provisional_lines(live_partial_text)) {
    if (!text.empty()) text += ' ';
    text += line;
  }
  return text;
}

void live_transcription_worker(LiveTranscriptionJob job) {
  base::set_current_thread_name("kelvanto-live-asr");
  LiveTranscriber(std::move(job)).run();
}

}  // namespace kelvanto::app
