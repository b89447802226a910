// `calendar_context_for_now` through the real program's bridge against the private
// evolution-data-server of calendar/tests/run-with-eds.sh, its calendar holding the fixture plus
// KELVANTO_EDS_EXTRA_EVENTS filler events (the README figure: 5,000). Each call builds the source,
// opens the registry and the calendar, and expands the events of the second under way.
// Run: KELVANTO_EDS_EXTRA_EVENTS=5000 calendar/tests/run-with-eds.sh build/app/app_bench
//        --benchmark_filter=BM_CalendarContextForNow

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

#include "../tests/program_harness.hpp"

namespace kelvanto::app {
namespace {

// Turns an unset variable into an empty string, since building a std::string from the null that
// getenv returns is undefined. Callers therefore can't tell unset from empty.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

void BM_CalendarContextForNow(benchmark::State& state) {
  const std::string calendar = env("KELVANTO_EDS_CALENDAR_ID");
  if (calendar.empty()) {
    state.SkipWithError("run under calendar/tests/run-with-eds.sh");
    return;
  }
  testing::TempDir dir;
  // The bus address and runtime directory are taken from this process, so the program talks to the
  // same session bus as the calendar server started by the script.
  testing::ProgramEnvironment environment{{{"XDG_DATA_HOME", (dir.path() / "data").string()},
                                           {"KELVANTO_VAULT", (dir.path() / "vault").string()},
                                           {"DBUS_SESSION_BUS_ADDRESS", env("DBUS_SESSION_BUS_ADDRESS")},
                                           {"XDG_RUNTIME_DIR", env("XDG_RUNTIME_DIR")},
                                           {"KELVANTO_LOG", "warn"}},
                                          std::nullopt};
  testing::Program program(environment);
  if (!program.wait_for_bridge()) {
    state.SkipWithError("the program did not start");
    return;
  }
  // The inner braces make a JSON array: an id of abc is sent as {"calendarIds":["abc"]}. Both
  // settings are made before the loop, so they stay out of the timings.
  program.invoke("set_calendar_selection", nlohmann::json{{"calendarIds", {calendar}}}.dump());
  program.invoke("set_calendar_enabled", R"({"enabled":true})");
  auto http = program.client();
  const httplib::Headers headers{{"Authorization", "Bearer " + program.token()}};
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const auto response = http.Post("/invoke/calendar_context_for_now", headers, "{}", "application/json");
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // A quick reply that found no meeting would flatter the figures, so it ends the run like a
    // failed request. The loop is left with break, not return, so that the program is still told
    // to quit below.
    if (!response || response->status != 200 ||
        response->body.find(R"("applied":true)") == std::string::npos) {
      state.SkipWithError("no meeting under way was found");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(elapsed).count());
  }
  program.invoke("quit_app");
  program.wait_for_exit();
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  // With 200 samples these are the sorted entries 100 and 198; min keeps the second index inside
  // the vector.
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

// The fixed count spares the library's trial runs, each of which would start the program again.
BENCHMARK(BM_CalendarContextForNow)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelvanto::app
