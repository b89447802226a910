/*
 * Drives the progress and status reports of a pass with a fake clock and reads back both the
 * per-note entry in the app state and the JSON events sent to the shell. A "running" status opens
 * the entry, progress reports update it or create it when it is missing, and "done" removes it.
 * The overall percentage in the entry must never fall, while the phase start time moves when the
 * work enters another group of steps. The callback wrappers are checked separately for which
 * repeats they pass on.
 */
#include "kelvanto/app/pipeline/enrichment_progress.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kelvanto/app/app_state.hpp"
#include "kelvanto/shell/fake_shell.hpp"

namespace kelvanto::app::pipeline {
namespace {

constexpr std::uint64_t kStart = 1'800'000'000'000;

class EnrichmentProgressTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(app.manage(state)); }

  void progress(std::string_view step, std::int32_t pct) {
    emit_enrichment_progress(app, "n1", step, pct, clock);
  }
  void at(std::uint64_t ms) { clock.set(base::UtcInstant::from_unix_millis(static_cast<std::int64_t>(ms))); }
  // Returns a copy made under the lock. at() throws when the note has no entry, so has_entry() is
  // the one to use for absence.
  EnrichmentState entry() {
    std::lock_guard lock(state->enrichment_states.mutex);
    return state->enrichment_states.value.at("n1");
  }
  bool has_entry() {
    std::lock_guard lock(state->enrichment_states.mutex);
    return state->enrichment_states.value.contains("n1");
  }
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& e : fake->emitted()) out.push_back(e.name + " " + e.payload_json);
    return out;
  }

  std::shared_ptr<shell::FakeShell> fake = std::make_shared<shell::FakeShell>();
  shell::AppHandle app{fake};
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  base::FakeClock clock{base::UtcInstant::from_unix_millis(static_cast<std::int64_t>(kStart))};
};

TEST_F(EnrichmentProgressTest, APassFromStartToEnd) {
  emit_enrichment_status(app, "n1", "running", clock);
  // A fresh entry starts in "preparing" with both start times at the clock's now, an unknown step
  // percentage of -1 and nothing done overall.
  EXPECT_EQ(entry(), (EnrichmentState{"preparing", kStart, kStart, -1, 0}));
  // Each row: time, step, percentage, then the entry's phase start, pct and run_pct after it.
  struct Row {
    std::uint64_t at;
    const char* step;
    std::int32_t pct;
    std::uint64_t step_started;
    std::int32_t run_pct;
  };
  // The rows build on each other: each report meets the entry the previous one left, so their
  // order can't be changed freely. The phase start moves on a change of group, as from "analysing"
  // to "preparing" at +70, and stays through "identifying", "deduping" and "voice_id".
  const Row rows[] = {
      {kStart + 10, "loading_models", -1, kStart, 2},      // same group as preparing
      {kStart + 20, "analysing", -1, kStart + 20, 4},      // load → speakers
      {kStart + 30, "identifying", 50, kStart + 20, 37},   // 4 + 66 × 50 / 100
      {kStart + 40, "identifying", 150, kStart + 20, 70},  // clamped for the floor only
      {kStart + 50, "deduping", -1, kStart + 20, 74},      {kStart + 60, "voice_id", -1, kStart + 20, 76},
      {kStart + 70, "preparing", -1, kStart + 70, 76},  // never decreases
      {kStart + 80, "mystery", 10, kStart + 80, 76},    // unknown: speakers group, no floor
      {kStart + 90, "summarising", 50, kStart + 90, 89},   {kStart + 95, "summarising", -5, kStart + 90, 89},
      {kStart + 99, "summarising", 100, kStart + 90, 100},
  };
  for (const auto& row : rows) {
    at(row.at);
    progress(row.step, row.pct);
    const auto e = entry();
    EXPECT_EQ(e.phase, row.step);
    // The entry keeps the percentage as reported, even 150 or -5; limits apply only where the
    // overall value is computed.
    EXPECT_EQ(e.pct, row.pct) << row.step;
    EXPECT_EQ(e.step_started_at_ms, row.step_started) << row.step << " at " << row.at;
    EXPECT_EQ(e.run_pct, row.run_pct) << row.step << " at " << row.at;
    EXPECT_EQ(e.run_started_at_ms, kStart);
  }
  // A second "running" keeps the entry as it is.
  emit_enrichment_status(app, "n1", "running", clock);
  // A newly made entry would be back at 0, so 100 shows that the old one was kept.
  EXPECT_EQ(entry().run_pct, 100);
  emit_enrichment_status(app, "n1", "done", clock);
  EXPECT_FALSE(has_entry());

  const auto all = events();
  EXPECT_EQ(all.front(), R"(enrichment:status {"note_id":"n1","state":"running"})");
  // Index 2 is the second progress report, after "running" and "loading_models". The JSON library
  // writes object keys in alphabetical order, which makes an exact text comparison possible.
  EXPECT_EQ(all[2],
            "enrichment:progress "
            R"({"note_id":"n1","pct":-1,"phase":"analysing","run_pct":4,"run_started_at_ms":1800000000000,)"
            R"("step_started_at_ms":1800000000020})");
  EXPECT_EQ(all.back(), R"(enrichment:status {"note_id":"n1","state":"done"})");
}

TEST_F(EnrichmentProgressTest, ReportsWithoutAnEntry) {
  emit_enrichment_status(app, "n1", "failed", clock);
  EXPECT_EQ(events(), (std::vector<std::string>{R"(enrichment:status {"note_id":"n1","state":"failed"})"}));
  at(kStart + 5);
  progress("voice_id", -1);
  // With no entry to build on, the report creates one: both times are its own moment and the
  // overall value starts straight at this step's 76.
  EXPECT_EQ(entry(), (EnrichmentState{"voice_id", kStart + 5, kStart + 5, -1, 76}));
  at(0);
  // A clock before the epoch must give 0; a plain conversion of -5 to the unsigned field would
  // wrap to a huge time. A second note id is used so that a new entry takes this time.
  clock.set(base::UtcInstant::from_unix_millis(-5));
  emit_enrichment_progress(app, "n2", "preparing", -1, clock);
  std::lock_guard lock(state->enrichment_states.mutex);
  EXPECT_EQ(state->enrichment_states.value.at("n2").run_started_at_ms, 0U);
}

TEST_F(EnrichmentProgressTest, CallbacksReportEachChangeOnce) {
  const auto percent = enrichment_percent_callback(app, "n1", clock);
  const auto step = enrichment_step_callback(app, "n1", clock);
  percent(0, 0);  // already -1: nothing
  // 3 of 7 is 42.86 percent, cut down to 42. The repeat below gives the same number and is
  // dropped.
  percent(3, 7);
  percent(3, 7);
  percent(7, 7);
  // A total of zero means the percentage is unknown, reported as -1. It is a change from 100, so
  // it goes out once.
  percent(0, 0);
  percent(0, 0);
  // Unlike the percentage callback, this one passes on repeats, hence two "consolidating" entries
  // in the expected list.
  step("consolidating");
  step("consolidating");
  std::vector<std::string> reported;
  for (const auto& e : fake->emitted()) {
    const auto payload = nlohmann::json::parse(e.payload_json);
    reported.push_back(payload["phase"].get<std::string>() + " " + std::to_string(payload["pct"].get<int>()));
  }
  EXPECT_EQ(reported, (std::vector<std::string>{"identifying 42", "identifying 100", "identifying -1",
                                                "consolidating -1", "consolidating -1"}));
}

}  // namespace
}  // namespace kelvanto::app::pipeline
