// The transcription pipeline through the running program: an imported recording, the pipeline
// commands, and a job that a kill interrupted resumed at the next start.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>

#include <regex>

#include "../program_harness.hpp"
#include "kelvanto_test_paths.hpp"

namespace kelvanto::app::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Launches the program as a separate process on a temporary vault, sends it commands and checks
// the replies, the event stream, the log and the files it leaves. The fixture writes the notes
// before a test calls start, and EventLog gathers events on its own thread while the test thread
// polls them. Tests that count events wait for the stream to be connected before sending a
// command, and the counts run on from the start of the log. A test that ends the program itself
// must reset the pointer, or TearDown tries to quit it again.
constexpr const char* kNoteId = "01HF7YAT000000000000000001";
constexpr const char* kPendingId = "01HF7YAT000000000000000002";
// The fixture writes this note without an audio line, which makes it the case for the "has no
// audio" and "no transcript" errors.
constexpr const char* kNoAudioId = "01HF7YAT000000000000000003";
// The text starts with a space on purpose: the stored transcript is later expected to hold "hello
// there" without it.
constexpr const char* kScriptedEngine = R"({"segments": [{"text": " hello there", "t0": 0, "t1": 80}]})";

// 16-bit mono PCM at 16 kHz.
std::string wav_bytes(std::size_t samples) {
  // Writes the low n bytes of v, lowest first, as WAV requires: le(16000, 4) gives 80 3E 00 00 in
  // hex.
  auto le = [](std::uint32_t v, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
  };
  // Two bytes per sample: 16000 samples make 32000 data bytes, and the RIFF size becomes 32036, as
  // 36 header bytes follow that field.
  const auto data = static_cast<std::uint32_t>(samples * 2);
  std::string out = "RIFF" + le(36 + data, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(16000, 4) +
                    le(32000, 4) + le(2, 2) + le(16, 2) + "data" + le(data, 4);
  // A repeating ramp within 0 to 1999, so sample 54 is 1998 and sample 55 wraps to 35. The same
  // count gives the same bytes each time, which lets tests compare audio files exactly.
  for (std::size_t i = 0; i < samples; ++i) out += le(static_cast<std::uint32_t>((i * 37) % 2000), 2);
  return out;
}

// The extra lines land inside the header just before the closing dashes, so they must be empty or
// end with a newline.
std::string note_text(const char* id, const char* title, const char* started, const char* extra) {
  return std::string("---\nid: ") + id + "\ntitle: " + title + "\nstarted_at: " + started + "\n" + extra +
         "---\n\n## My notes\n\n";
}

// Every "event:"/"data:" pair of GET /events, in arrival order.
class EventLog {
 public:
  explicit EventLog(const Program& program) : client_(program.client()) {
    // The path is built here on the constructing thread, so the reader thread uses only this
    // object's own members.
    reader_ = std::thread([this, path = "/events?token=" + program.token()] {
      // This call blocks for as long as the stream is open. A chunk may end in the middle of an
      // event, so the raw text is kept and split up only when someone asks.
      client_.Get(path.c_str(), [&](const char* data, std::size_t length) {
        std::lock_guard lock(mutex_);
        text_.append(data, length);
        return !stop_;
      });
    });
  }
  // Setting the flag makes the next chunk end the request, but a quiet stream may bring none, so
  // stop() also breaks the connection. The join must come last, as destroying a running
  // std::thread terminates the process.
  ~EventLog() {
    {
      // The lock is released before the join; otherwise a reader waiting for it inside the
      // callback would never finish.
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    client_.stop();
    reader_.join();
  }
  // (name, payload) of the events named `prefix…`, once `last` has arrived (or after 60 s).
  std::vector<std::pair<std::string, std::string>> until(const std::string& last, const std::string& prefix) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      auto events = parsed(prefix);
      for (const auto& e : events)
        if (e.first == last) return events;
      if (std::chrono::steady_clock::now() > deadline) return events;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // The events named `prefix…` once there are at least `count` of them (or after 20 s).
  std::vector<std::pair<std::string, std::string>> at_least(std::size_t count, const std::string& prefix) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      auto events = parsed(prefix);
      if (events.size() >= count || std::chrono::steady_clock::now() > deadline) return events;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Once every "running" of `event` has its end and nothing new came for half a second.
  void wait_until_ended(const std::string& event) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // No real size equals this value, so the first round always records the size and starts the
    // quiet period.
    std::size_t last = SIZE_MAX;
    auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline) {
      const auto events = parsed(event);
      // This is a plain text match, so it counts on the payload being written without spaces.
      const auto running = std::ranges::count_if(
          events, [](const auto& e) { return e.second.find(R"("state":"running")") != std::string::npos; });
      const auto now = std::chrono::steady_clock::now();
      if (events.size() != last) {
        last = events.size();
        since = now;
      } else if (static_cast<std::size_t>(running) * 2 == events.size() &&
                 now - since > std::chrono::milliseconds(500)) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Any received byte counts as connected, even if it is not yet a complete event. It gives up
  // after 200 rounds of 20 ms, about 4 s.
  bool connected() {
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lock(mutex_);
        if (!text_.empty()) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  // Takes the lock itself, so callers must not hold it. The full text is searched again on each
  // call.
  std::vector<std::pair<std::string, std::string>> parsed(const std::string& prefix) {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, std::string>> out;
    // The pattern needs the newline after the data, so an event that has only half arrived is
    // skipped now and found on a later call.
    static const std::regex pair("event: ([^\n]*)\ndata: ([^\n]*)\n");
    for (auto it = std::sregex_iterator(text_.begin(), text_.end(), pair); it != std::sregex_iterator();
         ++it) {
      // The prefix "transcription:" takes the status, progress and done events together but leaves
      // out "enrichment:status".
      if ((*it)[1].str().starts_with(prefix)) out.emplace_back((*it)[1].str(), (*it)[2].str());
    }
    return out;
  }

  httplib::Client client_;
  // Guards text_ and stop_, which the reader thread and the test thread share.
  std::mutex mutex_;
  std::string text_;
  bool stop_ = false;
  std::thread reader_;
};

// The framed key bytes written out by hand and hashed by the sha256sum program.
std::string oracle_key(const fs::path& scratch, const std::string& audio, const ordered_json& config) {
  auto le64 = [](std::uint64_t v) {
    std::string out;
    for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
  };
  // The map puts the settings in key order, so the order in the JSON does not affect the key. A
  // value that is not a string makes get throw.
  std::map<std::string, std::string> sorted;
  for (const auto& [k, v] : config.items()) sorted[k] = v.get<std::string>();
  // The length is given because the text contains zero bytes, at which a plain C string would end:
  // 30 characters plus 4 version bytes make 34. The tags below start with a zero byte and give
  // their lengths for the same reason.
  std::string bytes = std::string("kelvanto-transcription-cache-v\x01\x00\x00\x00", 34);
  bytes += std::string("\0audio:", 7) + le64(audio.size()) + audio;
  bytes += std::string("\0provider:", 10) + "local-whisper";
  bytes += std::string("\0config:", 8) + le64(sorted.size());
  // Each key and value follows its own length, so "ab" with "c" cannot give the same bytes as "a"
  // with "bc".
  for (const auto& [k, v] : sorted) bytes += le64(k.size()) + k + le64(v.size()) + v;
  write_file(scratch, bytes);
  std::string out(64, '\0');
  FILE* pipe = ::popen(("sha256sum '" + scratch.string() + "'").c_str(), "r");
  // The digest is the first 64 characters of the output, before the file name. If the command
  // prints less, the string shrinks and the comparison fails.
  out.resize(std::fread(out.data(), 1, 64, pipe));
  ::pclose(pipe);
  return out;
}

class PipelineBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(root() / "meetings/weekly.md", note_text(kNoteId, "Weekly", "2026-03-10T14:00:00Z",
                                                        "duration_seconds: 1\naudio: ./weekly/audio.wav\n"));
    write_file(root() / "meetings/weekly/audio.wav", wav_bytes(16000));
    write_file(root() / "meetings/bare.md", note_text(kNoAudioId, "Bare", "2026-03-09T14:00:00Z", ""));
  }
  void TearDown() override {
    // A null pointer means that the test never started the program or has already dealt with its
    // end.
    if (!program) return;
    EXPECT_EQ(program->invoke("quit_app"), nlohmann::json({{"ok", nullptr}}));
    EXPECT_EQ(program->wait_for_exit(), 0) << program->error_output();
  }

  void start(std::map<std::string, std::string> extra = {}) {
    program = std::make_unique<Program>(environment(std::move(extra)));
    ASSERT_TRUE(program->wait_for_bridge()) << program->error_output();
  }
  ProgramEnvironment environment(std::map<std::string, std::string> extra = {}) const {
    std::map<std::string, std::string> variables{
        {"XDG_DATA_HOME", (dir.path() / "data").string()},
        {"HOME", (dir.path() / "home").string()},
        {"KELVANTO_VAULT", root().string()},
        {"KELVANTO_TEST_DIALOG_ANSWERS", (dir.path() / "answers").string()},
        {"KELVANTO_WHISPER_MODEL", KELVANTO_TEST_WHISPER_MODEL},
        {"KELVANTO_LOG", "info"},
        {"TZ", "UTC"}};
    // Applied after the defaults, so a test can replace one of them as well as add its own.
    for (auto& [k, v] : extra) variables[k] = v;
    return ProgramEnvironment{variables, std::nullopt};
  }

  // The reply keeps its keys in the order sent, which lets a test check that order.
  ordered_json call(const std::string& command, const nlohmann::json& args = nlohmann::json::object()) {
    return program->invoke_ordered(command, args.dump());
  }
  fs::path root() const { return dir.path() / "vault"; }
  fs::path note_folder() const { return root() / "meetings/weekly"; }

  // Declared before program so that it is destroyed after it, as the program's data and vault lie
  // in this folder.
  TempDir dir;
  std::unique_ptr<Program> program;
};

TEST_F(PipelineBridgeTest, AnImportedRecordingIsTranscribedByTheLocalEngine) {
  start();
  EventLog events(*program);
  ASSERT_TRUE(events.connected());
  // Under 0.2 s: the real engine loads the model and finds nothing to decode.
  const auto source = dir.path() / "short.wav";
  // 2000 samples at 16 kHz last 0.125 s.
  write_file(source, wav_bytes(2000));
  // The import takes its file from this answers file, so the path must be written before the
  // command is sent.
  write_file(dir.path() / "answers", source.string() + "\n");
  ASSERT_TRUE(call("acknowledge_recording_consent").contains("ok"));
  const auto imported = call("import_audio");
  ASSERT_TRUE(imported.contains("ok")) << imported.dump();
  const auto id = imported["ok"]["note"]["id"].get<std::string>();

  const auto seen = events.until("transcription:done", "transcription:");
  // The exact count also guards the indexing below: running, progress at 0, done, then the event
  // with the outcome.
  ASSERT_EQ(seen.size(), 4U) << program->error_output();
  EXPECT_EQ(seen[0], (std::pair<std::string, std::string>{
                         "transcription:status", R"({"note_id":")" + id + R"(","state":"running"})"}));
  EXPECT_EQ(seen[1].second, R"({"note_id":")" + id + R"(","pct":0,"phase":"transcribing"})");
  EXPECT_EQ(seen[2].second, R"({"note_id":")" + id + R"(","state":"done","provider_id":"local-whisper"})");
  EXPECT_EQ(seen[3].first, "transcription:done");
  const auto outcome = ordered_json::parse(seen[3].second);
  EXPECT_EQ(outcome["provider_id"], "local-whisper");
  EXPECT_EQ(outcome["fell_back_to_local"], false);
  EXPECT_EQ(outcome["note"]["has_transcript"], true);

  const fs::path note = root() / outcome["note"]["path"].get<std::string>();
  // The note's path is relative to the vault, but its audio and transcript paths are relative to
  // the note's own folder.
  const auto audio = note.parent_path() / outcome["note"]["audio"].get<std::string>();
  const auto transcript = note.parent_path() / outcome["note"]["transcript"].get<std::string>();
  const auto document = nlohmann::json::parse(read_file(transcript));
  EXPECT_EQ(document["schema_version"], 1);
  EXPECT_TRUE(document["machine_hash"].is_string());
  const auto settings = call("get_settings")["ok"]["transcription"]["configs"];
  // Without stored settings for this engine the config is empty, and the key then holds a count of
  // zero and no pairs.
  const auto config = settings.contains("local-whisper") ? settings["local-whisper"] : ordered_json::object();
  const auto cache = nlohmann::json::parse(read_file(transcript.parent_path() / "transcription-cache.json"));
  // Hashes the audio file that the note points to, not the source file that was picked.
  EXPECT_EQ(cache["key"], oracle_key(dir.path() / "oracle.bin", read_file(audio), config));
  EXPECT_NE(read_file(note).find("processing_status: transcribed"), std::string::npos);
}

// A start's fraction of a millisecond must not come off the stored length.
TEST_F(PipelineBridgeTest, AnImportKeepsItsWholeLength) {
  start({{"KELVANTO_TEST_WHISPER_ENGINE", kScriptedEngine}});
  EventLog events(*program);
  ASSERT_TRUE(events.connected());
  const auto source = dir.path() / "twenty.wav";
  // 320000 samples at 16 kHz are exactly 20 s, so the reply, the header and the drawn text must
  // say 20000 ms, 20 and 0:20.
  write_file(source, wav_bytes(20 * 16000));
  write_file(dir.path() / "answers", source.string() + "\n");
  ASSERT_TRUE(call("acknowledge_recording_consent").contains("ok"));
  const auto imported = call("import_audio");
  ASSERT_TRUE(imported.contains("ok")) << imported.dump();
  EXPECT_EQ(imported["ok"]["duration_ms"], 20000);
  EXPECT_EQ(imported["ok"]["note"]["duration_seconds"], 20);

  const auto seen = events.until("transcription:done", "transcription:");
  // After a timeout the list can be empty, and back() on an empty vector is undefined, so this
  // check comes first.
  ASSERT_FALSE(seen.empty());
  ASSERT_EQ(seen.back().first, "transcription:done") << program->error_output();
  const auto outcome = ordered_json::parse(seen.back().second);
  // Read only after the done event, so that it shows the length as the finished transcription left
  // it.
  const auto note = read_file(root() / outcome["note"]["path"].get<std::string>());
  EXPECT_NE(note.find("\nduration_seconds: 20\n"), std::string::npos) << note;
  EXPECT_NE(note.find(" \u00b7 duration 0:20_\n"), std::string::npos) << note;
}

TEST_F(PipelineBridgeTest, CommandsReuseTheCacheRetryAndGuardEdits) {
  start({{"KELVANTO_TEST_WHISPER_ENGINE", kScriptedEngine}});
  EventLog events(*program);
  ASSERT_TRUE(events.connected());
  const auto audio_before = read_file(note_folder() / "audio.wav");

  const auto first = call("transcribe_note", {{"noteId", kNoteId}});
  ASSERT_TRUE(first.contains("ok")) << first.dump();
  std::vector<std::string> keys;
  for (const auto& [key, value] : first["ok"].items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"note", "segments_indexed", "provider_id", "fell_back_to_local"}));
  EXPECT_EQ(first["ok"]["segments_indexed"], 1);
  // The scripted engine still reports its progress at 0, and a transcription asked for by command
  // sends no status or done event.
  EXPECT_EQ(events.until("transcription:progress", "transcription:").size(), 1U);

  // A hit: the same reply, and one progress event of 100.
  const auto second = call("transcribe_note", {{"noteId", kNoteId}, {"overwriteEdits", nullptr}});
  ASSERT_TRUE(second.contains("ok")) << second.dump();
  EXPECT_EQ(second["ok"]["segments_indexed"], 1);
  // Two in total: one from the first run and one from this cache hit.
  auto seen = events.at_least(2, "transcription:");
  ASSERT_EQ(seen.size(), 2U);
  EXPECT_EQ(seen[1].second,
            std::string(R"({"note_id":")") + kNoteId + R"(","pct":100,"phase":"transcribing"})");

  // A retry runs the engine again: progress starts at 0 once more.
  ASSERT_TRUE(call("retry_transcription", {{"noteId", kNoteId}}).contains("ok"));
  seen = events.at_least(3, "transcription:");
  ASSERT_EQ(seen.size(), 3U);
  EXPECT_NE(seen[2].second.find(R"("pct":0)"), std::string::npos);
  // The commands answer by their reply alone.
  for (const auto& event : seen) EXPECT_EQ(event.first, "transcription:progress");

  // The edit below bypasses the note's lock, so the passes those commands started must be over.
  events.wait_until_ended("enrichment:status");
  auto document = ordered_json::parse(read_file(note_folder() / "transcript.json"));
  // Stands in for a correction by the user: one segment's text changes and the other fields are
  // written back as they were read.
  document["segments"][0]["text"] = "hello there, corrected";
  write_file(note_folder() / "transcript.json", document.dump(2));
  // Both commands must refuse in the same way whether the flag is absent or null; only an explicit
  // true below replaces the edit.
  for (const auto& command : {"transcribe_note", "retry_transcription"}) {
    EXPECT_EQ(call(command, {{"noteId", kNoteId}}), (ordered_json{{"error", "TRANSCRIPT_EDITED"}}));
    EXPECT_EQ(call(command, {{"noteId", kNoteId}, {"overwriteEdits", nullptr}}),
              (ordered_json{{"error", "TRANSCRIPT_EDITED"}}));
  }
  ASSERT_TRUE(call("transcribe_note", {{"noteId", kNoteId}, {"overwriteEdits", true}}).contains("ok"));
  EXPECT_EQ(nlohmann::json::parse(read_file(note_folder() / "transcript.json"))["segments"][0]["text"],
            "hello there");
  EXPECT_EQ(read_file(note_folder() / "audio.wav"), audio_before);

  EXPECT_EQ(call("transcribe_note", {{"noteId", kNoAudioId}}),
            (ordered_json{{"error", std::string("note ") + kNoAudioId + " has no audio"}}));
  // A flag of the wrong type is an error and is not taken as true; a missing noteId is an error
  // too.
  EXPECT_TRUE(call("transcribe_note", {{"noteId", kNoteId}, {"overwriteEdits", "yes"}}).contains("error"));
  EXPECT_TRUE(call("transcribe_note", nlohmann::json::object()).contains("error"));

  EXPECT_EQ(call("rerun_enrichment", {{"noteId", kNoteId}}), (ordered_json{{"ok", nullptr}}));
  EXPECT_EQ(call("rerun_enrichment", {{"noteId", kNoAudioId}}),
            (ordered_json{{"error", "note has no transcript to enrich"}}));
  EXPECT_EQ(call("rerun_enrichment", {{"noteId", "01HF7YAT00000000000000000Z"}}),
            (ordered_json{{"error", "note 01HF7YAT00000000000000000Z not found"}}));
}

// A forced pass through the program ends with its status, leaving the note and transcript whole.
TEST_F(PipelineBridgeTest, RerunEnrichmentEndsWithItsStatusAndKeepsTheNote) {
  start({{"KELVANTO_TEST_WHISPER_ENGINE", kScriptedEngine}});
  EventLog events(*program);
  ASSERT_TRUE(events.connected());
  ASSERT_TRUE(call("transcribe_note", {{"noteId", kNoteId}}).contains("ok"));
  // The pass the transcription started.
  auto seen = events.at_least(2, "enrichment:status");
  ASSERT_EQ(seen.size(), 2U) << program->error_output();
  // Taken once the first pass has reported its end, so that a later difference can come only from
  // the forced pass.
  const auto transcript = read_file(note_folder() / "transcript.json");
  const auto note = read_file(root() / "meetings/weekly.md");

  EXPECT_EQ(call("rerun_enrichment", {{"noteId", kNoteId}}), (ordered_json{{"ok", nullptr}}));
  // The log still holds the first pass, so the forced one is at indexes 2 and 3.
  seen = events.at_least(4, "enrichment:status");
  ASSERT_EQ(seen.size(), 4U) << program->error_output();
  const std::string prefix = std::string(R"({"note_id":")") + kNoteId + R"(","state":")";
  EXPECT_EQ(seen[2].second, prefix + R"(running"})");
  // Either end is accepted: the test is about the pass reporting an end and leaving the note
  // alone, not about its success.
  EXPECT_TRUE(seen[3].second == prefix + R"(done"})" || seen[3].second == prefix + R"(failed"})")
      << seen[3].second;
  // Only the segments are compared here, while the note below must match byte for byte.
  EXPECT_EQ(nlohmann::json::parse(read_file(note_folder() / "transcript.json"))["segments"],
            nlohmann::json::parse(transcript)["segments"]);
  EXPECT_EQ(read_file(root() / "meetings/weekly.md"), note);
  // Shows that the unchanged note does hold the transcript text, so the comparison above was not
  // made on an empty one.
  EXPECT_NE(note.find("hello there"), std::string::npos);
  EXPECT_NE(
      program->error_output().find(std::string("enrichment[") + kNoteId + "]: total background pass took"),
      std::string::npos);
}

TEST_F(PipelineBridgeTest, AJobKilledMidwayResumesAtTheNextStart) {
  const auto pending = root() / "meetings/pending.md";
  write_file(pending,
             note_text(kPendingId, "Pending", "2026-03-08T09:00:00Z",
                       "duration_seconds: 1\naudio: ./pending/audio.wav\nprocessing_status: transcribing\n"));
  const auto audio = wav_bytes(16000);
  write_file(root() / "meetings/pending/audio.wav", audio);

  // The 60 s delay holds the job open far longer than the wait and the pause before the kill, so
  // it cannot finish first.
  start({{"KELVANTO_TEST_WHISPER_ENGINE", kScriptedEngine}, {"KELVANTO_TEST_TRANSCRIBE_DELAY_MS", "60000"}});
  for (int i = 0;
       i < 500 && program->error_output().find("resuming 1 pending transcription") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The count of 1 also shows that the weekly note, which has audio but no processing_status, is
  // not taken for an interrupted job.
  ASSERT_NE(program->error_output().find("resuming 1 pending transcription"), std::string::npos)
      << program->error_output();
  // Gives the job a moment to get under way after the log line, so that the kill lands inside it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ::kill(program->pid(), SIGKILL);
  // SIGKILL cannot be caught, so the program gets no chance to tidy up; as signal 9 it gives 137.
  EXPECT_EQ(program->wait_for_exit(), 128 + SIGKILL);
  program.reset();
  // The status left in the header marks the job as unfinished for the next start.
  EXPECT_NE(read_file(pending).find("processing_status: transcribing"), std::string::npos);

  // The same folders without the delay, so the resumed job can finish within the 20 s allowed
  // below.
  start({{"KELVANTO_TEST_WHISPER_ENGINE", kScriptedEngine}});
  for (int i = 0; i < 1000 && read_file(pending).find("processing_status: transcribed") == std::string::npos;
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(read_file(pending).find("processing_status: transcribed"), std::string::npos)
      << read_file(pending);
  EXPECT_EQ(read_file(root() / "meetings/pending/audio.wav"), audio);
  // The cache is written just after the transcript.
  const auto cache = root() / "meetings/pending/transcription-cache.json";
  for (int i = 0; i < 500 && !fs::exists(cache); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(fs::exists(cache));
  // The note that was never pending is left alone.
  EXPECT_FALSE(fs::exists(note_folder() / "transcript.json"));
}

TEST_F(PipelineBridgeTest, QuitEndsTheProgramWhileAWorkerIsHeld) {
  // The job sits on a command worker for ten minutes after its first progress event.
  start({{"KELVANTO_TEST_WHISPER_ENGINE", kScriptedEngine}, {"KELVANTO_TEST_TRANSCRIBE_DELAY_MS", "600000"}});
  EventLog events(*program);
  ASSERT_TRUE(events.connected());
  // The command does not answer while the job is held, so it gets its own thread and its reply is
  // ignored.
  std::thread held([&] { (void)call("transcribe_note", {{"noteId", kNoteId}}); });
  // Waiting for progress makes sure that the job is really holding the worker before the quit is
  // sent.
  EXPECT_FALSE(events.at_least(1, "transcription:progress").empty());
  EXPECT_EQ(program->invoke("quit_app"), nlohmann::json({{"ok", nullptr}}));
  // The 5 s limit is far below the ten minutes of delay, so passing shows that quitting does not
  // wait for the job.
  EXPECT_EQ(program->wait_for_exit(std::chrono::seconds(5)), 0) << program->error_output();
  EXPECT_TRUE(program->wait_for_log("still running")) << program->error_output();
  // The thread uses program, so it must end before the pointer is reset.
  held.join();
  program.reset();
}

// A second program on the same data folder is refused before it reads or writes anything: the
// first one's pending transcription stays with it.
TEST_F(PipelineBridgeTest, ASecondProgramOnTheDataFolderIsRefusedAndLeavesTheFirstOnesJobAlone) {
  const auto pending = root() / "meetings/pending.md";
  write_file(pending,
             note_text(kPendingId, "Pending", "2026-03-08T09:00:00Z",
                       "duration_seconds: 1\naudio: ./pending/audio.wav\nprocessing_status: transcribing\n"));
  write_file(root() / "meetings/pending/audio.wav", wav_bytes(16000));
  // Both programs get the same variables and so the same data folder. The delay keeps the first
  // one's job open while the second tries to start.
  const std::map<std::string, std::string> held{{"KELVANTO_TEST_WHISPER_ENGINE", kScriptedEngine},
                                                {"KELVANTO_TEST_TRANSCRIBE_DELAY_MS", "60000"}};
  start(held);
  ASSERT_TRUE(program->wait_for_log("resuming 1 pending transcription")) << program->error_output();
  // Taken once the job has been picked up, so the first program's own start does not show as a
  // change.
  const std::string note_before = read_file(pending);

  Program second(environment(held));
  EXPECT_EQ(second.wait_for_exit(), 1);
  const std::string said = second.error_output();
  // The message must name the folder, process id and port of the program already running, so they
  // are built from the first one's live values.
  EXPECT_NE(said.find("another instance of kelvanto runs on the data folder " +
                      (dir.path() / "data" / "ing.kelvanto.app").string() + " (pid " +
                      std::to_string(program->pid()) +
                      ", bridge http://127.0.0.1:" + std::to_string(program->port()) + ")"),
            std::string::npos)
      << said;
  EXPECT_EQ(said.find("resuming"), std::string::npos) << said;
  EXPECT_EQ(second.output(), "");

  EXPECT_EQ(read_file(pending), note_before);
  // The first program must still answer after the second was turned away.
  EXPECT_TRUE(program->invoke("list_notes").contains("ok"));
  ::kill(program->pid(), SIGKILL);
  EXPECT_EQ(program->wait_for_exit(), 128 + SIGKILL);
  program.reset();
}

}  // namespace
}  // namespace kelvanto::app::testing
