// Recording control over the real program's loopback bridge: scripted devices for the failures and
// known signals, the private PulseAudio daemon of the test run for real capture.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <regex>

#include "kelvanto_test_paths.hpp"
#include "program_harness.hpp"

namespace kelvanto::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
using testing::EventStream;
using testing::Program;
using testing::ProgramEnvironment;
using testing::TempDir;

// Device table the program reads through KELVANTO_TEST_AUDIO. Each input drives a different case:
// a steady 0.2 signal that counts as audible, an open that fails with "device busy", pure silence,
// and an empty value list that delivers no samples. Names, order and the default input are
// compared literally in the tests, so a change here must be carried into their expected replies.
constexpr std::string_view kFakeAudio = R"({
  "devices": [
    {"id": 0, "name": "Fake Mic", "input": true, "format": {"rate": 16000, "channels": 1, "sample": "F32"},
     "signal": {"kind": "constant", "value": 0.2}, "pacing": "realtime", "chunk": 320},
    {"id": 1, "name": "Fake Speakers", "input": false, "output": true, "transport": "bltn"},
    {"id": 2, "name": "Broken Mic", "input": true, "format": {"rate": 16000, "channels": 1, "sample": "F32"},
     "open_error": "device busy"},
    {"id": 3, "name": "Quiet Mic", "input": true, "format": {"rate": 48000, "channels": 1, "sample": "F32"},
     "signal": {"kind": "silence"}, "pacing": "realtime", "chunk": 480},
    {"id": 4, "name": "Dead Mic", "input": true, "format": {"rate": 16000, "channels": 1, "sample": "F32"},
     "signal": {"kind": "values", "values": []}}
  ],
  "default_input": 0, "default_output": 1,
  "system": {"targets": ["Fake Speakers"]}
})";

// Text the scripted speech engine finds in every window.
constexpr std::string_view kScriptedSpeech =
    R"({"segments": [{"text": " Quarterly budget budget budget review", "t0": 0, "t1": 150}]})";

// 48 kHz mono 16-bit WAV: `silent_ms` of silence, then `tone_ms` of a 1 kHz tone at half scale.
std::string tone_wav(int silent_ms, int tone_ms) {
  // Emits the low n bytes of v, lowest first, whatever the host's byte order. For example, 48000
  // is 0xBB80, so le(48000, 4) gives the bytes 80 BB 00 00.
  auto le = [](std::uint32_t v, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
  };
  // At 48 kHz one millisecond is 48 samples of 2 bytes. tone_wav(600, 100) therefore has 28800
  // silent and 4800 tone samples, and data becomes 67200 bytes.
  const int silent = silent_ms * 48, tone = tone_ms * 48;
  const auto data = static_cast<std::uint32_t>((silent + tone) * 2);
  // The header takes 44 bytes. The RIFF size leaves out its own first 8, hence 36 + data. The
  // format fields after the chunk length 16 are PCM, one channel, the sample rate, 96000 bytes per
  // second, 2 bytes per frame and 16 bits.
  std::string out = "RIFF" + le(36 + data, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(48000, 4) +
                    le(96000, 4) + le(2, 2) + le(16, 2) + "data" + le(data, 4);
  for (int i = 0; i < silent; ++i) out += le(0, 2);
  for (int i = 0; i < tone; ++i) {
    // One cycle is 48 samples, and the peak of 16383 is half of the 16-bit maximum 32767. Going
    // through uint16_t afterwards keeps the two's complement bits of negative samples when the
    // value widens to le's 32-bit argument.
    const auto v =
        static_cast<std::int16_t>(std::lround(16383.0 * std::sin(2.0 * M_PI * 1000.0 * i / 48000.0)));
    out += le(static_cast<std::uint16_t>(v), 2);
  }
  return out;
}

// The microphone lane (left channel) of a recording as 16-bit samples.
std::vector<std::int16_t> microphone_lane(const fs::path& recording) {
  // Decodes to bare interleaved samples on standard output, without a container header, so that
  // the loop below can start at byte 0. Byte order and sign are fixed here because the unpacking
  // relies on both.
  const std::string command =
      "flac -d -c -s --force-raw-format --endian=little --sign=signed '" + recording.string() + "'";
  std::string raw;
  // If the pipe cannot be opened, raw stays empty and the lane comes back empty. A decoder that
  // exits with an error is reported by pclose, but the function still returns what was read.
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (const auto got = std::fread(buffer, 1, sizeof buffer, pipe)) raw.append(buffer, got);
    EXPECT_EQ(::pclose(pipe), 0) << command;
  }
  std::vector<std::int16_t> left;
  // A frame is 4 bytes: left low, left high, right low, right high. Only the first two are used,
  // and the loop condition drops an incomplete frame at the end. The casts to uint8_t stop a low
  // byte of 0x80 or more from being sign-extended into the high byte.
  for (std::size_t i = 0; i + 4 <= raw.size(); i += 4) {
    left.push_back(static_cast<std::int16_t>(static_cast<std::uint8_t>(raw[i]) |
                                             static_cast<std::uint8_t>(raw[i + 1]) << 8));
  }
  return left;
}

// Runs of loud 10-ms windows at 16 kHz: (first window, windows).
std::vector<std::pair<std::size_t, std::size_t>> tone_runs(const std::vector<std::int16_t>& lane) {
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  // 160 samples are 10 ms at 16 kHz. The division drops a last window that is not full, so the sum
  // below stays within the lane.
  const std::size_t windows = lane.size() / 160;
  for (std::size_t w = 0; w < windows; ++w) {
    double sum = 0;
    for (std::size_t i = w * 160; i < (w + 1) * 160; ++i) sum += double(lane[i]) * lane[i];
    // The threshold applies to the root mean square. A half-scale sine has about 11585, so at
    // unchanged volume a window passes once roughly 7 percent of it, some 11 samples, holds tone;
    // a burst can thus spill over into one more window than its length suggests.
    if (std::sqrt(sum / 160) < 3000) continue;
    // The last run grows only if it ends exactly where this window begins. Loud windows 5, 6, 7
    // and 20 give (5, 3) and (20, 1); a single quiet window in between splits a burst in two.
    if (!runs.empty() && runs.back().first + runs.back().second == w) {
      ++runs.back().second;
    } else {
      runs.emplace_back(w, 1);
    }
  }
  return runs;
}

// GoogleTest builds a new fixture for each test, so vault, data directory and stored consent start
// out empty every time. The usual order in a test is start, consent, connect an EventStream, then
// start_capture, because a start without consent is refused and the event checks need the stream
// from the beginning.
class RecordingBridgeTest : public ::testing::Test {
 protected:
  fs::path vault() const { return dir.path() / "vault"; }
  fs::path captures() const { return vault() / ".kelvanto" / "captures"; }

  // Points home, data and vault into the temporary directory and scripts the speech engine in both
  // modes. With fake_audio the device table is also written to disk and named in the environment;
  // without it that variable is left out, and the recording uses the sound server. Tests that need
  // another setup change the returned variables before they build a Program.
  ProgramEnvironment environment(bool fake_audio = true) const {
    ProgramEnvironment env{{{"XDG_DATA_HOME", (dir.path() / "data").string()},
                            {"KELVANTO_VAULT", vault().string()},
                            {"HOME", (dir.path() / "home").string()},
                            {"KELVANTO_WHISPER_MODEL", KELVANTO_TEST_WHISPER_MODEL},
                            {"KELVANTO_TEST_WHISPER_ENGINE", std::string(kScriptedSpeech)},
                            {"KELVANTO_TEST_TRAY", "1"},
                            {"KELVANTO_LOG", "info,kelvanto=debug"}},
                           std::nullopt};
    if (fake_audio) {
      testing::write_file(dir.path() / "audio.json", std::string(kFakeAudio));
      env.variables["KELVANTO_TEST_AUDIO"] = (dir.path() / "audio.json").string();
    }
    // Taken over from the test process only where set: getenv returns null for a missing variable,
    // and a std::string must not be assigned from null.
    for (const char* name : {"PULSE_SERVER", "XDG_RUNTIME_DIR", "PULSE_RUNTIME_PATH"}) {
      if (const char* value = std::getenv(name)) env.variables[name] = value;
    }
    return env;
  }

  // Uses EXPECT because an ASSERT can only stand in a function that returns void. After a failed
  // wait the program is still returned, and the calling test goes on.
  std::unique_ptr<Program> start(bool fake_audio = true) {
    auto program = std::make_unique<Program>(environment(fake_audio));
    EXPECT_TRUE(program->wait_for_bridge()) << program->error_output();
    return program;
  }

  // A failed ASSERT leaves only this helper, not the calling test, which would then continue and
  // see its start refused with ConsentRequired.
  static void consent(const Program& program) {
    ASSERT_TRUE(program.invoke("acknowledge_recording_consent").contains("ok"));
  }

  // The drafts and recording folders under .kelvanto/captures.
  std::vector<std::string> capture_entries() const {
    std::vector<std::string> names;
    // The error_code overload turns a missing captures directory into an empty iteration instead
    // of an exception, so a vault that never had a recording yields an empty list.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(captures(), error))
      names.push_back(entry.path().filename());
    // Directory order is unspecified. Sorted, a draft's folder comes before its note, since "id"
    // is a prefix of "id.md"; the exact comparison in the recording test counts on that.
    std::ranges::sort(names);
    return names;
  }

  // Offset of the first event with this name. The newline in the pattern keeps a name from
  // matching a longer one that starts the same way. A missing event gives npos, the largest value,
  // so the order checks first wait for the event on their right-hand side.
  static std::size_t position(const std::string& events, const std::string& name) {
    return events.find("event: " + name + "\n");
  }

  // The steady clock keeps the limit independent of wall clock changes. The condition is tried
  // once more after the deadline, so a result that arrives during the last sleep still counts. A
  // slow call to ready is not interrupted.
  static bool wait_until(const std::function<bool()>& ready, std::chrono::seconds limit = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (ready()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return ready();
  }

  // Belongs to the fixture, so it outlives every Program created inside a test body; the vault
  // still exists while a program shuts down.
  TempDir dir;
};

// A refused start must leave no trace: no draft, no note, and a recorder that still answers as
// idle and has nothing to stop.
TEST_F(RecordingBridgeTest, WithoutConsentNothingIsCreated) {
  auto program = start();
  EXPECT_EQ(program->invoke("start_capture"), json({{"error", "ConsentRequired"}}));
  EXPECT_TRUE(capture_entries().empty());
  EXPECT_EQ(program->invoke("list_notes")["ok"], json::array());
  EXPECT_EQ(program->invoke("capture_status"), json({{"ok", {{"state", "idle"}}}}));
  EXPECT_EQ(program->invoke("stop_capture"), json({{"error", "not capturing"}}));
}

// Follows one recording from start to transcript, checking replies, events and files at each
// stage. The stages build on each other: the draft id from the start names the live files, and the
// note returned by the stop leads to the audio and the transcript.
TEST_F(RecordingBridgeTest, StartRecordStopBecomesANote) {
  auto program = start();
  consent(*program);
  EventStream events(*program);
  ASSERT_TRUE(events.wait_connected());

  // The ordered variant keeps the keys as they were sent, which the key list and the text
  // comparisons below need; plain json would sort them by name.
  const auto started = program->invoke_ordered("start_capture", R"({"options": {"system_audio": true}})");
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  const auto& info = started["ok"];
  std::vector<std::string> keys;
  for (const auto& [key, value] : info.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"recording_id", "path", "started_at", "format", "source",
                                            "system_audio", "mic_fell_back_to_default", "draft_id"}));
  EXPECT_EQ(info["format"].dump(), R"({"sample_rate_hz":16000,"channels":2,"bits_per_sample":16})");
  EXPECT_EQ(info["source"], "Fake Mic");
  // The setting decides, not the option.
  EXPECT_EQ(info["system_audio"], false);
  EXPECT_TRUE(std::regex_match(info["recording_id"].get<std::string>(), std::regex("\\d{8}T\\d{6}")));
  const std::string draft_id = info["draft_id"];
  EXPECT_TRUE(fs::exists(captures() / (draft_id + ".md")));

  ASSERT_TRUE(events.wait_event("capture:started"));
  ASSERT_TRUE(events.wait_event("capture:lane_silent"));
  {
    // The snapshot is taken after both waits, so the two awaited events are certain to be in it
    // and their positions can be compared.
    const auto text = events.text();
    ASSERT_NE(position(text, "transcription:started"), std::string::npos);
    EXPECT_LT(position(text, "transcription:started"), position(text, "capture:started"));
    EXPECT_EQ(*events.wait_event("capture:started"), ordered_json(info).dump());
    EXPECT_EQ(*events.wait_event("capture:lane_silent"), R"({"silent":false})");
  }
  const auto status = program->invoke("capture_status")["ok"];
  EXPECT_EQ(status["state"], "recording");
  EXPECT_EQ(status["source"], "Fake Mic");
  EXPECT_EQ(status["system_audio"], false);

  // A second start is refused and leaves no placeholder behind; the first keeps recording.
  EXPECT_EQ(program->invoke("start_capture"), json({{"error", "already capturing"}}));
  EXPECT_EQ(capture_entries(), (std::vector<std::string>{draft_id, draft_id + ".md"}));

  // The live transcript grows beside the draft while the recording runs.
  ASSERT_TRUE(events.wait_event("transcription:partial"));
  ASSERT_TRUE(events.wait_event("transcription:topics"));
  // The scripted segment says "budget" three times and every other word once, and only the
  // repeated word is expected as a topic.
  EXPECT_EQ(json::parse(*events.wait_event("transcription:topics"))["topics"], json::array({"budget"}));
  const auto partial = testing::read_file(captures() / draft_id / "live.partial");
  // 86 is the length of the marker line in bytes, not characters: the dash takes three bytes in
  // UTF-8 and the line break is included.
  EXPECT_EQ(partial.substr(0, 86),
            std::string("# kelvanto: PROVISIONAL live partials \u2014 not the authoritative "
                        "transcript (ADR-0035)\n"));
  EXPECT_NE(testing::read_file(captures() / (draft_id + ".md")).find("_Provisional \u2014 live transcript"),
            std::string::npos);
  ASSERT_TRUE(events.wait_event("capture:level"));

  const auto stopped = program->invoke_ordered("stop_capture", R"({"options": {"title": "Budget review"}})");
  ASSERT_TRUE(stopped.contains("ok")) << stopped.dump();
  const auto& record = stopped["ok"];
  EXPECT_FALSE(record.contains("capture_fault"));
  EXPECT_FALSE(record["lane_health"].contains("system"));
  EXPECT_GT(record["samples_written"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(record["note"]["title"], "Budget review");
  ASSERT_TRUE(events.wait_event("capture:stopped"));
  // The event must carry the same text as the stop's reply, key order included.
  EXPECT_EQ(*events.wait_event("capture:stopped"), record.dump());
  EXPECT_LT(position(events.text(), "transcription:finalizing"), position(events.text(), "capture:stopped"));

  const fs::path note = vault() / record["note"]["path"].get<std::string>();
  EXPECT_TRUE(record["note"]["path"].get<std::string>().starts_with("meetings/"));
  EXPECT_TRUE(fs::exists(note));
  // The stop turns the draft into a note: its audio folder now lies beside the note under the
  // note's own name, the provisional transcript is gone, and nothing is left under captures.
  EXPECT_FALSE(fs::exists(note.parent_path() / note.stem() / "live.partial"));
  EXPECT_TRUE(capture_entries().empty());
  EXPECT_EQ(program->invoke("stop_capture"), json({{"error", "not capturing"}}));
  EXPECT_EQ(program->invoke("capture_status"), json({{"ok", {{"state", "idle"}}}}));
  // The level loop sees the idle recorder and says so.
  EXPECT_TRUE(wait_until([&] { return events.text().find("data: {\"rms\":0.0}") != std::string::npos; }));

  // The new note goes on to its transcription, announced in this order after the stop.
  ASSERT_TRUE(events.wait_event("transcription:done")) << program->error_output();
  const std::string id = record["note"]["id"];
  const auto text = events.text();
  std::size_t last = position(text, "capture:stopped");
  // Each search begins at the previous hit, so the events must come in this order while others may
  // lie between them. The data line tells the two status events apart, and the progress pattern
  // stops after pct 0 so that the fields behind it stay free.
  for (const std::string& expected :
       {"transcription:status\ndata: {\"note_id\":\"" + id + "\",\"state\":\"running\"}",
        "transcription:progress\ndata: {\"note_id\":\"" + id + "\",\"pct\":0,",
        "transcription:status\ndata: {\"note_id\":\"" + id +
            "\",\"state\":\"done\",\"provider_id\":\"local-whisper\"}",
        std::string("transcription:done\n")}) {
    const auto at = text.find("event: " + expected, last);
    ASSERT_NE(at, std::string::npos) << expected << "\n" << text;
    last = at;
  }
  const auto outcome = json::parse(*events.wait_event("transcription:done"));
  // The transcript path is relative to the note's directory, whereas the note's own path is
  // relative to the vault.
  const auto transcript = note.parent_path() / outcome["note"]["transcript"].get<std::string>();
  const auto document = json::parse(testing::read_file(transcript));
  EXPECT_EQ(document["schema_version"], 1);
  EXPECT_TRUE(document["machine_hash"].is_string());
  const auto cache = json::parse(testing::read_file(transcript.parent_path() / "transcription-cache.json"));
  EXPECT_TRUE(std::regex_match(cache["key"].get<std::string>(), std::regex("[0-9a-f]{64}")));
}

// The random-weight model decodes slowly, as a large model does on a plain CPU: the stop must not
// wait for its pass, and what the user typed in the live view must reach the note.
TEST_F(RecordingBridgeTest, AStopEndsTheLivePassAndKeepsTheLiveActionItems) {
  auto env = environment();
  // Without the scripted engine the model file named in the environment does the decoding, which
  // makes a live pass long enough for the stop to interrupt.
  env.variables.erase("KELVANTO_TEST_WHISPER_ENGINE");
  Program program(env);
  ASSERT_TRUE(program.wait_for_bridge()) << program.error_output();
  consent(program);
  const auto started = program.invoke("start_capture");
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  const std::string draft_id = started["ok"]["draft_id"];

  // The live view names the draft by the id the recording's start announced.
  EXPECT_EQ(program.invoke("add_manual_action_item",
                           json({{"id", draft_id}, {"text", "Send the budget"}, {"owner", "Ana"}}).dump()),
            json({{"ok", nullptr}}));
  // Index 0 is the item added just before, so this call depends on the previous one having reached
  // the draft.
  EXPECT_EQ(program.invoke("toggle_action_item_done",
                           json({{"id", draft_id}, {"index", 0}, {"done", true}}).dump()),
            json({{"ok", nullptr}}));
  // The stop is sent only once this line is in the log. The later log line then shows that the
  // stop cut the pass short instead of waiting for it.
  ASSERT_TRUE(program.wait_for_log("live pass over")) << program.error_output();

  const auto stopped = program.invoke("stop_capture");
  ASSERT_TRUE(stopped.contains("ok")) << stopped.dump();
  EXPECT_TRUE(program.wait_for_log("live pass ended by the stop")) << program.error_output();
  // The note lasts as long as its audio, not as long as the stop took.
  const auto samples = stopped["ok"]["samples_written"].get<std::uint64_t>();
  const auto notes = program.invoke("list_notes")["ok"];
  ASSERT_EQ(notes.size(), 1u) << notes.dump();
  // samples_written counts both channels, so it is halved before dividing by the rate. For
  // example, 112000 samples are 56000 frames or 3.5 seconds, and the integer division expects 3.
  EXPECT_EQ(notes[0]["duration_seconds"].get<std::uint64_t>(), samples / 2 / 16000) << samples;

  const auto metadata = program.invoke("get_note_metadata", json({{"id", notes[0]["id"]}}).dump());
  ASSERT_TRUE(metadata.contains("ok")) << metadata.dump();
  const auto& items = metadata["ok"]["action_items"];
  ASSERT_EQ(items.size(), 1u) << metadata.dump();
  EXPECT_EQ(items[0]["text"], "Send the budget");
  EXPECT_EQ(items[0]["owner"], "Ana");
  EXPECT_EQ(items[0]["done"], true);
  const fs::path note = vault() / notes[0]["path"].get<std::string>();
  EXPECT_NE(testing::read_file(note).find("Send the budget"), std::string::npos);
}

// The steps share one program and depend on their order: the Broken Mic set as the fixed choice
// midway stays in force for the failing start and the status query, until the empty id clears it.
TEST_F(RecordingBridgeTest, OptionsAndMicrophoneChoices) {
  auto program = start();
  consent(*program);
  // A wrong type is rejected while the arguments are read, before any draft is made, which the
  // empty captures directory confirms.
  EXPECT_EQ(
      program->invoke("start_capture", R"({"options": {"system_audio": "yes"}})"),
      json({{"error",
             "invalid args `options` for command `start_capture`: invalid type: string \"yes\", expected a "
             "boolean"}}));
  EXPECT_TRUE(capture_entries().empty());

  EventStream events(*program);
  ASSERT_TRUE(events.wait_connected());
  // A microphone named in the options but not present does not fail the start. The recording uses
  // the default input, and both the reply and a separate event name the device that was asked for.
  const auto started = program->invoke("start_capture", R"({"options": {"mic_device_id": "Unplugged Mic"}})");
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  EXPECT_EQ(started["ok"]["mic_fell_back_to_default"], true);
  EXPECT_EQ(started["ok"]["requested_mic_device_id"], "Unplugged Mic");
  const auto fell_back = events.wait_event("mic:fell_back_to_default");
  ASSERT_TRUE(fell_back);
  EXPECT_EQ(*fell_back, R"({"requested_device_id":"Unplugged Mic","active_device":"Fake Mic"})");
  EXPECT_LT(position(events.text(), "capture:started"), position(events.text(), "mic:fell_back_to_default"));
  ASSERT_TRUE(program->invoke("stop_capture").contains("ok"));

  // A microphone that cannot open fails the start and takes its placeholder with it.
  ASSERT_TRUE(program->invoke("set_mic_device", R"({"deviceId": "Broken Mic"})").contains("ok"));
  const auto refused = program->invoke("start_capture");
  ASSERT_TRUE(refused.contains("error"));
  EXPECT_NE(refused["error"].get<std::string>().find("device busy"), std::string::npos) << refused.dump();
  EXPECT_TRUE(capture_entries().empty());

  // The speakers are missing because they are no input. Broken Mic is listed, and counted as
  // available in mic_status, although opening it fails: presence is reported here, not whether it
  // works.
  const auto mics = program->invoke("list_input_devices")["ok"];
  EXPECT_EQ(mics, json::parse(R"([{"id":"Fake Mic","label":"Fake Mic","is_default":true},
                                  {"id":"Broken Mic","label":"Broken Mic","is_default":false},
                                  {"id":"Quiet Mic","label":"Quiet Mic","is_default":false},
                                  {"id":"Dead Mic","label":"Dead Mic","is_default":false}])"));
  EXPECT_EQ(program->invoke("mic_status")["ok"], json({{"pinned_device_id", "Broken Mic"},
                                                       {"pinned_device_available", true},
                                                       {"system_default_label", "Fake Mic"},
                                                       {"any_device_available", true}}));
  // An empty device id removes the fixed choice, and the setting reads back as null, so the system
  // default applies again.
  ASSERT_TRUE(program->invoke("set_mic_device", R"({"deviceId": ""})")["ok"]["mic_device_id"].is_null());
  EXPECT_TRUE(events.wait_event("mic:devices_changed"));
  EXPECT_EQ(program->invoke("mic_status")["ok"]["pinned_device_id"], nullptr);
  EXPECT_EQ(program->invoke("system_audio_permission"), json({{"ok", "granted"}}));
}

// A recording with no samples still ends in a successful stop and a note. The problem is reported
// twice, as capture_fault in the reply and as an event that follows capture:stopped and carries
// the new note's id.
TEST_F(RecordingBridgeTest, ARecordingWithoutAudioIsANoteWithAFault) {
  auto program = start();
  consent(*program);
  EventStream events(*program);
  ASSERT_TRUE(events.wait_connected());
  ASSERT_TRUE(
      program->invoke("start_capture", R"({"options": {"mic_device_id": "Dead Mic"}})").contains("ok"));
  const auto stopped = program->invoke("stop_capture", R"({"options": null})");
  ASSERT_TRUE(stopped.contains("ok")) << stopped.dump();
  EXPECT_EQ(stopped["ok"]["capture_fault"], json({{"kind", "no_samples"}}));
  const auto fault = events.wait_event("capture:fault");
  ASSERT_TRUE(fault);
  // Parsed before comparing, so that the order of the keys does not matter here.
  EXPECT_EQ(json::parse(*fault),
            json({{"note_id", stopped["ok"]["note"]["id"]},
                  {"kind", "no_samples"},
                  {"message", "This recording captured no audio \u2014 check your microphone and try again."},
                  {"partial", false}}));
  EXPECT_LT(position(events.text(), "capture:stopped"), position(events.text(), "capture:fault"));
  EXPECT_EQ(program->invoke("list_notes")["ok"].size(), 1u);
}

// Tokens count up with each start_mic_test call: the failed Broken Mic takes 1, Quiet Mic 2 and
// the default microphone 3. The events repeat the token, which lets a listener tell a test that is
// ending from the one that replaced it.
TEST_F(RecordingBridgeTest, MicrophoneTestTokensAndLevels) {
  auto program = start();
  EventStream events(*program);
  ASSERT_TRUE(events.wait_connected());
  // A start that fails still uses up its token.
  const auto failed = program->invoke("start_mic_test", R"({"deviceId": "Broken Mic"})");
  ASSERT_TRUE(failed.contains("error")) << failed.dump();
  const auto quiet = program->invoke_ordered("start_mic_test", R"({"deviceId": "Quiet Mic"})");
  ASSERT_TRUE(quiet.contains("ok")) << quiet.dump();
  EXPECT_EQ(quiet["ok"].dump(),
            R"({"token":2,"max_duration_ms":10000,"active_device":"Quiet Mic","fell_back_to_default":false,)"
            R"("requested_device_id":"Quiet Mic"})");
  const auto level = events.wait_event("mic_test:level");
  ASSERT_TRUE(level);
  // The logarithm of a zero level has no finite value, so silence is expected as the floor of -90
  // dB.
  EXPECT_EQ(*level, R"({"token":2,"rms":0.0,"peak":0.0,"rms_db":-90.0,"peak_db":-90.0})");

  // Starting a test while another runs ends the earlier one, hence the stopped event with token 2.
  // The empty id selects the default input, and the reply then has no requested_device_id.
  const auto next = program->invoke("start_mic_test", R"({"deviceId": ""})");
  EXPECT_EQ(next["ok"]["token"], 3);
  EXPECT_EQ(next["ok"]["active_device"], "Fake Mic");
  EXPECT_FALSE(next["ok"].contains("requested_device_id"));
  const auto stopped = events.wait_event("mic_test:stopped");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(json::parse(*stopped)["token"], 2);
  EXPECT_EQ(program->invoke("stop_mic_test"), json({{"ok", nullptr}}));
  // Searched by token in the whole text, because a stopped event for token 2 is already there.
  EXPECT_TRUE(
      wait_until([&] { return events.text().find(R"("token":3,"elapsed_ms")") != std::string::npos; }));
  // Nothing runs now: a stop says nothing.
  EXPECT_EQ(program->invoke("stop_mic_test"), json({{"ok", nullptr}}));
}

TEST_F(RecordingBridgeTest, TrayEntriesStartAndStop) {
  auto program = start();
  consent(*program);
  EventStream events(*program);
  ASSERT_TRUE(events.wait_connected());
  auto http = program->client();
  const httplib::Headers auth{{"Authorization", "Bearer " + program->token()}};
  // Returns the HTTP status, or -1 if no response came, so a lost connection shows up as a failed
  // comparison and not as access to an empty result.
  auto click = [&](const std::string& id) {
    const auto response = http.Post(("/test/tray/" + id).c_str(), auth, "", "application/json");
    return response ? response->status : -1;
  };
  // Sent without the bearer token: it must be refused before the authorized click starts the
  // recording.
  EXPECT_EQ(http.Post("/test/tray/start_recording", "", "application/json")->status, 401);
  ASSERT_EQ(click("start_recording"), 200);
  ASSERT_TRUE(events.wait_event("capture:started"));
  EXPECT_EQ(program->invoke("capture_status")["ok"]["state"], "recording");
  ASSERT_EQ(click("stop_recording"), 200);
  ASSERT_TRUE(events.wait_event("capture:stopped"));
  // Polled, so the test does not depend on the state already being idle at the moment the stopped
  // event arrives.
  EXPECT_TRUE(wait_until([&] { return program->invoke("capture_status")["ok"]["state"] == "idle"; }));
  EXPECT_EQ(program->invoke("list_notes")["ok"].size(), 1u);
}

// The request carries a valid token, so the 404 shows that the route itself is absent and not that
// access was denied.
TEST_F(RecordingBridgeTest, TheTrayHookNeedsItsVariable) {
  auto env = environment();
  env.variables.erase("KELVANTO_TEST_TRAY");
  Program program(env);
  ASSERT_TRUE(program.wait_for_bridge());
  auto http = program.client();
  const auto response =
      http.Post("/test/tray/start_recording",
                httplib::Headers{{"Authorization", "Bearer " + program.token()}}, "", "application/json");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 404);
}

// Reads four bytes from the highest down, the reverse of le in tone_wav; the bytes 2C 01 00 00
// give 300. The cast keeps bytes above 0x7F from turning negative. The caller must make sure that
// offset + 4 lies within the string.
std::uint32_t le32_at(const std::string& bytes, std::size_t offset) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[offset + i]);
  return value;
}

// SIGKILL gives the program no chance to close its file or finish the draft, so the second program
// on the same vault has to do both. It runs once per audio format, since each has its own way of
// being repaired.
TEST_F(RecordingBridgeTest, AKilledRecordingBecomesANoteAtTheNextStart) {
  for (const std::string format : {"flac", "wav"}) {
    SCOPED_TRACE(format);
    auto env = environment();
    env.variables["KELVANTO_RECORDING_FORMAT"] = format;
    // Each format gets its own vault, so the list after the restart holds exactly one note.
    env.variables["KELVANTO_VAULT"] = (dir.path() / ("vault-" + format)).string();
    const fs::path vault_root = env.variables["KELVANTO_VAULT"];
    const fs::path drafts = vault_root / ".kelvanto" / "captures";
    std::string draft_id;
    {
      // The inner scope destroys the first Program before the second one starts on the same vault;
      // draft_id is declared outside because the checks after the restart need it.
      Program program(env);
      ASSERT_TRUE(program.wait_for_bridge());
      consent(program);
      const auto started = program.invoke("start_capture");
      ASSERT_TRUE(started.contains("ok")) << started.dump();
      draft_id = started["ok"]["draft_id"];
      // A few blocks reach the file.
      std::this_thread::sleep_for(1500ms);
      kill(program.pid(), SIGKILL);
      program.wait_for_exit();
    }
    const auto audio = drafts / draft_id / ("audio." + format);
    ASSERT_TRUE(fs::exists(audio));
    // 44 bytes is the length of the WAV header, so a larger WAV file holds samples and not just
    // its header.
    EXPECT_GT(fs::file_size(audio), 44u);
    // About 1.5 seconds were recorded. With this pause, a duration counted up to the restart would
    // come to 3 seconds or more and exceed the limit of 2 checked below.
    std::this_thread::sleep_for(1500ms);  // the restart comes later than the last write

    Program program(env);
    ASSERT_TRUE(program.wait_for_bridge());
    // Checked without polling: the recovery has to be complete by the time the bridge answers.
    EXPECT_FALSE(fs::exists(drafts / (draft_id + ".md")));
    const auto notes = program.invoke("list_notes")["ok"];
    ASSERT_EQ(notes.size(), 1u) << notes.dump();
    // The note ends at the recording's last write, not at the restart.
    EXPECT_LE(notes[0]["duration_seconds"].get<std::int64_t>(), 2);
    const fs::path note = vault_root / notes[0]["path"].get<std::string>();
    const fs::path recovered = note.parent_path() / note.stem() / ("audio." + format);
    ASSERT_TRUE(fs::exists(recovered));
    // For FLAC the decoder's own test mode judges the file; for WAV the two size fields in the
    // header are compared with the real file length.
    if (format == "flac") {
      EXPECT_EQ(std::system(("flac -t -s " + recovered.string()).c_str()), 0);
    } else {
      const auto bytes = testing::read_file(recovered);
      // The RIFF size at offset 4 leaves out the first 8 bytes, and the data size at offset 40
      // leaves out the whole 44-byte header. A file of 32044 bytes must hold 32036 and 32000.
      EXPECT_EQ(le32_at(bytes, 4), bytes.size() - 8);
      EXPECT_EQ(le32_at(bytes, 40), bytes.size() - 44);
    }
    // Recovered as a pending transcription, which the start-up resume then runs.
    EXPECT_TRUE(wait_until([&] {
      // Transcription goes on after the bridge is up, so the note is read again until its status
      // changes.
      return testing::read_file(note).find("processing_status: transcribed") != std::string::npos;
    })) << testing::read_file(note);
    EXPECT_NE(
        program.error_output().find("recovered recording draft " + draft_id + " left by an earlier run"),
        std::string::npos);
  }
}

// Real capture from the test run's PulseAudio daemon: speech played into the null sink reaches
// the default source, which the recording takes as its microphone.
TEST_F(RecordingBridgeTest, RecordsSpeechFromTheSoundServer) {
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "no private PulseAudio daemon";
  const auto speech = dir.path() / "speech.wav";
  ASSERT_EQ(std::system(("espeak-ng -w " + speech.string() +
                         " 'the quarterly budget review covers the budget for next year'")
                            .c_str()),
            0);
  auto program = start(/*fake_audio=*/false);
  consent(*program);
  EventStream events(*program);
  ASSERT_TRUE(events.wait_connected());
  const auto started = program->invoke("start_capture");
  ASSERT_TRUE(started.contains("ok")) << started.dump() << program->error_output();
  EXPECT_EQ(std::system(("paplay " + speech.string()).c_str()), 0);
  // The speech engine is scripted here too, so a partial shows only that audio windows are being
  // processed. That the played sound arrived is shown by ever_audible after the stop.
  ASSERT_TRUE(events.wait_event("transcription:partial"));
  const auto stopped = program->invoke("stop_capture");
  ASSERT_TRUE(stopped.contains("ok")) << stopped.dump();
  EXPECT_EQ(stopped["ok"]["lane_health"]["mic"]["ever_audible"], true);
  EXPECT_EQ(program->invoke("system_audio_permission"), json({{"ok", "granted"}}));
}

// A sound right after the start and one right before the stop both reach the file whole: the
// microphone's first run is not held back, and what the server captured is read before it closes.
TEST_F(RecordingBridgeTest, TheFirstAndTheLastMomentsReachTheFile) {
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "no private PulseAudio daemon";
  const auto head = dir.path() / "head.wav";
  const auto tail = dir.path() / "tail.wav";
  // The first file starts with its tone at once, 25 windows long. The second opens with 600 ms of
  // silence, which separates the bursts, and ends with its 10-window tone, so that tone is the
  // last thing played before the stop.
  testing::write_file(head, tone_wav(0, 250));
  testing::write_file(tail, tone_wav(600, 100));
  auto program = start(/*fake_audio=*/false);
  consent(*program);
  EventStream events(*program);
  ASSERT_TRUE(events.wait_connected());
  ASSERT_TRUE(program->invoke("start_capture").contains("ok")) << program->error_output();
  ASSERT_TRUE(events.wait_event("capture:started"));
  EXPECT_EQ(std::system(("paplay " + head.string()).c_str()), 0);
  // paplay returns once the sink has played the burst; the stop follows at once.
  EXPECT_EQ(std::system(("paplay " + tail.string()).c_str()), 0);
  const auto stopped = program->invoke("stop_capture");
  ASSERT_TRUE(stopped.contains("ok")) << stopped.dump();
  const auto& note = stopped["ok"]["note"];
  const fs::path path = vault() / note["path"].get<std::string>();
  const auto lane = microphone_lane(path.parent_path() / note["audio"].get<std::string>());
  const auto runs = tone_runs(lane);
  ::testing::Test::RecordProperty("audio_ms", std::to_string(lane.size() / 16));
  ::testing::Test::RecordProperty("duration_ms",
                                  std::to_string(stopped["ok"]["duration_ms"].get<std::uint64_t>()));
  // Lists each run as start+length in milliseconds for the failure message; a run (30, 25) appears
  // as 300+250.
  std::string found;
  for (const auto& [first, windows] : runs)
    found += " " + std::to_string(first * 10) + "+" + std::to_string(windows * 10);
  ASSERT_EQ(runs.size(), 2U) << "bursts at (ms):" << found << " in " << lane.size() / 16 << " ms of audio";
  EXPECT_GE(runs[0].second, 22U) << "the first burst, 25 windows long";
  // The test daemon's path from its sink to the microphone may still hold a few tens of ms under
  // load when the stop comes; without the stop's wait for what the server captured, over half goes.
  EXPECT_GE(runs[1].second, 6U) << "the last burst, 10 windows long";
  // Counted in 10 ms windows, the silence is 60 long, and more than 40 is required to leave room
  // for playback timing. If the first run is (30, 25), the second must start after window 95.
  EXPECT_GT(runs[1].first, runs[0].first + runs[0].second + 40) << "600 ms apart";
}

}  // namespace
}  // namespace kelvanto::app
