// The live diarization thread: cuts the recording's audio into windows, runs the window pass on
// each, and applies the user's live speaker corrections between windows.
#include "kelvanto/app/diarize/live_diarize.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>

#include "kelvanto/base/log.hpp"
#include "kelvanto/base/thread_name.hpp"
#include "kelvanto/base/unicode.hpp"

namespace kelvanto::app {
namespace {

using namespace std::chrono_literals;

// The newest successful pass, kept so that a correction can be shown again without waiting for
// audio and can be saved with its spans.
struct LastResult {
  std::vector<diarize::LiveBand> merged;
  std::uint64_t speaker_count = 0;
};

// Windows and corrections take turns on one thread, so the tracker, labels and buffer need no
// lock. The context is held by reference and must outlive the worker.
class Worker {
 public:
  explicit Worker(LiveDiarizeContext& context) : c_(context) {}

  void run() {
    if (live_diarization_disabled()) return drain();
    auto engine = diarize::OnnxDiarizer::create(c_.models, c_.config, c_.backends);
    if (!engine) {
      base::log::warn(kLiveDiarizeTarget, "live diarize: engine build failed, no provisional bands: {}",
                      engine.error().message());
      return drain();
    }
    // The engine has to be in place before the main loop, because each window dereferences it.
    engine_ = std::move(*engine);
    window_ = live_window_samples_from_env();
    main_loop();
    final_phase();
  }

 private:
  static bool live_diarization_disabled() {
    const auto value = diarize::env_text("KELVANTO_LIVE_DIARIZE");
    // Only the exact text "0" turns the bands off; an unset variable or another value leaves them
    // on.
    return value && *value == "0";
  }

  // Without bands the audio is still taken, so the recorder's feed never backs up.
  void drain() {
    while (true) {
      // The timeout is not an end: it only bounds how long a stop can go unnoticed while no audio
      // arrives.
      const auto chunk = c_.feed.recv_for(1s);
      if (!chunk && chunk.error() == base::RecvError::disconnected) return;
      if (c_.stop->load(std::memory_order_acquire)) return;
    }
  }

  void main_loop() {
    while (true) {
      auto chunk = c_.feed.recv_for(1s);
      // Whatever else is queued is taken at once, so messages are handled per batch. A timeout
      // skips this but still reaches the messages, so corrections work during silence too.
      if (chunk) {
        append(*chunk);
        while (auto more = c_.feed.try_recv()) append(*more);
      } else if (chunk.error() == base::RecvError::disconnected) {
        return;
      }
      // Handled before the windows, so the next pass already works with the corrected labels.
      handle_messages();
      // A stop ends the live bands at once: the pass after the recording diarizes all of it, so the
      // audio still buffered here is not worth making the stop wait.
      if (c_.stop->load(std::memory_order_acquire)) return;
      while (buffer_.size() >= window_ && !c_.stop->load(std::memory_order_acquire)) run_window(window_);
    }
  }

  void append(const LiveAudioRun& run) { buffer_.insert(buffer_.end(), run.begin(), run.end()); }

  void run_window(std::size_t length) {
    // Copied out before the erase, which leaves the rest for the next window: 200000 buffered
    // samples and a window of 160000 leave 40000.
    const std::vector<float> window(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(length));
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(length));
    auto result = live_diarize_window_pass(*engine_, window, offset_ms_, tracker_, c_.cohort.get(), labels_,
                                           c_.voices, c_.matcher);
    // A failed pass sends nothing and keeps the previous result, but the offset below still
    // advances so that later windows keep their place in time.
    if (result) {
      if (!result->window_bands.empty() || result->label_committed) {
        // Sent before the merged bands are moved into last_, which would leave the result empty.
        emit_live_speakers(c_.app, c_.draft_id, result->merged, result->speaker_count, labels_);
      }
      last_ = LastResult{std::move(result->merged), result->speaker_count};
    }
    // length × 1000 / 16000 without the product overflowing.
    const std::uint64_t step = length / 16;
    // At 16 samples per millisecond, 160000 samples advance the offset by 10000 ms. The sum stops
    // at the maximum instead of wrapping back to an early time.
    offset_ms_ = step > std::numeric_limits<std::uint64_t>::max() - offset_ms_
                     ? std::numeric_limits<std::uint64_t>::max()
                     : offset_ms_ + step;
  }

  // Takes all waiting messages and then sends at most one update. Before the first result there
  // are no bands to send, so a new pin shows with the next window that does.
  void handle_messages() {
    bool changed = false;
    while (auto message = c_.messages.try_recv()) {
      if (const auto* correct = std::get_if<LiveSpeakerCorrect>(&*message)) {
        apply(*correct);
        changed = true;
      } else {
        // The call stands before the "or" on purpose: the other way round, an earlier change would
        // short-circuit it and the person would not be forgotten.
        changed = forget(std::get<LiveSpeakerForget>(*message).person_id) || changed;
      }
    }
    if (changed && last_)
      emit_live_speakers(c_.app, c_.draft_id, last_->merged, last_->speaker_count, labels_);
  }

  // Corrections still waiting are kept for the finished note; a forgotten voice no longer matters.
  void final_phase() {
    while (auto message = c_.messages.try_recv()) {
      if (const auto* correct = std::get_if<LiveSpeakerCorrect>(&*message)) apply(*correct);
    }
  }

  // Saves the correction first and then pins the name in memory. A speaker number that is not
  // known yet has no centroid or sample, but it still gets a record and a pin.
  void apply(const LiveSpeakerCorrect& m) {
    std::optional<std::vector<float>> centroid;
    // The centroid is the mean of the embeddings, so a sum of (6, 3) over 3 gives (2, 1). The
    // count test prevents a division by zero.
    if (const auto found = labels_.speakers.find(m.live_speaker); found != labels_.speakers.end() &&
                                                                  found->second.embedding_count > 0 &&
                                                                  !found->second.embedding_sum.empty()) {
      const auto& state = found->second;
      centroid.emplace(state.embedding_sum.size());
      const auto count = static_cast<float>(state.embedding_count);
      for (std::size_t i = 0; i < centroid->size(); ++i) (*centroid)[i] = state.embedding_sum[i] / count;
    }
    auto sample = live_speaker_enroll_sample(labels_, m.live_speaker, m.person_id.has_value(),
                                             m.consent_enroll, c_.cohort.get());
    persist_live_correction(c_.draft_folder, m.live_speaker, m.person_id, m.name, centroid,
                            last_ ? std::optional(last_->merged) : std::nullopt, std::move(sample));
    // The index operator creates the entry when the speaker is new, so the pin is already there
    // when its audio arrives.
    auto& state = labels_.speakers[m.live_speaker];
    state.pin = LivePin{m.person_id, m.name};
    // The user's answer ends any match in progress, so a half-finished streak cannot carry on
    // later.
    state.candidate.reset();
    state.candidate_streak = 0;
  }

  bool forget(std::int64_t person_id) {
    // Remembered for the rest of the run, because the gallery voices in the context may still
    // contain this person.
    labels_.forgotten.insert(person_id);
    bool changed = false;
    for (auto& [number, state] : labels_.speakers) {
      if (state.auto_label && state.auto_label->person_id == person_id) {
        state.auto_label.reset();
        changed = true;
      }
      // A pin that has only a name holds no person id, compares unequal and stays.
      if (state.pin && state.pin->person_id == person_id) {
        state.pin.reset();
        changed = true;
      }
      // A candidate has not been shown to the user, so clearing it does not count as a change.
      if (state.candidate == person_id) {
        state.candidate.reset();
        state.candidate_streak = 0;
      }
    }
    return changed;
  }

  LiveDiarizeContext& c_;
  std::unique_ptr<diarize::OnnxDiarizer> engine_;
  std::uint64_t window_ = kLiveWindowSamples;
  std::vector<float> buffer_;
  // Time of the first sample in buffer_, so it has to move together with each erase from the
  // front.
  std::uint64_t offset_ms_ = 0;
  LiveTrackerState tracker_;
  LiveLabelState labels_;
  std::optional<LastResult> last_;
};

}  // namespace

std::uint64_t live_window_samples(float seconds) {
  const float scaled = seconds * 16000.0f;
  // Written as a negation so that NaN lands here too, along with zero and negative lengths.
  if (!(scaled > 0.0f)) return 0;
  // Converting a float beyond the integer's range is undefined behaviour. The bound is 2 to the
  // power of 64, because the largest 64-bit integer has no exact float value.
  if (scaled >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(scaled);
}

// A value that cannot be used falls back to the default length without a message. "2.5" gives
// 40000 samples, while "1.5" is below the two-second minimum and gives the default.
std::uint64_t live_window_samples_from_env() {
  const auto text = diarize::env_text("KELVANTO_LIVE_DIARIZE_WINDOW_SECS");
  if (!text) return kLiveWindowSamples;
  const auto trimmed = base::unicode::trim(*text);
  float value = 0;
  const auto [end, error] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
  // The whole text has to be a number: for "10s" parsing stops at the "s", and the default is
  // used.
  if (error != std::errc{} || end != trimmed.data() + trimmed.size()) return kLiveWindowSamples;
  if (!std::isfinite(value) || !(value >= 2.0f)) return kLiveWindowSamples;
  return live_window_samples(value);
}

// Takes the context by value, so it outlives the worker that refers to it. An exception leaving a
// thread's entry function would end the whole process, hence the catch-all at the end.
void live_diarize_worker(LiveDiarizeContext context) {
  base::set_current_thread_name("kelvanto-live-diarize");
  // The recording goes on without bands whatever happens here.
  try {
    Worker(context).run();
  } catch (const std::exception& fault) {
    base::log::error(kLiveDiarizeTarget, "live diarize: worker ended by a fault, no further bands: {}",
                     fault.what());
  } catch (...) {
    base::log::error(kLiveDiarizeTarget, "live diarize: worker ended by a fault, no further bands");
  }
}

}  // namespace kelvanto::app
