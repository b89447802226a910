#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "kelvanto/base/channel.hpp"
#include "kelvanto/base/sample_source.hpp"
#include "kelvanto/diarize/config.hpp"
#include "kelvanto/diarize/error.hpp"
#include "kelvanto/diarize/onnx_diarizer.hpp"
#include "kelvanto/diarize/types.hpp"

namespace kelvanto::diarize {

inline constexpr const char* kResidentLogTarget = "kelvanto_diarize::resident";

// What decides whether a loaded engine serves a job.
struct EngineKey {
  DiarizeModelPaths paths;
  std::optional<std::string> provider;
  std::optional<std::uint32_t> num_speakers;
  float cluster_threshold = 0;
  float min_duration_on = 0;

  static EngineKey of(const DiarizeModelPaths& paths, const DiarizeConfig& config);
  // Paths compare component by component; the floats by their bit patterns.
  bool operator==(const EngineKey& other) const;
};

using EngineFactory = std::function<std::expected<std::unique_ptr<Diarizer>, DiarizeError>(
    const DiarizeModelPaths&, const DiarizeConfig&)>;

// Builds OnnxDiarizer engines with the real backends.
EngineFactory onnx_engine_factory();

using RunReply = std::expected<DiarizationResult, DiarizeError>;
using WarmReply = std::expected<void, DiarizeError>;

struct RunJob {
  base::Sender<RunReply> reply;
  DiarizeModelPaths paths;
  DiarizeConfig config;
  std::shared_ptr<const base::SampleSource> samples;
  DiarizeProgress progress;
};

struct WarmJob {
  base::Sender<WarmReply> reply;
  DiarizeModelPaths paths;
  DiarizeConfig config;
};

using DiarizeJob = std::variant<RunJob, WarmJob>;

// Empty, or one engine and the key it was built for.
class ResidentEngineSlot {
 public:
  explicit ResidentEngineSlot(EngineFactory factory) : factory_(std::move(factory)) {}
  // The held engine when its key matches; otherwise a new one, replacing the old only once it
  // is complete. A failed build leaves the slot as it was.
  std::expected<Diarizer*, DiarizeError> get_or_build(const DiarizeModelPaths& paths,
                                                      const DiarizeConfig& config);
  bool loaded() const { return engine_ != nullptr; }
  void unload() {
    engine_.reset();
    key_.reset();
  }

 private:
  EngineFactory factory_;
  std::optional<EngineKey> key_;
  std::unique_ptr<Diarizer> engine_;
};

// KELVANTO_DIARIZE_IDLE_SECS: a whole number of seconds (trimmed, "+" accepted); 0 means never
// unload; unset, unreadable or too large gives 600.
std::optional<std::chrono::milliseconds> diarize_idle_time();

// One engine kept loaded on the "resident-diarizer" thread, fed by a job channel.
class ResidentDiarizer {
 public:
  // Starts the worker; the idle time from the environment.
  static std::expected<std::shared_ptr<ResidentDiarizer>, std::string> spawn(
      EngineFactory factory = onnx_engine_factory());
  static std::expected<std::shared_ptr<ResidentDiarizer>, std::string> spawn(
      std::optional<std::chrono::milliseconds> idle, EngineFactory factory);

  ResidentDiarizer(const ResidentDiarizer&) = delete;
  ResidentDiarizer& operator=(const ResidentDiarizer&) = delete;
  ~ResidentDiarizer() { release(); }

  // Queues a job; fails with "resident diarizer worker gone" when the worker has ended.
  std::expected<void, DiarizeError> submit(DiarizeJob job);
  // Loads the engine for these paths and settings, waiting for the worker's answer.
  WarmReply warm(const DiarizeModelPaths& paths, const DiarizeConfig& config);
  // Diarizes the samples on the worker; the progress callback is called there.
  RunReply run(const DiarizeModelPaths& paths, const DiarizeConfig& config, std::vector<float> samples,
               DiarizeProgress progress);
  // The same over a lane that the engine reads a window at a time.
  RunReply run(const DiarizeModelPaths& paths, const DiarizeConfig& config,
               std::shared_ptr<const base::SampleSource> samples, DiarizeProgress progress);
  // Disconnects the channel and waits for the worker, which first serves what is queued.
  void release();

 private:
  ResidentDiarizer() = default;

  std::mutex sender_lock_;
  std::optional<base::Sender<DiarizeJob>> sender_;
  std::mutex worker_lock_;
  std::optional<std::thread> worker_;
};

// The worker's loop, until the channel disconnects and is empty.
void resident_worker_loop(base::Receiver<DiarizeJob> jobs, std::optional<std::chrono::milliseconds> idle,
                          EngineFactory factory);

}  // namespace kelvanto::diarize
