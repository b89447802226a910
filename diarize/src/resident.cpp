/*
 * Keeps one diarization engine loaded between jobs on a single worker thread. Callers queue a job
 * with its own reply channel and block until the worker answers. The engine is built, used and
 * dropped on the worker alone and so needs no lock; the sender and the thread handle, which
 * callers share, have one each. A long enough wait without a job unloads the engine, and release
 * closes the queue and joins the thread.
 */
#include "kelvanto/diarize/resident.hpp"

#include <fmt/format.h>

#include <bit>

#include "kelvanto/base/log.hpp"
#include "kelvanto/base/thread_name.hpp"
#include "kelvanto/base/unicode.hpp"

namespace kelvanto::diarize {

namespace {

constexpr std::chrono::seconds kDefaultIdle{600};

std::vector<std::string> components(const std::filesystem::path& p) {
  std::vector<std::string> out;
  bool first = true;
  for (const auto& part : p) {
    const std::string text = part.string();
    // A doubled or trailing separator leaves an empty part; "." only counts at the start.
    if (text.empty() || (text == "." && !first)) continue;
    out.push_back(text);
    first = false;
  }
  return out;
}

// Compares the text alone, without looking at the disk: a//b/ and a/./b equal a/b, while ./a and
// a/../a do not equal a.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components(a) == components(b);
}

void serve(ResidentEngineSlot& slot, RunJob& job) {
  base::log::info(kResidentLogTarget, "diarize: resident job started ({} samples)", job.samples->size());
  // The clock starts before the engine is fetched, so the logged time includes a cold load.
  const auto started = std::chrono::steady_clock::now();
  auto engine = slot.get_or_build(job.paths, job.config);
  RunReply reply = engine ? (*engine)->diarize_source(*job.samples, std::move(job.progress))
                          : RunReply(std::unexpected(engine.error()));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  base::log::info(kResidentLogTarget, "diarize: resident job ended in {:.1f}s ({})", seconds,
                  reply ? fmt::format("{} turns", reply->size()) : reply.error().message());
  (void)job.reply.send(std::move(reply));
}

void serve(ResidentEngineSlot& slot, WarmJob& job) {
  base::log::info(kResidentLogTarget, "diarize: resident warm-up started");
  auto engine = slot.get_or_build(job.paths, job.config);
  WarmReply reply = engine ? WarmReply{} : WarmReply(std::unexpected(engine.error()));
  base::log::info(kResidentLogTarget, "diarize: resident warm-up ended ({})",
                  reply ? "ready" : reply.error().message());
  (void)job.reply.send(std::move(reply));
}

// A fault inside one job answers that job with an error; the worker serves on.
void serve_guarded(ResidentEngineSlot& slot, DiarizeJob& job) {
  std::string fault;
  try {
    std::visit([&](auto& j) { serve(slot, j); }, job);
    return;
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown fault";
  }
  base::log::error(kResidentLogTarget, "diarize: resident job failed: {}", fault);
  const auto error = DiarizeError::diarize("resident job failed: " + fault);
  // serve took the job by reference and left its reply sender in place, so the waiting caller can
  // still be answered here.
  std::visit([&](auto& j) { (void)j.reply.send(std::unexpected(error)); }, job);
}

}  // namespace

// These settings decide whether an engine can be reused. A change in one left out does not cause a
// rebuild, so a setting that shapes the engine must be added both here and to the comparison.
EngineKey EngineKey::of(const DiarizeModelPaths& paths, const DiarizeConfig& config) {
  return {paths, config.provider, config.num_speakers, config.cluster_threshold, config.min_duration_on};
}

// The floats are compared by their bits, so a NaN threshold equals itself and does not force a
// rebuild for each job; 0.0 and -0.0 count as different.
bool EngineKey::operator==(const EngineKey& other) const {
  return same_path(paths.segmentation, other.paths.segmentation) &&
         same_path(paths.embedding, other.paths.embedding) && provider == other.provider &&
         num_speakers == other.num_speakers &&
         std::bit_cast<std::uint32_t>(cluster_threshold) ==
             std::bit_cast<std::uint32_t>(other.cluster_threshold) &&
         std::bit_cast<std::uint32_t>(min_duration_on) == std::bit_cast<std::uint32_t>(other.min_duration_on);
}

EngineFactory onnx_engine_factory() {
  return [](const DiarizeModelPaths& paths,
            const DiarizeConfig& config) -> std::expected<std::unique_ptr<Diarizer>, DiarizeError> {
    auto engine = OnnxDiarizer::create(paths, config);
    if (!engine) return std::unexpected(engine.error());
    return std::unique_ptr<Diarizer>(std::move(*engine));
  };
}

// The slot keeps ownership, and the pointer holds until the next rebuild or unload. During a
// rebuild the old engine stays loaded beside the new one; if the build fails, the old engine and
// its key remain, and a job with that key can still reuse them.
std::expected<Diarizer*, DiarizeError> ResidentEngineSlot::get_or_build(const DiarizeModelPaths& paths,
                                                                        const DiarizeConfig& config) {
  EngineKey key = EngineKey::of(paths, config);
  if (engine_ && key_ && *key_ == key) {
    base::log::info(kResidentLogTarget, "diarize: reusing resident engine (no cold load)");
    return engine_.get();
  }
  base::log::info(kResidentLogTarget, "diarize: building resident engine (cold model load)");
  auto built = factory_(paths, config);
  if (!built) return std::unexpected(built.error());
  engine_ = std::move(*built);
  key_ = std::move(key);
  return engine_.get();
}

// Zero means no idle limit, so the engine stays loaded; an unset, non-UTF-8 or unparsable value
// gives kDefaultIdle. A value of 90 gives 90000 ms.
std::optional<std::chrono::milliseconds> diarize_idle_time() {
  const auto text = env_text("KELVANTO_DIARIZE_IDLE_SECS");
  std::optional<std::uint64_t> seconds;
  if (text && base::unicode::is_valid_utf8(*text)) seconds = parse_trimmed_unsigned(*text);
  if (!seconds) return kDefaultIdle;
  if (*seconds == 0) return std::nullopt;
  // Beyond this the deadline could not be formed; such a wait has no deadline anyway.
  constexpr std::uint64_t kLongest = std::uint64_t{1} << 40;
  return std::chrono::milliseconds(std::min(*seconds, kLongest) * 1000);
}

void resident_worker_loop(base::Receiver<DiarizeJob> jobs, std::optional<std::chrono::milliseconds> idle,
                          EngineFactory factory) {
  ResidentEngineSlot slot(std::move(factory));
  while (true) {
    // The deadline is set anew for each wait, so time spent on a job does not count as idle.
    std::expected<DiarizeJob, base::RecvError> job =
        idle ? jobs.recv_until(std::chrono::steady_clock::now() + *idle) : jobs.recv();
    if (!job) {
      // Only a closed queue ends the loop; after a timeout it goes on waiting, and the next job
      // builds the engine again.
      if (job.error() == base::RecvError::disconnected) break;
      if (slot.loaded()) {
        slot.unload();
        base::log::info(kResidentLogTarget,
                        "diarize: idle timeout reached; unloaded resident engine (will reload on next note)");
      }
      continue;
    }
    serve_guarded(slot, *job);
  }
}

std::expected<std::shared_ptr<ResidentDiarizer>, std::string> ResidentDiarizer::spawn(EngineFactory factory) {
  return spawn(diarize_idle_time(), std::move(factory));
}

std::expected<std::shared_ptr<ResidentDiarizer>, std::string> ResidentDiarizer::spawn(
    std::optional<std::chrono::milliseconds> idle, EngineFactory factory) {
  auto [sender, receiver] = base::make_channel<DiarizeJob>();
  std::shared_ptr<ResidentDiarizer> diarizer(new ResidentDiarizer());
  // The std::thread constructor throws std::system_error when no thread can be started. The thread
  // gets no pointer to the diarizer, so it does not keep it alive.
  try {
    diarizer->worker_.emplace([rx = std::move(receiver), idle, factory = std::move(factory)]() mutable {
      base::set_current_thread_name("resident-diarizer");
      resident_worker_loop(std::move(rx), idle, std::move(factory));
    });
  } catch (const std::system_error& e) {
    return std::unexpected(fmt::format("spawn resident-diarizer thread: {}", e.what()));
  }
  diarizer->sender_.emplace(std::move(sender));
  return diarizer;
}

std::expected<void, DiarizeError> ResidentDiarizer::submit(DiarizeJob job) {
  // The lock keeps release from resetting the sender during a send; after release, submitting
  // fails at once.
  std::lock_guard lock(sender_lock_);
  if (!sender_ || !sender_->send(std::move(job))) {
    return std::unexpected(DiarizeError::diarize("resident diarizer worker gone"));
  }
  return {};
}

WarmReply ResidentDiarizer::warm(const DiarizeModelPaths& paths, const DiarizeConfig& config) {
  auto [reply, replies] = base::make_channel<WarmReply>();
  if (auto sent = submit(WarmJob{std::move(reply), paths, config}); !sent)
    return std::unexpected(sent.error());
  // Waits behind jobs queued earlier. The reply sender went into the job, so a job dropped
  // unanswered ends the wait with an error.
  auto answer = replies.recv();
  if (!answer) return std::unexpected(DiarizeError::diarize("resident diarizer dropped the job"));
  return std::move(*answer);
}

RunReply ResidentDiarizer::run(const DiarizeModelPaths& paths, const DiarizeConfig& config,
                               std::vector<float> samples, DiarizeProgress progress) {
  return run(paths, config, std::make_shared<const base::VectorSource>(std::move(samples)),
             std::move(progress));
}

RunReply ResidentDiarizer::run(const DiarizeModelPaths& paths, const DiarizeConfig& config,
                               std::shared_ptr<const base::SampleSource> samples, DiarizeProgress progress) {
  auto [reply, replies] = base::make_channel<RunReply>();
  if (auto sent = submit(RunJob{std::move(reply), paths, config, std::move(samples), std::move(progress)});
      !sent) {
    return std::unexpected(sent.error());
  }
  auto answer = replies.recv();
  if (!answer) return std::unexpected(DiarizeError::diarize("resident diarizer dropped the job"));
  return std::move(*answer);
}

// The sender must go first: the worker leaves its loop only when the queue is closed, so joining
// before that would wait forever. The thread is taken out under the lock and joined outside it, so
// a second call finds nothing to join. Must not be called on the worker thread, which cannot join
// itself.
void ResidentDiarizer::release() {
  {
    std::lock_guard lock(sender_lock_);
    sender_.reset();
  }
  std::optional<std::thread> worker;
  {
    std::lock_guard lock(worker_lock_);
    worker.swap(worker_);
  }
  if (worker && worker->joinable()) worker->join();
}

}  // namespace kelvanto::diarize
