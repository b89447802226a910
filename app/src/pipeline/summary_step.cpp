/*
 * Has a summariser companion process summarise a note's transcript and renders its reply as header
 * entries and Markdown. summarise_note locates the companion, and summarise_note_using builds the
 * request, tries the resident companion kept in the app state and falls back on a single run. Both
 * ways report progress through the same callback. A summary that cannot be had is not an error:
 * the note goes without one, and only a failure to store the degraded mark is returned as an
 * error.
 */
#include "kelvanto/app/pipeline/summary_step.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>

#include "kelvanto/app/app_state.hpp"
#include "kelvanto/app/pipeline/enrichment_progress.hpp"
#include "kelvanto/app/summarize/summarizer_warmup.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/summarize/model_catalog.hpp"
#include "kelvanto/summarize/oneshot.hpp"
#include "kelvanto/summarize/resident.hpp"
#include "kelvanto/vault/summary_merge.hpp"

namespace kelvanto::app::pipeline {
namespace {

constexpr std::string_view kTarget = "kelvanto_lib::commands";

// Each segment becomes one line, in transcript order. A matched name takes precedence over the
// plain speaker label, and a segment with neither is sent without a speaker.
summarize::SummaryRequest build_request(const std::filesystem::path& model,
                                        std::span<const vault::TranscriptSegment> segments,
                                        const std::optional<std::string>& manual_notes) {
  summarize::SummaryRequest request;
  request.model_path = model;
  request.manual_notes = manual_notes;
  request.lines.reserve(segments.size());
  for (const auto& segment : segments) {
    request.lines.push_back({segment.speaker_name ? segment.speaker_name : segment.speaker, segment.text});
  }
  return request;
}

// done × 100 / total, -1 without a total; a companion reporting absurd numbers cannot wrap it.
std::int32_t progress_percent(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return -1;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Multiplying first keeps the precision, so 1 of 3 gives 33. Once done × 100 would no longer
  // fit, the division comes first and its fraction is lost, so a done that large but below its
  // total gives 0.
  const std::uint64_t pct = done <= kMax / 100 ? done * 100 / total : done / total * 100;
  // The result is capped at what the return type holds, not at 100: 3 of 2 gives 150.
  return static_cast<std::int32_t>(std::min<std::uint64_t>(pct, std::numeric_limits<std::int32_t>::max()));
}

// "2.5s", "310ms", "42.125µs", "900ns": the largest unit the duration reaches, trailing zeros dropped.
std::string elapsed_text(std::chrono::nanoseconds elapsed) {
  // A negative duration is treated as zero and shows as "0ns".
  const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0));
  // size is the unit in nanoseconds, and digits is how many decimals a remainder below it can
  // need, so size equals 10 to the power of digits.
  struct Unit {
    std::uint64_t size;
    int digits;
    const char* suffix;
  };
  // The order matters, since the loop takes the first unit the duration reaches; anything under
  // 1000 ns falls through to the last line.
  constexpr Unit kUnits[] = {{1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "\u00b5s"}};
  for (const auto& unit : kUnits) {
    if (ns < unit.size) continue;
    // The remainder is padded with zeros so that its digits keep their place. 1,050,000 ns leaves
    // 50,000, which becomes "050000" and, trimmed, "05", giving "1.05ms"; without the padding it
    // would read "1.5ms". A remainder of zero trims to nothing, and then the point is dropped as
    // well.
    std::string fraction = fmt::format("{:0{}}", ns % unit.size, unit.digits);
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    return fmt::format("{}{}{}{}", ns / unit.size, fraction.empty() ? "" : ".", fraction, unit.suffix);
  }
  return fmt::format("{}ns", ns);
}

// The resident companion's reply, or nothing when the caller should run the companion once instead.
std::optional<summarize::SidecarResponse> resident_summary(AppState& state, std::string_view note_id,
                                                           const std::filesystem::path& sidecar,
                                                           const summarize::SummaryRequest& request,
                                                           const summarize::ProgressCallback& progress) {
  auto& lane = state.summary_lane;
  // Held until the function returns, through the whole inference, so the resident companion serves
  // one summary at a time and no other holder of this lock can replace it during a call. A second
  // note waits here for its turn.
  std::unique_lock lock(lane.mutex);
  // Noted before a companion may be spawned below, so that the log can tell whether the measured
  // call was made to a fresh one.
  const bool warm = lane.sidecar.has_value();
  if (!warm) {
    auto spawned = lane.spawn(sidecar, summarizer_child_env(state));
    if (!spawned) {
      base::log::warn(kTarget, "summarise: resident daemon unavailable ({}); using one-shot sidecar",
                      spawned.error());
      return std::nullopt;
    }
    base::log::info(kTarget, "summarise: started resident summariser daemon (model stays warm)");
    // The handle stays in the lane after this call, which is what lets the next note find the
    // companion already running.
    lane.sidecar = std::move(*spawned);
  }
  const auto started = std::chrono::steady_clock::now();
  auto reply = summarize::resident_summariser_call(*lane.sidecar, request, progress);
  if (!reply) {
    base::log::warn(kTarget, "summarise: resident daemon failed ({}); falling back to one-shot sidecar",
                    reply.error());
    // Releasing the handle kills the companion if it still runs and reaps it.
    lane.sidecar.reset();
    // The lane is now empty, so the next summary tries to start a new resident companion instead
    // of calling the failed one again.
    return std::nullopt;
  }
  base::log::info(kTarget, "summarise[{}]: resident inference took {} ({})", note_id,
                  elapsed_text(std::chrono::steady_clock::now() - started),
                  warm ? "warm daemon" : "cold start \u2014 daemon spawned + model loaded in this stage");
  return std::move(*reply);
}

}  // namespace

std::expected<std::optional<vault::MeetingSummary>, vault::VaultError> summarise_note(
    const shell::AppHandle& app, vault::Vault& vault, std::string_view note_id,
    const std::filesystem::path& summarizer_models_dir, std::span<const vault::TranscriptSegment> segments,
    const std::optional<std::string>& manual_notes) {
  return summarise_note_using(app, vault, note_id, summarize::locate_summarizer_sidecar(),
                              summarizer_models_dir, segments, manual_notes);
}

// The conditions that need no companion are checked first, so a missing binary, a missing model or
// an empty transcript ends the step before a process is started.
std::expected<std::optional<vault::MeetingSummary>, vault::VaultError> summarise_note_using(
    const shell::AppHandle& app, vault::Vault& vault, std::string_view note_id,
    const std::optional<std::filesystem::path>& sidecar, const std::filesystem::path& summarizer_models_dir,
    std::span<const vault::TranscriptSegment> segments, const std::optional<std::string>& manual_notes) {
  if (!sidecar) {
    base::log::info(kTarget, "summarisation on but sidecar binary not installed; note left un-summarised");
    return std::nullopt;
  }
  const auto model = summarize::resolve_summarizer_model_path(summarizer_models_dir);
  if (!model) {
    base::log::info(kTarget, "summarisation on but model not downloaded; note left un-summarised");
    return std::nullopt;
  }
  if (segments.empty()) return std::nullopt;
  const auto request = build_request(*model, segments, manual_notes);

  const auto state = app.state<AppState>();
  // The callback owns copies of the app handle and the note id, so it does not rely on the note_id
  // view. Without a known total, it passes on -1 as the percentage.
  const summarize::ProgressCallback progress = [app, id = std::string(note_id)](std::uint64_t done,
                                                                                std::uint64_t total) {
    emit_enrichment_progress(app, id, "summarising", progress_percent(done, total));
  };
  auto reply = [&]() -> std::expected<summarize::SidecarResponse, std::string> {
    // The single run gets the same request from the start, so after a resident call that failed
    // midway the reported progress can drop back.
    if (auto resident = resident_summary(*state, note_id, *sidecar, request, progress))
      return std::move(*resident);
    return summarize::run_sidecar_once(*sidecar, request, progress);
  }();
  if (!reply) {
    base::log::warn(kTarget, "summarisation failed: {}; note left un-summarised", reply.error());
    return std::nullopt;
  }
  if (reply->degraded) {
    base::log::warn(
        kTarget,
        "summarisation degraded for note {}: model output unparseable; transcript preserved, no summary "
        "written (KVT-986)",
        note_id);
    // The mark is stored before the reply is looked at any further, and if that fails the step
    // ends with the vault's error.
    if (auto marked = vault::set_summary_degraded(vault, note_id, true); !marked)
      return std::unexpected(std::move(marked.error()));
  }
  // An empty summary is treated like a missing one; rendering it would give a body of headings and
  // placeholder lines.
  if (!reply->summary || reply->summary->is_empty()) return std::nullopt;
  const auto& summary = *reply->summary;
  base::log::info(kTarget, "summarised note: title={}, {} action items, {} decisions, {} topics",
                  summary.title, summary.action_items.size(), summary.decisions.size(),
                  summary.topics.size());
  return render_summary_markdown(summary);
}

}  // namespace kelvanto::app::pipeline
