// The enrichment pass with fakes (a scripted diarizer, the deterministic test embedder) on a
// two-lane recording of 10, 30 and 60 minutes: decoding, lane analysis, labelling, identification,
// every write. Run one length per process (--benchmark_filter=.../60) for its peak RSS.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cmath>
#include <fstream>
#include <numbers>

#include "kelvanto/app/app_state.hpp"
#include "kelvanto/app/pipeline/enrichment.hpp"
#include "kelvanto/base/temp_dir.hpp"
#include "kelvanto/shell/fake_shell.hpp"
#include "kelvanto/vault/scan.hpp"

namespace kelvanto::app {
namespace {

namespace fs = std::filesystem;
// Written into the note's front matter and passed in the job; the two must match for the pass to
// find the note.
constexpr const char* kNoteId = "01HF7YAT000000000000000001";

// Answers with the turns it was built with, whatever audio it is given, so the pass is measured
// without the cost of a model.
class ScriptedDiarizer final : public diarize::Diarizer {
 public:
  explicit ScriptedDiarizer(diarize::DiarizationResult turns) : turns_(std::move(turns)) {}
  std::expected<diarize::DiarizationResult, diarize::DiarizeError> diarize(
      std::span<const float>, diarize::DiarizeProgress progress) override {
    progress(100, 100);
    return turns_;
  }
  // Reads the lane once, a window at a time, as the real engine does, without holding it.
  std::expected<diarize::DiarizationResult, diarize::DiarizeError> diarize_source(
      const base::SampleSource& samples, diarize::DiarizeProgress progress) override {
    // Ten seconds at the recording's 16 kHz. The one buffer is reused, so memory use does not grow
    // with the length of the meeting.
    std::vector<float> window(160000);
    // The last read is cut to what remains: a lane of 400,000 samples is read as 160,000, 160,000
    // and 80,000.
    for (std::uint64_t at = 0; at < samples.size(); at += window.size())
      samples.read(at, std::span(window).first(std::min<std::uint64_t>(window.size(), samples.size() - at)));
    progress(100, 100);
    return turns_;
  }

 private:
  diarize::DiarizationResult turns_;
};

// A meeting of `minutes`: the owner on the microphone every other minute, three remote voices
// taking turns on the system lane; transcript segments of three seconds.
struct Meeting {
  // Declared first because root and folder are initialised from it, in declaration order; it is
  // also destroyed last.
  base::TempDir dir;
  fs::path root = dir.path() / "vault";
  fs::path folder = root / "meetings/m";
  std::uint64_t minutes;
  diarize::DiarizationResult turns;

  explicit Meeting(std::uint64_t length) : minutes(length) {
    fs::create_directories(folder);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the vault is scanned.
    std::ofstream(root / "meetings/m.md")
        << "---\nid: " << kNoteId
        << "\ntitle: Hour\nstarted_at: 2026-03-10T14:00:00Z\nduration_seconds: " << minutes * 60
        << "\naudio: ./m/audio.wav\ntranscript: ./m/transcript.json\n---\n\n## My notes\n\n";
    write_audio();
    vault::TranscriptDocument document;
    document.model = "tiny";
    document.duration_ms = minutes * 60000;
    // Twenty segments a minute, each 2.9 seconds long with a 100 ms gap, so ten minutes give 200.
    for (std::uint64_t ms = 0; ms < minutes * 60000; ms += 3000)
      document.segments.push_back(
          {std::nullopt, ms, ms + 2900, "words of the meeting", std::nullopt, std::nullopt, std::nullopt});
    document.stamp_machine_output();
    std::ofstream(folder / "transcript.json") << document.to_json().value();
    // Only odd minutes get a turn, one second short of the full minute. Minutes 1, 3 and 5 go to
    // speakers 1, 0 and 2, the same index that write_audio uses to pick the tone, so turns and
    // sound agree.
    for (std::uint64_t minute = 0; minute < minutes; ++minute)
      if (minute % 2 == 1)
        turns.push_back({minute * 60000, minute * 60000 + 59000, static_cast<std::uint32_t>(minute % 3)});
  }

  void write_audio() {
    std::ofstream out(folder / "audio.wav", std::ios::binary);
    // Writes the low n bytes of v, lowest first, whatever the byte order of the machine: 0x1234 in
    // two bytes goes out as 34 12.
    auto le = [&](std::uint32_t v, int n) {
      for (int i = 0; i < n; ++i) out.put(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    const std::uint64_t frames = minutes * 60 * 16000;
    // Four bytes a frame: two channels of 16 bits. An hour is 57.6 million frames or 230.4 MB; the
    // 32-bit size field would overflow at around 1,118 minutes.
    const auto data = static_cast<std::uint32_t>(frames * 4);
    out << "RIFF";
    // The RIFF size leaves out its own first eight bytes: 4 for WAVE, 24 for the format chunk and
    // 8 for the data chunk's header make 36.
    le(36 + data, 4);
    out << "WAVEfmt ";
    // In order: chunk size, PCM format, channels, sample rate, bytes per second (16000 * 4), bytes
    // per frame, bits per sample. The order and widths are fixed by the WAV format.
    for (const auto& [value, bytes] :
         {std::pair{16U, 4}, {1U, 2}, {2U, 2}, {16000U, 4}, {64000U, 4}, {4U, 2}, {16U, 2}})
      le(value, bytes);
    out << "data";
    le(data, 4);
    const double voices[] = {330.0, 660.0, 990.0};
    for (std::uint64_t i = 0; i < frames; ++i) {
      const std::uint64_t minute = i / (60 * 16000);
      const double t = static_cast<double>(i) / 16000.0;
      // Exactly one lane sounds in any minute: the microphone in even ones, the system lane in odd
      // ones. The silent lane is still written, as zeros.
      const double mic = minute % 2 == 0 ? 0.4 * std::sin(2 * std::numbers::pi * 220.0 * t) : 0.0;
      const double system =
          minute % 2 == 1 ? 0.4 * std::sin(2 * std::numbers::pi * voices[minute % 3] * t) : 0.0;
      // The value goes through the signed type first, because converting a negative double
      // straight to an unsigned type is undefined. A sample of -13106 becomes 0xCCCE and is
      // written as CE CC.
      le(static_cast<std::uint16_t>(static_cast<std::int16_t>(mic * 32767)), 2);
      le(static_cast<std::uint16_t>(static_cast<std::int16_t>(system * 32767)), 2);
    }
  }
};

void BM_EnrichmentPassTwoLanes(benchmark::State& state) {
  // Set before the app state and the pass exist, and removed at the end so that it does not
  // outlast this benchmark.
  setenv("KELVANTO_TEST_SPEAKER_EMBEDDER", "1", 1);
  Meeting meeting(static_cast<std::uint64_t>(state.range(0)));
  auto opened = vault::Vault::open(meeting.root, std::nullopt);
  if (!opened || !vault::scan_and_index(**opened)) std::abort();
  const auto shared_vault = std::move(*opened);
  const fs::path models = meeting.dir.path() / "models";
  fs::create_directories(models);
  // One-byte placeholders under the model file names. The factory below ignores the model paths it
  // receives, so their content is not read by the scripted diarizer.
  std::ofstream(models / "pyannote-segmentation-3-0.onnx") << "x";
  std::ofstream(models / "wespeaker_en_voxceleb_resnet34.onnx") << "x";

  auto fake = std::make_shared<shell::FakeShell>();
  shell::AppHandle app{fake};
  auto app_state = std::make_shared<AppState>();
  settings::Settings settings;
  settings.summarization_enabled = false;
  app_state->settings_store =
      std::make_shared<settings::SettingsStore>(meeting.dir.path() / "settings.json", settings);
  app_state->current_vault.replace(shared_vault);
  // The factory keeps its own copy of the turns and builds a new ScriptedDiarizer from it at each
  // call, so it does not depend on the lifetime of the meeting.
  auto diarizer = diarize::ResidentDiarizer::spawn(
      std::nullopt,
      [turns = meeting.turns](const diarize::DiarizeModelPaths&, const diarize::DiarizeConfig&) {
        return std::expected<std::unique_ptr<diarize::Diarizer>, diarize::DiarizeError>(
            std::make_unique<ScriptedDiarizer>(turns));
      });
  if (!diarizer) std::abort();
  app_state->diarizer = std::move(*diarizer);
  if (!app.manage(app_state)) std::abort();

  const pipeline::EnrichmentJob job{shared_vault, kNoteId,
                                    true,         {true, false, 0.55F, 0.6F, false, 0.75F, 0.02F, false},
                                    models,       meeting.dir.path() / "summarize"};
  // Only the pass is timed; the recording, the vault and the app state are made once above. Both
  // iterations use the same vault, so the second meets whatever the first wrote.
  for (auto _ : state) pipeline::run_enrichment_job(app, job);
  rusage usage{};
  // Linux gives ru_maxrss in KiB, hence the division. It is the highest value since the process
  // began and never falls, so a 10-minute run after a 60-minute one would report at least the
  // longer run's peak.
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  app_state->diarizer->release();
  unsetenv("KELVANTO_TEST_SPEAKER_EMBEDDER");
}
// Wall time is used because the library's default CPU time covers the main thread alone and would
// miss work done on other threads.
BENCHMARK(BM_EnrichmentPassTwoLanes)
    ->Arg(10)
    ->Arg(30)
    ->Arg(60)
    ->Unit(benchmark::kSecond)
    ->Iterations(2)
    ->UseRealTime();

}  // namespace
}  // namespace kelvanto::app
