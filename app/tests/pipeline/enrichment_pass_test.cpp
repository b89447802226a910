// The enrichment pass on a real vault and gallery: the scripted or the tiny real diarizer, the
// deterministic test embedder, and the summary step giving nothing.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <numbers>

#include "kelvanto/app/app_state.hpp"
#include "kelvanto/app/pipeline/enrichment.hpp"
#include "kelvanto/app/task_runtime.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/base/temp_dir.hpp"
#include "kelvanto/shell/fake_shell.hpp"
#include "kelvanto/vault/scan.hpp"
#include "kelvanto/voiceid/speakers_sidecar.hpp"
#include "kelvanto_test_paths.hpp"

namespace kelvanto::app::pipeline {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
// Several log expectations below spell this id out again in their literals, so it can't be changed
// here alone.
constexpr const char* kPassNoteId = "01HF7YAT000000000000000001";
constexpr std::string_view kCommandsTarget = "kelvanto_lib::commands";
const fs::path kTinyModels = KELVANTO_TINY_MODELS_DIR;
// The speakers of the recording's four tones, as a diarizer would find them.
const diarize::DiarizationResult kToneTurns{
    {0, 9500, 0}, {10000, 19500, 1}, {20000, 29500, 0}, {30000, 39500, 1}};

// The parent folders are created first because an ofstream doesn't make them. Binary mode keeps
// the bytes as given, which the byte-for-byte comparisons before and after a pass rely on.
void write_text_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}
// A file that can't be opened reads as an empty string rather than failing the test here.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// 16-bit PCM at 16 kHz, `lanes` interleaved.
std::string wav(const std::vector<std::vector<float>>& lanes) {
  // Writes the lowest `n` bytes of `v`, least significant first, as RIFF wants them: le(16000, 4)
  // gives 80 3E 00 00.
  auto le = [](std::uint32_t v, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
  };
  const auto channels = static_cast<std::uint32_t>(lanes.size());
  // The first lane sets the length. There must be at least one lane, and the others must be at
  // least as long, since they are indexed up to the same frame.
  const auto frames = lanes.front().size();
  const auto data = static_cast<std::uint32_t>(frames * channels * 2);
  // The RIFF size counts what follows its own field: 4 bytes of "WAVE", 24 of the format chunk and
  // 8 of the data header make the 36. The byte rate is 16000 frames of 2 bytes per channel, hence
  // 32000 * channels.
  std::string out = "RIFF" + le(36 + data, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(channels, 2) +
                    le(16000, 4) + le(32000 * channels, 4) + le(2 * channels, 2) + le(16, 2) + "data" +
                    le(data, 4);
  // Frames are the outer loop so that the lanes come out interleaved. A sample of 0.5 becomes
  // 16383 after truncation. The step through int16_t matters for negative samples, because
  // converting a negative float straight to an unsigned type is undefined.
  for (std::size_t i = 0; i < frames; ++i)
    for (const auto& lane : lanes)
      out += le(static_cast<std::uint16_t>(static_cast<std::int16_t>(lane[i] * 32767.0F)), 2);
  return out;
}

// Amplitude-0.5 tones, ten seconds each: the two voices the tiny models tell apart.
std::vector<float> tones(std::initializer_list<double> frequencies) {
  // At 16 kHz, 160000 samples are ten seconds. The index restarts with each frequency, so every
  // tone begins at phase zero; 220 and 1760 Hz both complete whole cycles in that time, so they
  // join without a jump.
  std::vector<float> out;
  for (const double f : frequencies)
    for (int i = 0; i < 160000; ++i)
      out.push_back(static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * f * i / 16000.0)));
  return out;
}

// Turns it was given, after an optional hook that runs while the pass waits on it.
class ScriptedDiarizer final : public diarize::Diarizer {
 public:
  ScriptedDiarizer(diarize::DiarizationResult turns, std::function<void()> hook)
      : turns_(std::move(turns)), hook_(std::move(hook)) {}
  // The samples are ignored. The hook runs before the result is handed back, so whatever it
  // changes on disk happens while the pass is still under way; an empty hook is skipped.
  std::expected<diarize::DiarizationResult, diarize::DiarizeError> diarize(
      std::span<const float>, diarize::DiarizeProgress progress) override {
    if (hook_) hook_();
    progress(100, 100);
    return turns_;
  }

 private:
  diarize::DiarizationResult turns_;
  std::function<void()> hook_;
};

// Builds a vault with one indexed note, its 40-second recording and a transcript, plus the app
// state a pass needs. Tests first adjust the settings and choose a diarizer, then build a job and
// run it, and last compare the events, the log and the files on disk.
class EnrichmentPassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The variable is process-wide and must be set before a pass loads an embedder. TearDown
    // removes it, so later tests in the same process don't inherit it.
    setenv("KELVANTO_TEST_SPEAKER_EMBEDDER", "1", 1);
    // The audio and transcript links are relative to the note's own folder, "meetings", so they
    // lead to the files under folder(). The 40 seconds match the four ten-second tones written
    // next.
    write_text_file(root() / "meetings/m.md",
                    "---\nid: " + std::string(kPassNoteId) +
                        "\ntitle: Weekly\nstarted_at: 2026-03-10T14:00:00Z\nduration_seconds: 40\n"
                        "audio: ./m/audio.wav\ntranscript: ./m/transcript.json\n---\n\n## My notes\n\n");
    write_text_file(folder() / "audio.wav", wav({tones({220, 1760, 220, 1760})}));
    write_transcript({});
    // The vault is opened and scanned only after the note and its files exist, because the jobs
    // name the note by id alone and the index has to know it.
    auto opened = vault::Vault::open(root(), std::nullopt);
    ASSERT_TRUE(opened) << opened.error().message();
    vault = std::move(*opened);
    ASSERT_TRUE(vault::scan_and_index(*vault));

    state->settings_store =
        std::make_shared<settings::SettingsStore>(dir.path() / "settings.json", settings::Settings{});
    state->current_vault.replace(vault);
    // This folder is named but not created here. Until one of the use_..._diarizer or model
    // helpers fills it, a pass finds no diarization models, which is what the label fallback test
    // needs.
    state->diarize_models_dir = std::make_shared<const fs::path>(models());
    state->summarize_models_dir = std::make_shared<const fs::path>(dir.path() / "summarize-models");
    // The gallery's folder lies beside the vault, not inside it.
    auto gallery = voiceid::Gallery::open(dir.path() / "data");
    ASSERT_TRUE(gallery) << gallery.error().message();
    state->gallery_writer->value.emplace(std::move(*gallery));
    // The app shares ownership of the state, so helpers can still swap the settings store or the
    // diarizer after this call.
    ASSERT_TRUE(app.manage(state));
  }
  // Tests that never set up a diarizer leave the pointer null, hence the check. The release comes
  // before the fixture's members are destroyed.
  void TearDown() override {
    if (state->diarizer) state->diarizer->release();
    unsetenv("KELVANTO_TEST_SPEAKER_EMBEDDER");
  }

  fs::path root() const { return dir.path() / "vault"; }
  fs::path folder() const { return root() / "meetings/m"; }
  fs::path models() const { return dir.path() / "diarize-models"; }
  fs::path note_file() const { return root() / "meetings/m.md"; }

  // Four ten-second segments, optionally labelled.
  void write_transcript(std::vector<std::optional<std::string>> labels, bool edited = false) {
    vault::TranscriptDocument document;
    document.model = "tiny";
    document.duration_ms = 40000;
    // Segment i runs from i * 10000 to i * 10000 + 9000 ms, so each holds nine seconds and falls
    // inside one turn of kToneTurns: segment 1 is 10000 to 19000, within speaker 1's 10000 to
    // 19500.
    for (std::uint64_t i = 0; i < 4; ++i) {
      // A label list shorter than four leaves the remaining segments without a speaker.
      document.segments.push_back({std::nullopt, i * 10000, i * 10000 + 9000, "part " + std::to_string(i),
                                   i < labels.size() ? labels[i] : std::nullopt, std::nullopt, std::nullopt});
    }
    // The stamp is taken before the edit below, so an edited document carries the mark of the
    // machine's text and not of the user's.
    document.stamp_machine_output();
    if (edited) {
      document.segments[0].text = "typed by the user";
      // The same instant as the note's started_at.
      document.edited_at = base::UtcInstant::from_unix_millis(1'773'151'200'000);
    }
    write_text_file(folder() / "transcript.json", document.to_json().value());
  }
  void use_tiny_models() {
    fs::create_directories(models());
    // The tiny models are copied under the file names a pass looks for, so the pass takes them as
    // the downloaded ones.
    fs::copy_file(kTinyModels / "segmentation.onnx", models() / "pyannote-segmentation-3-0.onnx");
    fs::copy_file(kTinyModels / "embedding.onnx", models() / "wespeaker_en_voxceleb_resnet34.onnx");
    auto diarizer = diarize::ResidentDiarizer::spawn();
    ASSERT_TRUE(diarizer) << diarizer.error();
    state->diarizer = std::move(*diarizer);
  }
  void use_scripted_diarizer(diarize::DiarizationResult turns, std::function<void()> hook = {}) {
    // The files only have to exist for the models to count as downloaded. Their content is never
    // parsed, because the factory below ignores the paths it gets.
    write_text_file(models() / "pyannote-segmentation-3-0.onnx", "x");
    write_text_file(models() / "wespeaker_en_voxceleb_resnet34.onnx", "x");
    // The factory can run after this function has returned, so it holds copies of the turns and
    // the hook. Anything the hook itself captured by reference must outlive the pass.
    auto diarizer = diarize::ResidentDiarizer::spawn(
        std::nullopt, [turns, hook](const diarize::DiarizeModelPaths&, const diarize::DiarizeConfig&) {
          return std::expected<std::unique_ptr<diarize::Diarizer>, diarize::DiarizeError>(
              std::make_unique<ScriptedDiarizer>(turns, hook));
        });
    ASSERT_TRUE(diarizer) << diarizer.error();
    state->diarizer = std::move(*diarizer);
  }
  // Changes a copy of the settings and installs a new store holding it. Call it before job(),
  // which reads the settings at that moment.
  void set(std::function<void(settings::Settings&)> change) {
    auto s = state->settings_store->snapshot();
    change(s);
    state->settings_store = std::make_shared<settings::SettingsStore>(dir.path() / "settings.json", s);
  }
  // The settings are frozen into the job here, so a later set() doesn't reach a job already built.
  // The inner list is positional and must follow the field order of the job's settings.
  EnrichmentJob job(bool force = false) {
    const auto s = state->settings_store->snapshot();
    return EnrichmentJob{vault,
                         kPassNoteId,
                         force,
                         {s.diarization_enabled, s.summarization_enabled, s.diarize_cluster_threshold,
                          s.overlap_near, s.auto_attribution_enabled, s.auto_attribution_tau_abs,
                          s.auto_attribution_tau_margin, s.calendar_priors_enabled},
                         models(),
                         dir.path() / "summarize-models"};
  }
  // "name" or "name phase" of every event since the last call.
  std::vector<std::string> take_events() {
    std::vector<std::string> out;
    // The shell returns its whole history, so seen_ marks where the last call stopped.
    const auto all = fake->emitted();
    for (std::size_t i = seen_; i < all.size(); ++i) {
      const auto payload = json::parse(all[i].payload_json);
      std::string line = all[i].name;
      if (payload.contains("phase")) line += " " + payload["phase"].get<std::string>();
      if (payload.contains("state")) line += " " + payload["state"].get<std::string>();
      // Equal neighbours are folded into one line, so a phase that reports many percentages shows
      // up once. The same line after a different one is kept, and folding doesn't reach back into
      // an earlier call.
      if (out.empty() || out.back() != line) out.push_back(line);
    }
    seen_ = all.size();
    return out;
  }
  json transcript() const { return json::parse(read(folder() / "transcript.json")); }
  // A segment without a speaker appears as "-", which keeps the positions aligned with the
  // segments.
  std::vector<std::string> labels_in_transcript() const {
    std::vector<std::string> out;
    const json document = transcript();
    for (const auto& s : document["segments"]) out.push_back(s.value("speaker", "-"));
    return out;
  }
  // A sidecar that can't be read and one that isn't there both give an empty list, so tests check
  // the size before they index it.
  std::vector<voiceid::Participant> participants() const {
    auto stored = voiceid::read_speakers_sidecar(folder() / "speakers.json");
    return stored && *stored ? (*stored)->participants : std::vector<voiceid::Participant>{};
  }

  // Declared first and so destroyed last, after the vault and the state that work on files below
  // it.
  base::TempDir dir;
  std::shared_ptr<shell::FakeShell> fake = std::make_shared<shell::FakeShell>();
  shell::AppHandle app{fake};
  std::shared_ptr<vault::Vault> vault;
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::size_t seen_ = 0;
};

TEST_F(EnrichmentPassTest, BothSwitchesOffOnlyPreparesAndStoresTheCache) {
  set([](settings::Settings& s) {
    s.diarization_enabled = false;
    s.summarization_enabled = false;
  });
  // The raw text is kept, so even a rewrite with the same content but different formatting would
  // be noticed.
  const auto before = read(folder() / "transcript.json");
  base::log::Capture log;
  run_enrichment_job(app, job());
  EXPECT_EQ(take_events(),
            (std::vector<std::string>{"enrichment:status running", "enrichment:progress preparing",
                                      "enrichment:status done"}));
  EXPECT_EQ(read(folder() / "transcript.json"), before);
  // The cache is written even though no step produced a result; its speakers stay unset because
  // diarization was off.
  const auto cache = read_enrichment_cache(folder() / "enrichment-cache.json");
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->key.size(), 64U);
  EXPECT_FALSE(cache->speakers);
  // The time taken lies between these two pieces of the line and differs from run to run, so they
  // are matched separately.
  EXPECT_TRUE(log.contains(base::log::Level::info, kCommandsTarget,
                           "enrichment[01HF7YAT000000000000000001]: total background pass took "));
  EXPECT_TRUE(log.contains(base::log::Level::info, kCommandsTarget, "(ok)"));
}

// Without the diarization models the transcript's own labels make placeholder participants.
TEST_F(EnrichmentPassTest, LabelFallbackNamesParticipantsInOrderOfAppearance) {
  set([](settings::Settings& s) { s.summarization_enabled = false; });
  // The fourth segment has no label and counts for nobody. "You" holds segments 0 and 2, which is
  // 2 × 9000 = 18000 ms of speech, and "Speaker 2" becomes cluster 1 as the second to appear.
  write_transcript({"You", "Speaker 2", "You"});
  base::log::Capture log;
  run_enrichment_job(app, job());
  EXPECT_TRUE(log.contains(base::log::Level::info, kCommandsTarget,
                           "diarization on but models not downloaded; transcript without speaker labels"));
  EXPECT_EQ(take_events(),
            (std::vector<std::string>{"enrichment:status running", "enrichment:progress preparing",
                                      "enrichment:speakers", "enrichment:status done"}));
  const auto found = participants();
  ASSERT_EQ(found.size(), 2U);
  EXPECT_EQ(found[0].label, "Participant 1");
  EXPECT_EQ(found[0].total_speech_ms, 18000U);
  EXPECT_EQ(found[1].label, "Participant 2");
  EXPECT_EQ(found[1].cluster, 1U);
  EXPECT_NE(read(note_file()).find("Participant 2"), std::string::npos) << read(note_file());
}

TEST_F(EnrichmentPassTest, TwoTonesGiveTwoSpeakersThroughTheTinyModels) {
  set([](settings::Settings& s) { s.summarization_enabled = false; });
  use_tiny_models();
  base::log::Capture log;
  run_enrichment_job(app, job());
  const auto events = take_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "enrichment:status done");
  const std::vector<std::string> order{"enrichment:status running",     "enrichment:progress loading_models",
                                       "enrichment:progress analysing", "enrichment:progress consolidating",
                                       "enrichment:progress voice_id",  "enrichment:speakers"};
  // Each search starts at the previous match, so the phases must come in this order while other
  // events may lie between them. Once one is missing, the iterator stays at the end and the later
  // ones fail too.
  auto at = events.begin();
  for (const auto& expected : order) {
    at = std::find(at, events.end(), expected);
    EXPECT_NE(at, events.end()) << expected;
  }
  // The pattern follows the tones: 220 Hz in segments 0 and 2, 1760 Hz in segments 1 and 3. The
  // transcript says "Speaker N" while the side file says "Participant N" for the same clusters.
  EXPECT_EQ(labels_in_transcript(),
            (std::vector<std::string>{"Speaker 1", "Speaker 2", "Speaker 1", "Speaker 2"}));
  EXPECT_TRUE(
      log.contains(base::log::Level::info, kCommandsTarget, "diarization tagged 4/4 segments with speakers"));
  const auto found = participants();
  ASSERT_EQ(found.size(), 2U);
  EXPECT_EQ(found[0].label, "Participant 1");
  EXPECT_EQ(found[1].label, "Participant 2");
  EXPECT_NE(read(note_file()).find("Speaker 2"), std::string::npos);
  // Each cluster's fingerprint lives in the gallery, not in the side file.
  auto slots = voiceid::Gallery::note_centroids(state->gallery_writer->value->connection(), kPassNoteId);
  ASSERT_TRUE(slots);
  EXPECT_EQ(slots->size(), 2U);
  // participants() has already read two entries from this file, so the missing word can't come
  // from a missing file.
  EXPECT_EQ(read(folder() / "speakers.json").find("centroid"), std::string::npos);
}

// A repeat pass takes the cache and keeps the user's names; a forced one recomputes.
TEST_F(EnrichmentPassTest, CacheHitKeepsUserNamesAndAForcedPassRecomputes) {
  set([](settings::Settings& s) { s.summarization_enabled = false; });
  use_scripted_diarizer(kToneTurns);
  run_enrichment_job(app, job());
  ASSERT_EQ(take_events().back(), "enrichment:status done");
  const auto cache_text = read(folder() / "enrichment-cache.json");
  // Plays the user naming a voice between two passes by rewriting the side file. The transcript
  // and the settings stay as they are, and the cache must still be taken although the names
  // changed.
  auto named = participants();
  ASSERT_EQ(named.size(), 2U);
  named[0].label = "Ana";
  named[0].user_named = true;
  named[0].matched = true;
  named[0].attribution = "manual";
  ASSERT_TRUE(voiceid::write_speakers_sidecar(named, folder() / "speakers.json"));

  // Capturing starts after the first pass, so the count at the end covers the repeat and the
  // forced pass alone.
  base::log::Capture log;
  run_enrichment_job(app, job());
  // The list has no "enrichment:speakers" event, which is how the test tells reused results from
  // computed ones.
  EXPECT_EQ(take_events(),
            (std::vector<std::string>{"enrichment:status running", "enrichment:progress preparing",
                                      "enrichment:status done"}));
  EXPECT_TRUE(
      log.contains(base::log::Level::info, kCommandsTarget,
                   "enrichment[01HF7YAT000000000000000001]: cache hit — reused diarize/voice-ID/summary"));
  EXPECT_EQ(read(folder() / "enrichment-cache.json"), cache_text);
  EXPECT_EQ(participants()[0].label, "Ana");
  // Segments 0 and 2 belong to cluster 0, now "Ana". Segment 1 belongs to the cluster the user
  // didn't name and must not receive a speaker_name.
  EXPECT_EQ(transcript()["segments"][0]["speaker_name"], "Ana");
  EXPECT_EQ(transcript()["segments"][2]["speaker_name"], "Ana");
  EXPECT_FALSE(transcript()["segments"][1].contains("speaker_name"));
  EXPECT_NE(read(note_file()).find("Ana"), std::string::npos);

  run_enrichment_job(app, job(/*force=*/true));
  const auto forced = take_events();
  EXPECT_NE(std::find(forced.begin(), forced.end(), "enrichment:speakers"), forced.end());
  // Clustering again must not cost the user the name given earlier.
  EXPECT_EQ(participants()[0].label, "Ana");
  // Only the second of the three passes may take the cache; a count of two would mean the force
  // flag was ignored.
  EXPECT_EQ(log.count(base::log::Level::info, kCommandsTarget, "cache hit"), 1U);
}

// An edited transcript keeps its edit marks through the pass.
TEST_F(EnrichmentPassTest, AnEditedTranscriptStaysEdited) {
  set([](settings::Settings& s) { s.summarization_enabled = false; });
  write_transcript({}, /*edited=*/true);
  // Read after the edit, so it holds the edit time and the stamp that have to survive the
  // labelling.
  const auto before = transcript();
  use_scripted_diarizer(kToneTurns);
  run_enrichment_job(app, job());
  ASSERT_EQ(take_events().back(), "enrichment:status done");
  const auto after = transcript();
  EXPECT_EQ(after["edited_at"], before["edited_at"]);
  // The pass writes speaker labels into the transcript but must not stamp it anew, or the user's
  // text would pass for the machine's.
  EXPECT_EQ(after["machine_hash"], before["machine_hash"]);
  EXPECT_EQ(after["segments"][0]["text"], "typed by the user");
  // Segment 3 runs from 30000 to 39000 ms, inside a turn of speaker 1, and labels count from one.
  EXPECT_EQ(after["segments"][3]["speaker"], "Speaker 2");
}

// A transcript the user saves while the pass runs wins; the speakers are still written.
TEST_F(EnrichmentPassTest, ATranscriptSavedDuringThePassIsNotOverwritten) {
  set([](settings::Settings& s) { s.summarization_enabled = false; });
  // The hook writes to this string by reference, so it is declared outside the hook and lives
  // until the pass has finished.
  std::string users_version;
  use_scripted_diarizer(kToneTurns, [&] {
    // This runs inside diarize(), while the pass waits for its turns. The exact text is kept so
    // that the check below can compare bytes and catch a rewrite of any kind.
    auto document = json::parse(read(folder() / "transcript.json"));
    document["segments"][1]["text"] = "fixed while the pass ran";
    users_version = document.dump(2);
    write_text_file(folder() / "transcript.json", users_version);
  });
  base::log::Capture log;
  run_enrichment_job(app, job());
  EXPECT_EQ(take_events().back(), "enrichment:status done");
  EXPECT_EQ(read(folder() / "transcript.json"), users_version);
  EXPECT_TRUE(
      log.contains(base::log::Level::warn, kCommandsTarget,
                   "enrichment[01HF7YAT000000000000000001]: transcript changed during the pass; keeping the "
                   "user's version"));
  EXPECT_EQ(participants().size(), 2U);
  // Without a cache, a later pass can't reuse results computed for the transcript the user has
  // since replaced.
  EXPECT_FALSE(fs::exists(folder() / "enrichment-cache.json"));
}

// A step that throws ends the pass "failed"; the note and transcript stay as they were.
TEST_F(EnrichmentPassTest, AnExceptionEndsThePassFailedAndKeepsTheNote) {
  set([](settings::Settings& s) { s.summarization_enabled = false; });
  use_scripted_diarizer(kToneTurns);
  // The loader throws instead of returning an error value, so this covers the pass's handling of
  // exceptions and not its ordinary error path.
  state->resident_extractor->loader =
      [](const fs::path&) -> voiceid::Result<std::shared_ptr<const voiceid::SpeakerEmbedder>> {
    throw std::bad_alloc();
  };
  const auto note_before = read(note_file());
  const auto transcript_before = read(folder() / "transcript.json");
  base::log::Capture log;
  // The exception must not leave this call; it shows only in the status event and the log.
  run_enrichment_job(app, job());
  EXPECT_EQ(take_events().back(), "enrichment:status failed");
  EXPECT_TRUE(log.contains(base::log::Level::error, kCommandsTarget,
                           "enrichment[01HF7YAT000000000000000001]: pass stopped by an error"));
  EXPECT_TRUE(log.contains(base::log::Level::info, kCommandsTarget, "(failed/skipped)"));
  EXPECT_EQ(read(note_file()), note_before);
  EXPECT_EQ(read(folder() / "transcript.json"), transcript_before);
}

// With the summary step on but giving nothing, the pass still ends right.
TEST_F(EnrichmentPassTest, ASummaryStepGivingNothingLeavesThePassDone) {
  set([](settings::Settings& s) { s.diarization_enabled = false; });
  // Summarization is left at its default, which is on, as the "summarising" phase below shows. The
  // summary models folder was never created.
  run_enrichment_job(app, job());
  EXPECT_EQ(take_events(),
            (std::vector<std::string>{"enrichment:status running", "enrichment:progress preparing",
                                      "enrichment:progress summarising", "enrichment:status done"}));
  EXPECT_TRUE(fs::exists(folder() / "enrichment-cache.json"));
}

// Two passes asked for one note run one after the other.
TEST_F(EnrichmentPassTest, TwoPassesOverOneNoteTakeTurns) {
  set([](settings::Settings& s) { s.summarization_enabled = false; });
  // The delay holds the first pass long enough that the second would overlap it if nothing kept
  // them apart.
  use_scripted_diarizer(kToneTurns, [] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); });
  // With four workers there is room for both passes at once, so their taking turns can't come from
  // a lack of threads.
  auto runtime = std::make_shared<TaskRuntime>(4);
  ASSERT_TRUE(app.manage(runtime));
  // Both are forced, so the second can't finish early from the first one's cache.
  spawn_enrichment(app, vault, kPassNoteId, true);
  spawn_enrichment(app, vault, kPassNoteId, true);
  std::vector<std::string> statuses;
  // Polls for at most 500 × 20 ms, ten seconds, and stops once four statuses are in. The list is
  // rebuilt from the full history on each round.
  for (int i = 0; i < 500 && statuses.size() < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    statuses.clear();
    for (const auto& event : fake->emitted())
      if (event.name == "enrichment:status")
        statuses.push_back(json::parse(event.payload_json)["state"].get<std::string>());
  }
  runtime->shutdown();
  // Overlapping passes would show "running" twice in a row.
  EXPECT_EQ(statuses, (std::vector<std::string>{"running", "done", "running", "done"}));
}

}  // namespace
}  // namespace kelvanto::app::pipeline
