// Voice and participant commands through the real program's loopback bridge: the consolidation
// proposals over a 100-voice gallery (computed afresh, and from the cache), and naming the six
// participants of a one-hour recording (its audio decoded once per call for the clips).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>

#include "../tests/program_harness.hpp"
#include "kelvanto/voiceid/gallery.hpp"
#include "kelvanto/voiceid/speakers_sidecar.hpp"

namespace kelvanto::app {
namespace {

namespace fs = std::filesystem;

// Times voice consolidation and participant naming by sending commands to a program that is
// started afresh for each benchmark run. PeopleProgram writes the gallery, the note, its audio and
// its side files before it launches the program, and the benchmarks reach it through the global
// `people`, which is filled by the setup hook and emptied by the teardown hook. The reported times
// are the ones measured in timed_invoke, so the work that prepares the next call, a dismissal or a
// rewritten side file, is not counted.
constexpr const char* kNoteId = "01HF7YAT000000000000000001";
constexpr int kParticipants = 6;

// The generator is taken by reference, so each call continues the sequence and gives a different
// print. With the fixed seed used below, the gallery is the same in every run.
std::vector<float> random_print(std::mt19937& random) {
  std::normal_distribution<float> normal;
  std::vector<float> print(256);
  for (auto& value : print) value = normal(random);
  return print;
}

// The folder is declared before the program and so is destroyed after it: the files outlive the
// process that uses them.
struct PeopleProgram {
  testing::TempDir dir;
  std::unique_ptr<testing::Program> program;
  std::string side_file_text;

  fs::path folder() const { return dir.path() / "vault/meetings/2026/03/weekly"; }

  PeopleProgram() {
    const auto app_data = dir.path() / "data" / "ing.kelvanto.app";
    std::mt19937 random(7);
    {
      // The enclosing block closes this handle before the program is started on the same data
      // folder.
      auto gallery = voiceid::Gallery::open(app_data);
      if (!gallery) std::abort();
      for (int voice = 0; voice < 100; ++voice) {
        const auto base = random_print(random);
        auto id = gallery->add_speaker("Voice " + std::to_string(voice), false, base, std::nullopt, 4000,
                                       std::nullopt);
        // The speaker was added with its base print, so seven more make eight per voice and 800 in
        // all. Each is the base plus noise at 0.3 of its scale, which keeps the samples of one
        // voice close together while different voices stay unrelated.
        for (int sample = 1; sample < 8; ++sample) {
          auto print = random_print(random);
          for (std::size_t i = 0; i < print.size(); ++i) print[i] = base[i] + 0.3F * print[i];
          (void)gallery->add_embedding(*id, print, std::nullopt, 4000, std::nullopt);
        }
      }
      // Keys c0 to c5 stand for the same six clusters that the speakers file lists below.
      for (int cluster = 0; cluster < kParticipants; ++cluster)
        (void)gallery->upsert_note_centroid(kNoteId, "c" + std::to_string(cluster), random_print(random));
    }
    // The id in this text has to equal kNoteId, which the naming request sends.
    testing::write_file(
        dir.path() / "vault/meetings/2026/03/weekly.md",
        "---\nid: 01HF7YAT000000000000000001\ntitle: Weekly\nstarted_at: 2026-03-10T14:00:00Z\n"
        "audio: ./weekly/audio.flac\ntranscript: ./weekly/transcript.json\n---\n\nBody.\n");
    testing::write_file(
        folder() / "transcript.json",
        R"({"model":"small","source_path":"/a.flac","source_sample_rate_hz":16000,"source_channels":1,)"
        R"("duration_ms":3600000,"created_at":"2026-03-10T14:30:00Z","segments":[]})");
    // 3,600 seconds of sound match the 3,600,000 ms in the transcript. sox creates no folders, so
    // this comes after a file has been written to the same one.
    const std::string sox =
        "sox -n -r 16000 -c 1 -b 16 '" + (folder() / "audio.flac").string() + "' synth 3600 sine 220";
    if (std::system(sox.c_str()) != 0) std::abort();
    std::vector<voiceid::Participant> participants(kParticipants);
    for (int cluster = 0; cluster < kParticipants; ++cluster) {
      auto& p = participants[static_cast<std::size_t>(cluster)];
      p.cluster = static_cast<std::uint32_t>(cluster);
      p.label = "Speaker " + std::to_string(cluster + 1);
      // Each participant gets a ten-minute share of the hour and an 8 s clip at its start: cluster
      // 5 has 3,000,000 to 3,008,000 ms, still inside the recording.
      const auto start = static_cast<std::uint64_t>(cluster) * 600'000;
      p.samples_ms = {{start, start + 8000}};
      p.total_speech_ms = p.reliable_speech_ms = 600'000;
    }
    // Kept in memory so that the naming benchmark can put the unnamed participants back before
    // each round.
    side_file_text = *voiceid::serialize_speakers(participants);
    testing::write_file(folder() / "speakers.json", side_file_text);
    program = std::make_unique<testing::Program>(
        testing::ProgramEnvironment{{{"XDG_DATA_HOME", (dir.path() / "data").string()},
                                     {"KELVANTO_VAULT", (dir.path() / "vault").string()},
                                     {"HOME", (dir.path() / "home").string()},
                                     {"KELVANTO_LOG", "warn"}},
                                    std::nullopt});
    if (!program->wait_for_bridge()) std::abort();
  }
  // Waits for the process to end before the members, and with them the folder, are destroyed.
  ~PeopleProgram() {
    program->invoke("quit_app");
    program->wait_for_exit();
  }
};

// Made and quit around each benchmark rather than by a static's destructor at exit: by then the
// HTTP library's own statics, made during the first request, are gone and the quit request crashes.
std::unique_ptr<PeopleProgram> people;
void start_program(const benchmark::State&) {
  people = std::make_unique<PeopleProgram>();
}
void quit_program(const benchmark::State&) {
  people.reset();
}

// Returns seconds, the unit SetIterationTime expects. The clock stops before the reply is checked,
// and a reply without "ok" marks the whole run as failed.
double timed_invoke(const testing::Program& program, const std::string& command, const std::string& body,
                    benchmark::State& state) {
  const auto start = std::chrono::steady_clock::now();
  const auto reply = program.invoke(command, body);
  const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!reply.contains("ok")) {
    const std::string log = program.error_output();
    // Only the last 600 characters of the log are shown. The size test keeps the unsigned
    // subtraction from wrapping when the log is shorter, in which case it is shown whole.
    state.SkipWithError((reply.dump() + " " + log.substr(log.size() > 600 ? log.size() - 600 : 0)).c_str());
  }
  return elapsed;
}

void BM_FindVoiceConsolidations(benchmark::State& state) {
  auto& program = *people->program;
  const bool cached = state.range(0) == 1;
  // Each dismissal uses up two numbers, 1,000,000 with 1,000,001, then 1,000,002 with 1,000,003,
  // so no pair is dismissed twice. The untimed call that follows fills the cache, so the cached
  // case finds it ready from its first iteration.
  std::int64_t pair = 1'000'000;
  (void)program.invoke("find_voice_consolidations");
  for (auto _ : state) {
    // A dismissal of a pair of no voices is a gallery write: the next call computes afresh.
    if (!cached)
      program.invoke("dismiss_voice_consolidation",
                     nlohmann::json{{"speakerA", pair++}, {"speakerB", pair++}}.dump());
    state.SetIterationTime(timed_invoke(program, "find_voice_consolidations", "{}", state));
  }
  state.SetLabel(cached ? "cached" : "cold");
}
BENCHMARK(BM_FindVoiceConsolidations)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Setup(start_program)
    ->Teardown(quit_program);

void BM_NameParticipants(benchmark::State& state) {
  auto& run = *people;
  int round = 0;
  for (auto _ : state) {
    // Naming changes the participants, so each round starts again from the original file. Only
    // this file is put back, which is why the names carry the round number: "Person 0-3" in the
    // first round becomes "Person 1-3" in the next.
    testing::write_file(run.folder() / "speakers.json", run.side_file_text);
    nlohmann::json renames = nlohmann::json::array();
    for (int cluster = 0; cluster < kParticipants; ++cluster)
      renames.push_back({{"cluster", cluster},
                         {"name", "Person " + std::to_string(round) + "-" + std::to_string(cluster)}});
    ++round;
    state.SetIterationTime(timed_invoke(*run.program, "name_participants",
                                        nlohmann::json{{"id", kNoteId}, {"renames", renames}}.dump(), state));
  }
}
BENCHMARK(BM_NameParticipants)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Setup(start_program)
    ->Teardown(quit_program);

}  // namespace
}  // namespace kelvanto::app
