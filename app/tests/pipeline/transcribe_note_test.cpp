// The note transcription on a real vault with a scripted provider: edit guard, cache rules and
// the content key against an independent computation.
#include <gtest/gtest.h>
#include <stdio.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "kelvanto/app/app_state.hpp"
#include "kelvanto/app/pipeline/transcription_cache.hpp"
#include "kelvanto/app/pipeline/transcription_job.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/base/temp_dir.hpp"
#include "kelvanto/shell/fake_shell.hpp"
#include "kelvanto/vault/scan.hpp"

namespace kelvanto::app::pipeline {
namespace {

namespace fs = std::filesystem;
// The fixture's front matter takes this id, and the expected event payloads and messages below
// spell it out as literal text, so a change here has to be made there too.
constexpr const char* kNoteId = "01HF7YAT000000000000000001";

// Makes the parent folders first, since an output stream does not create them. The stream is a
// temporary that closes at the end of its statement, so the bytes are in the file when the call
// returns; an existing file is replaced.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}
// A file that cannot be opened reads as an empty string, not as an error.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Records its calls and gives a fixed two-segment transcript.
class ScriptedProvider final : public transcriber::TranscriptionProvider {
 public:
  explicit ScriptedProvider(std::string id) : id_(std::move(id)) {}
  std::string id() const override { return id_; }
  std::string display_name() const override { return id_; }
  std::string summary() const override { return {}; }
  transcriber::ProviderCapabilities capabilities() const override { return {}; }
  transcriber::ConfigSchema config_schema() const override { return {}; }
  transcriber::ProviderReadiness readiness(const transcriber::ProviderConfig&) const override { return {}; }
  std::expected<transcriber::TranscriptionResult, transcriber::TranscriberError> transcribe(
      const fs::path& audio, const transcriber::ProviderConfig&,
      const transcriber::TranscribeOptions& options, const transcriber::TranscriptHeader& header) override {
    // Counted before the failure branch, so a failing run counts as well.
    ++runs;
    if (fail) return std::unexpected(transcriber::TranscriberError::whisper("engine broke"));
    // The doubled 40 shows that an unchanged percentage is not announced again. The callback is
    // dereferenced without a check, so the job has to set one.
    for (const int pct : {0, 40, 40, 100}) (*options.progress)(pct);
    vault::TranscriptDocument document;
    document.model = "tiny";
    document.language = options.language;
    document.source_path = audio;
    document.duration_ms = header.duration_ms;
    // The segment ids and the document's machine hash are left unset here; the first test finds
    // both in the stored file, which shows that the saving side fills them in.
    document.segments = {{std::nullopt, 0, 900, "hello", std::nullopt, std::nullopt, 0.5F},
                         {std::nullopt, 900, 1800, "world", std::nullopt, std::nullopt, std::nullopt}};
    return transcriber::TranscriptionResult{std::move(document), "> hello world"};
  }
  int runs = 0;
  bool fail = false;

 private:
  std::string id_;
};

// A real vault with one note and its audio file, plus two scripted providers. Tests call the task
// directly on their own thread, then look at the files beside the note, the events the fake shell
// kept and the providers' run counts.
class TranscribeNoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The audio reference is relative to the note's own folder: ./m/audio.wav seen from
    // meetings/m.md is the meetings/m/audio.wav that audio() names.
    write(root() / "meetings/m.md",
          "---\nid: " + std::string(kNoteId) +
              "\ntitle: Weekly\nstarted_at: 2026-03-10T14:00:00Z\nduration_seconds: 2\n"
              "audio: ./m/audio.wav\nprocessing_status: transcribing\n---\n\n## My notes\n\n");
    // Any bytes will do, as the scripted provider never opens the file; they matter only as input
    // to the cache key.
    write(audio(), "RIFF-not-really-audio-but-bytes");
    auto opened = vault::Vault::open(root(), std::nullopt);
    ASSERT_TRUE(opened) << opened.error().message();
    vault = std::move(*opened);
    // The note was written straight to disk, so the vault is scanned before a test asks for it by
    // id.
    ASSERT_TRUE(vault::scan_and_index(*vault));
    registry.append(other);
  }

  fs::path root() const { return dir.path() / "vault"; }
  fs::path audio() const { return root() / "meetings/m/audio.wav"; }
  // Canonicalising throws when the folder does not exist, so this works only once SetUp has
  // created the vault.
  fs::path side(const char* name) const { return fs::canonical(root()) / "meetings/m" / name; }

  std::expected<TranscriptionOutcome, std::string> transcribe(bool retry = false, bool overwrite = false) {
    return transcribe_note_task(app, *vault, registry, settings, kNoteId, retry, overwrite);
  }
  // The fake shell is not cleared between calls, so the list grows through a test: four entries
  // after a first run, five after a cache hit.
  std::vector<std::string> progress() const {
    std::vector<std::string> out;
    for (const auto& event : fake->emitted())
      if (event.name == "transcription:progress") out.push_back(event.payload_json);
    return out;
  }
  // The sum over both providers. When it stays the same across a successful call, the result came
  // from the cache.
  int runs() const { return local->runs + other->runs; }

  // Members are built in this order and destroyed in reverse. The shell precedes the handle made
  // from it, the local provider precedes the registry that takes it, and the folder outlives the
  // vault opened inside it.
  base::TempDir dir;
  std::shared_ptr<shell::FakeShell> fake = std::make_shared<shell::FakeShell>();
  shell::AppHandle app{fake};
  std::shared_ptr<vault::Vault> vault;
  std::shared_ptr<ScriptedProvider> local = std::make_shared<ScriptedProvider>("local-whisper");
  std::shared_ptr<ScriptedProvider> other = std::make_shared<ScriptedProvider>("parakeet");
  transcriber::ProviderRegistry registry{local};
  settings::ProviderSettings settings;
};

// The framed bytes written out by hand and hashed by the sha256sum program.
std::string oracle_key(const fs::path& scratch, const std::string& audio, const std::string& provider,
                       const std::map<std::string, std::string>& config) {
  // Eight bytes, lowest first: 258 gives 02 01 and then six zero bytes.
  auto le64 = [](std::uint64_t v) {
    std::string out;
    for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
  };
  std::string bytes = "kelvanto-transcription-cache-v";
  // The length is passed because the literal holds zero bytes; without it the string would end
  // after the first byte. The same goes for the tags below, which begin with a zero byte and would
  // otherwise come out empty.
  bytes += std::string("\x01\x00\x00\x00", 4);
  bytes += std::string("\0audio:", 7) + le64(audio.size()) + audio;
  bytes += std::string("\0provider:", 10) + provider;
  bytes += std::string("\0config:", 8) + le64(config.size());
  // The map iterates in key order, whatever order the entries were given in. For model=tiny and an
  // empty b, b comes first: length 1, "b", length 0, and then model with its value.
  for (const auto& [k, v] : config) bytes += le64(k.size()) + k + le64(v.size()) + v;
  write(scratch, bytes);
  std::string out(64, '\0');
  // The program prints 64 hex digits and then the file name, and only the digits are read. If it
  // is not installed the read gives nothing, the key stays empty and the comparison in the test
  // fails.
  FILE* pipe = ::popen(("sha256sum '" + scratch.string() + "'").c_str(), "r");
  const auto got = std::fread(out.data(), 1, 64, pipe);
  ::pclose(pipe);
  out.resize(got);
  return out;
}

TEST_F(TranscribeNoteTest, FirstRunSavesTranscriptAndCacheThenHits) {
  // The keys are out of order and one value is empty, so the key check below covers both the
  // sorting and the zero length.
  settings.configs["local-whisper"] = {{"model", "tiny"}, {"b", ""}};
  auto first = transcribe();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->segments_indexed, 2U);
  EXPECT_EQ(first->provider_id, "local-whisper");
  EXPECT_FALSE(first->fell_back_to_local);
  ASSERT_TRUE(first->note.transcript_rel);
  // The initial 0, then each change of the engine's percentage once.
  EXPECT_EQ(progress(), (std::vector<std::string>{
                            R"({"note_id":"01HF7YAT000000000000000001","pct":0,"phase":"transcribing"})",
                            R"({"note_id":"01HF7YAT000000000000000001","pct":0,"phase":"transcribing"})",
                            R"({"note_id":"01HF7YAT000000000000000001","pct":40,"phase":"transcribing"})",
                            R"({"note_id":"01HF7YAT000000000000000001","pct":100,"phase":"transcribing"})"}));

  const auto document = nlohmann::json::parse(read(side("transcript.json")));
  EXPECT_EQ(document["schema_version"], 1);
  EXPECT_EQ(document["segments"][1]["id"], "seg-1");
  EXPECT_TRUE(document.contains("machine_hash"));
  const auto cache = read(side("transcription-cache.json"));
  const auto expected_key =
      oracle_key(dir.path() / "oracle.bin", read(audio()), "local-whisper", {{"model", "tiny"}, {"b", ""}});
  // The whole file is compared, so the two-space indent, the order of the fields and the absence
  // of a final newline are all fixed here.
  EXPECT_EQ(cache, "{\n  \"key\": \"" + expected_key + "\",\n  \"segments_indexed\": 2\n}");

  base::log::Capture log;
  const auto saved_transcript = read(side("transcript.json"));
  auto second = transcribe();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(runs(), 1);
  EXPECT_EQ(second->segments_indexed, 2U);
  // A hit reports a single 100 and no starting 0, which takes the four events of the first run to
  // five.
  EXPECT_EQ(progress().back(),
            R"({"note_id":"01HF7YAT000000000000000001","pct":100,"phase":"transcribing"})");
  EXPECT_EQ(progress().size(), 5U);
  EXPECT_TRUE(log.contains(base::log::Level::info, "kelvanto_lib::commands",
                           "transcription[01HF7YAT000000000000000001]: cache hit — reused transcript"));
  EXPECT_EQ(read(side("transcript.json")), saved_transcript);

  // Nothing has changed since the hit, so the extra run comes from the retry flag alone.
  ASSERT_TRUE(transcribe(/*retry=*/true));
  EXPECT_EQ(runs(), 2);
}

// The expected run count is carried through the whole test, so each step depends on the ones
// before it: 1 for the first call, 2 after the new model, 3 with the second provider, and so on up
// to 9.
TEST_F(TranscribeNoteTest, AnyChangedInputIsAMiss) {
  ASSERT_TRUE(transcribe());
  settings.configs["local-whisper"] = {{"model", "small"}};
  ASSERT_TRUE(transcribe());
  EXPECT_EQ(runs(), 2);

  settings.selected = "parakeet";
  ASSERT_TRUE(transcribe());
  EXPECT_EQ(other->runs, 1);

  settings.selected = "no-such-provider";
  auto fallback = transcribe();
  ASSERT_TRUE(fallback);
  EXPECT_TRUE(fallback->fell_back_to_local);
  EXPECT_EQ(fallback->provider_id, "local-whisper");
  // The local provider already ran with this configuration as run 2, but it runs again here: the
  // parakeet run has since replaced the note's single cache entry.
  EXPECT_EQ(runs(), 4);
  // Keyed as the local provider with its configuration: the same key as a plain local run.
  settings.selected = "local-whisper";
  ASSERT_TRUE(transcribe());
  EXPECT_EQ(runs(), 4);

  write(audio(), read(audio()) + "x");
  ASSERT_TRUE(transcribe());
  EXPECT_EQ(runs(), 5);

  // The cache entry still matches the audio and the configuration, but it is of no use without the
  // transcript it stands for.
  fs::remove(side("transcript.json"));
  ASSERT_TRUE(transcribe());
  EXPECT_EQ(runs(), 6);

  // A negative count, a missing key and cut-off JSON. Each costs one run, taking the count from 6
  // to 9, and each run leaves a readable entry in place of the damaged one.
  for (const char* damaged : {R"({"key": "x", "segments_indexed": -1})", R"({"segments_indexed": 2})", "{"}) {
    write(side("transcription-cache.json"), damaged);
    ASSERT_TRUE(transcribe());
    EXPECT_TRUE(read_transcription_cache(side("transcription-cache.json"))) << damaged;
  }
  EXPECT_EQ(runs(), 9);
}

TEST_F(TranscribeNoteTest, EditedTranscriptIsGuardedAndNeverTakenFromTheCache) {
  ASSERT_TRUE(transcribe());
  auto document = nlohmann::ordered_json::parse(read(side("transcript.json")));
  // Only the text changes. The stored machine hash still belongs to "hello", and that mismatch is
  // what gives the edit away.
  document["segments"][0]["text"] = "hello, corrected";
  write(side("transcript.json"), document.dump(2));
  EXPECT_EQ(transcribe().error(), "TRANSCRIPT_EDITED");
  // A retry skips the cache but not the edit guard, and both refusals come before the provider is
  // started, so the count stays at 1.
  EXPECT_EQ(transcribe(/*retry=*/true).error(), "TRANSCRIPT_EDITED");
  EXPECT_EQ(runs(), 1);
  // Overwriting replaces the edit even though the cache still matches the audio.
  auto replaced = transcribe(false, /*overwrite=*/true);
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_EQ(runs(), 2);
  EXPECT_EQ(nlohmann::json::parse(read(side("transcript.json")))["segments"][0]["text"], "hello");

  // Neither a stamp nor an edit time: never refused.
  document.erase("machine_hash");
  // The document is still the hand-edited one, now without its hash, so there is nothing left to
  // compare the text with. Only success is checked, not whether the provider ran.
  write(side("transcript.json"), document.dump(2));
  EXPECT_TRUE(transcribe());
}

TEST_F(TranscribeNoteTest, FailuresWriteNothing) {
  local->fail = true;
  EXPECT_EQ(transcribe().error(), "whisper: engine broke");
  EXPECT_FALSE(fs::exists(root() / "meetings/m/transcript.json"));
  EXPECT_FALSE(fs::exists(root() / "meetings/m/transcription-cache.json"));

  // The provider is still set to fail, yet the error names the note: the lookup comes before the
  // engine.
  EXPECT_EQ(transcribe_note_task(app, *vault, registry, settings, "01HF7YAT00000000000000000Z", false, false)
                .error(),
            "note 01HF7YAT00000000000000000Z not found");
}

TEST_F(TranscribeNoteTest, ReferencesOutsideTheVaultCountAsAbsent) {
  // The file really exists where ../../outside.wav leads from the meetings folder, so the answer
  // "no audio" comes from its place outside the vault and not from a missing file.
  write(dir.path() / "outside.wav", "secret");
  write(root() / "meetings/m.md",
        "---\nid: " + std::string(kNoteId) +
            "\ntitle: Weekly\nstarted_at: 2026-03-10T14:00:00Z\naudio: ../../outside.wav\n---\n\n");
  ASSERT_TRUE(vault::scan_and_index(*vault));
  EXPECT_EQ(transcribe().error(), "note 01HF7YAT000000000000000001 has no audio");
  EXPECT_EQ(runs(), 0);
}

// The job as a background task announces itself; a success starts the enrichment pass.
TEST_F(TranscribeNoteTest, TheTaskAnnouncesItsStartAndEnd) {
  auto state = std::make_shared<AppState>();
  state->settings_store =
      std::make_shared<settings::SettingsStore>(dir.path() / "settings.json", settings::Settings{});
  // The copied registry still leads to the same provider objects, so switching the fail flag below
  // also acts on the task's runs.
  state->provider_registry = std::make_shared<const transcriber::ProviderRegistry>(registry);
  state->current_vault.replace(vault);
  // The task is given only the handle and the note id; the settings, registry and vault reach it
  // through this managed state.
  ASSERT_TRUE(app.manage(state));
  auto statuses = [&] {
    std::vector<std::string> out;
    for (const auto& event : fake->emitted())
      if (event.name != "transcription:progress") out.push_back(event.name + " " + event.payload_json);
    return out;
  };

  local->fail = true;
  run_transcription_task(app, kNoteId);
  EXPECT_EQ(statuses(),
            (std::vector<std::string>{
                R"(transcription:status {"note_id":"01HF7YAT000000000000000001","state":"running"})",
                R"(transcription:status {"note_id":"01HF7YAT000000000000000001","state":"failed",)"
                R"("error":"whisper: engine broke"})"}));

  local->fail = false;
  // The capture begins after the failed run, so the two warnings counted at the end belong to the
  // success here and to the cache hit that follows.
  base::log::Capture log;
  run_transcription_task(app, kNoteId);
  const auto seen = statuses();
  // Two statuses from the failed run, then running, done and the separate transcription:done
  // event, which carries the note.
  ASSERT_EQ(seen.size(), 5U);
  EXPECT_EQ(seen[3], R"(transcription:status {"note_id":"01HF7YAT000000000000000001","state":"done",)"
                     R"("provider_id":"local-whisper"})");
  EXPECT_TRUE(seen[4].starts_with(R"(transcription:done {"note":{"id":"01HF7YAT000000000000000001",)"))
      << seen[4];
  EXPECT_NE(seen[4].find(R"("segments_indexed":2,"provider_id":"local-whisper","fell_back_to_local":false})"),
            std::string::npos);
  // Also after a cache hit.
  ASSERT_TRUE(spawn_transcription_job(app, kNoteId, false, false));
  // Without a task runtime the pass is asked for but cannot start.
  EXPECT_EQ(log.count(base::log::Level::warn, "kelvanto_lib::commands",
                      "enrichment[01HF7YAT000000000000000001]: no task runtime; the pass was not started"),
            2U);
}

}  // namespace
}  // namespace kelvanto::app::pipeline
