// The desktop side of the companion exchange, against small fake companion scripts.
#include "kelvanto/transcriber/asr_client.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <limits>

#include "test_support.hpp"

namespace kelvanto::transcriber {
namespace {

using testing::EnvVar;
using testing::TempDir;

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The segment text has outer spaces and its words have confidences 0.9 and 0.8;
// ResponseBecomesATranscript needs both, for the trimming and for the mean of 0.85.
constexpr std::string_view kValidResult =
    R"({"version":"v2","model_repo":"FluidInference/parakeet-tdt-0.6b-v2-coreml","warmed":false,"load_ms":5,)"
    R"("decode_ms":7,"audio_ms":1500,"rtfx":214.28572,"confidence":0.9,"text":"Hello world","words":[],)"
    R"("segments":[{"start_ms":0,"end_ms":600,"text":" Hello world ","words":[)"
    R"({"start_ms":0,"end_ms":300,"text":"Hello","confidence":0.9},{"start_ms":320,"end_ms":600,"text":"world","confidence":0.8}]}]})";

// Every script in a test shares request.json and out.json. A new request overwrites the old one,
// while a result can outlive its run, so a test that expects no result must remove the file first.
class AsrClientTest : public ::testing::Test {
 protected:
  // A companion that keeps its request in request.json and then runs `body` (with $out the result path).
  std::filesystem::path companion(const std::string& body) {
    const auto path = dir / ("companion-" + std::to_string(++scripts_) + ".sh");
    // The script reads its input to the end first, so it gets no further until the client closes
    // the pipe. The shell drops trailing newlines from the captured request. sed takes the text
    // between the quotes after out_path, which works only for paths without quotes or escapes. The
    // temporary stream closes at the end of this statement, before the script can be run.
    std::ofstream(path) << "#!/bin/sh\nreq=$(cat)\nprintf '%s' \"$req\" > '" << (dir / "request.json").string()
                        << "'\nout=$(printf '%s' \"$req\" | sed -n 's/.*\"out_path\":\"\\([^\"]*\\)\".*/\\1/p')\n"
                        << body << "\n";
    // A file created by ofstream has no execute permission, and without it the spawn would fail.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }
  std::string request_seen() const { return read_text(dir / "request.json"); }
  // The model folder and the recording need not exist, since the fake companions never open them.
  // Only the result path has to be writable.
  AsrRequest transcribe_request() const {
    return {"/data/models/asr/models", (dir / "out.json").string(), "/rec/a b.wav", "v2", false};
  }
  std::expected<AsrResponse, TranscriberError> run(const std::filesystem::path& program,
                                                   std::chrono::seconds timeout = std::chrono::seconds(30)) {
    return run_asr_sidecar(program, transcribe_request(), timeout);
  }
  // Builds the shell line that writes the document to the result path. Inside single quotes only
  // the quote itself is special, so it becomes '\'', which closes the string, adds a quote and
  // opens it again. printf adds no newline, so an empty document makes an empty file.
  std::string write_result(std::string_view document) {
    std::string escaped;
    for (char c : document) {
      if (c == '\'') {
        escaped += "'\\''";
      } else {
        escaped += c;
      }
    }
    return "printf '%s' '" + escaped + "' > \"$out\"";
  }

  TempDir dir;
  int scripts_ = 0;
};

// The raw JSON is compared, so a changed key order fails just like a changed value.
TEST_F(AsrClientTest, RequestsCarryTheirKeysInOrder) {
  const auto program = companion(write_result(kValidResult));
  ASSERT_TRUE(run(program));
  EXPECT_EQ(request_seen(), R"({"model_dir":"/data/models/asr/models","out_path":")" + (dir / "out.json").string() +
                                R"(","audio_path":"/rec/a b.wav","version":"v2","warm":false})");
  // Without a recording the audio_path key is left out altogether, not written as null.
  const AsrRequest warm{"/m", (dir / "out.json").string(), std::nullopt, "v2", true};
  ASSERT_TRUE(run_asr_sidecar(program, warm, kAsrWarmTimeout));
  EXPECT_EQ(request_seen(), R"({"model_dir":"/m","out_path":")" + (dir / "out.json").string() +
                                R"(","version":"v2","warm":true})");
}

// The script writes a complete result and then exits with 1; the response must still be accepted.
TEST_F(AsrClientTest, ValidResultCountsWhateverTheExitStatus) {
  auto response = run(companion(write_result(kValidResult) + "\nexit 1"));
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->text, "Hello world");
  EXPECT_EQ(response->audio_ms, 1500);
  ASSERT_EQ(response->segments.size(), 1u);
  EXPECT_EQ(response->segments[0].words.size(), 2u);
}

TEST_F(AsrClientTest, FailureTexts) {
  struct Case {
    std::string body;
    std::string message;
  };
  const auto missing = "No such file or directory (os error 2)";
  // The first three cases write a file, and its content alone decides the message; text after a
  // complete object makes it unusable. The last two write none, so the exit status and stderr are
  // quoted: carriage returns vanish, lines are joined with a bar, and the invalid byte becomes
  // U+FFFD. A process ended by a signal has no exit code, hence None.
  const Case cases[] = {
      {write_result(R"({"error":"ASR models not found"})") + "\nexit 1", "whisper: asr sidecar error: ASR models not found"},
      {write_result(""), "whisper: asr sidecar response was neither an AsrResponse nor an error payload"},
      {write_result(R"({"version":"v2"} trailing)"),
       "whisper: asr sidecar response was neither an AsrResponse nor an error payload"},
      {"printf 'first line\\r\\nsecond \\377 line\\n' >&2\nexit 3",
       std::string("whisper: asr sidecar wrote no response (exit Some(3), stderr: first line | second \uFFFD line): ") +
           missing},
      {"kill -9 $$", std::string("whisper: asr sidecar wrote no response (exit None, stderr: ): ") + missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // A result left by the case before could be taken for this one's answer.
    std::filesystem::remove(dir / "out.json");
    auto response = run(companion(c.body));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message(), c.message);
  }
}

TEST_F(AsrClientTest, HungCompanionIsKilledAtTheDeadline) {
  // The companion's own child holds the pipes open too: the whole group goes.
  const auto program = companion("sleep 60 &\nsleep 60");
  const auto started = std::chrono::steady_clock::now();
  auto response = run(program, std::chrono::seconds(1));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(), "whisper: asr sidecar timed out after 1 s");
  // The bound leaves a slow machine plenty of room after the 1 s deadline, yet stays far below the
  // 60 s of the sleeps, so passing it shows that nothing waited for them.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  // Zero is also what audio_header_duration_ms gives for an unreadable header, so such a recording
  // gets 300 s. For 200 s of audio the wait is 400 s.
  EXPECT_EQ(asr_transcribe_timeout(0), std::chrono::seconds(300));
  EXPECT_EQ(asr_transcribe_timeout(200'000), std::chrono::seconds(400));
}

TEST_F(AsrClientTest, SpawnAndWriteFailuresNeverRaiseSignals) {
  // A companion that is gone before it reads: the write fails instead of ending this process.
  AsrRequest request = transcribe_request();
  // One mebibyte is more than a pipe buffers by default, so the write cannot finish unless
  // somebody reads.
  request.model_dir = std::string(1 << 20, 'm');
  // Written by hand because scripts from companion() begin by reading all their input.
  const auto quits = dir / "quits.sh";
  std::ofstream(quits) << "#!/bin/sh\nexit 0\n";
  std::filesystem::permissions(quits, std::filesystem::perms::owner_all);
  auto closed = run_asr_sidecar(quits, request, std::chrono::seconds(30));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "whisper: asr sidecar stdin write failed: Broken pipe (os error 32)");

  const auto not_executable = dir / "plain.txt";
  std::ofstream(not_executable) << "x";
  auto spawn = run(not_executable);
  ASSERT_FALSE(spawn);
  EXPECT_EQ(spawn.error().message(), "whisper: asr sidecar spawn failed: Permission denied (os error 13)");
}

// find_asr_sidecar takes the path from the environment and AsrRunner takes it directly; both must
// refuse a folder and a missing file.
TEST_F(AsrClientTest, FindsTheCompanionThroughTheVariableOnly) {
  const auto program = companion("exit 0");
  {
    EnvVar variable(kAsrSidecarVariable.data(), program.string());
    EXPECT_EQ(find_asr_sidecar(), program);
    EXPECT_TRUE(AsrRunner(program).is_available());
  }
  // A folder or a missing file does not count; nothing lies beside the test program.
  for (const auto& value : {dir.path(), dir / "missing"}) {
    EnvVar variable(kAsrSidecarVariable.data(), value.string());
    EXPECT_EQ(find_asr_sidecar(), std::nullopt);
    EXPECT_FALSE(AsrRunner(value).is_available());
  }
}

TEST_F(AsrClientTest, ResultFilesLiveInAPrivateFolder) {
  const auto first = asr_output_path();
  const auto second = asr_output_path();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->parent_path(), second->parent_path());
  EXPECT_NE(*first, *second);
  // The process id keeps the names of two running programs apart, and the check above shows that
  // names also differ within one process.
  const auto prefix = "kelvanto-asr-" + std::to_string(::getpid()) + "-";
  EXPECT_TRUE(first->filename().string().starts_with(prefix)) << *first;
  EXPECT_TRUE(first->filename().string().ends_with(".json"));
  // Only a name is handed out. As the file does not exist yet, a companion that writes nothing is
  // noticed by its absence.
  EXPECT_FALSE(std::filesystem::exists(*first));
  struct stat info{};
  ASSERT_EQ(::stat(first->parent_path().c_str(), &info), 0);
  // st_mode also holds the file type, which the mask removes; 0700 leaves access to the owner
  // alone.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(AsrClientTest, ResponseBecomesATranscript) {
  auto response = decode_asr_response(kValidResult);
  ASSERT_TRUE(response);
  // Negative times must end as 0 and not wrap to huge unsigned values, and with no words to
  // average the confidence must stay empty.
  response->segments.push_back({-5, -1, "no words", {}});
  response->audio_ms = -3;
  const auto wav = dir / "a.wav";
  testing::write_wav(wav, std::vector<std::int16_t>(100), 44100, 2);
  const auto doc = asr_response_to_transcript(*response, wav);
  // The owner and the -coreml ending are gone from the repository name and the version is
  // appended, which is why v2 appears twice.
  EXPECT_EQ(doc.model, "parakeet-tdt-0.6b-v2-v2");
  EXPECT_EQ(doc.language, "en");
  EXPECT_EQ(doc.source_path, wav);
  EXPECT_EQ(doc.duration_ms, 0u);
  EXPECT_EQ(doc.source_sample_rate_hz, 44100u);
  EXPECT_EQ(doc.source_channels, 2u);
  ASSERT_EQ(doc.segments.size(), 2u);
  EXPECT_EQ(doc.segments[0].text, "Hello world");
  EXPECT_EQ(doc.segments[0].end_ms, 600u);
  ASSERT_TRUE(doc.segments[0].confidence);
  // The mean of the word confidences: (0.9 + 0.8) / 2 = 0.85.
  EXPECT_FLOAT_EQ(*doc.segments[0].confidence, 0.85f);
  EXPECT_EQ(doc.segments[1].start_ms, 0u);
  EXPECT_EQ(doc.segments[1].end_ms, 0u);
  EXPECT_FALSE(doc.segments[1].confidence);

  // Four marker bytes give no rate or channel count to read, so the transcript states 16000 Hz and
  // one channel.
  const auto flac = dir / "a.flac";
  std::ofstream(flac) << "fLaC";
  const auto other = asr_response_to_transcript(*response, flac);
  EXPECT_EQ(other.source_sample_rate_hz, 16000u);
  EXPECT_EQ(other.source_channels, 1u);
}

TEST_F(AsrClientTest, HeaderLengthsBoundTheWait) {
  const auto wav = dir / "long.wav";
  // Two channels of 48000 samples for 3 seconds, interleaved, which is 144000 frames or 3000 ms.
  testing::write_wav(wav, std::vector<std::int16_t>(2 * 48000 * 3), 48000, 2);
  EXPECT_EQ(audio_header_duration_ms(wav), 3000u);
  const auto flac = dir / "long.flac";
  ASSERT_EQ(testing::run("flac --silent --force -o " + testing::quoted(flac) + " " + testing::quoted(wav)), 0);
  EXPECT_EQ(audio_header_duration_ms(flac), 3000u);
  std::ofstream(dir / "junk.wav") << "RIFF";
  EXPECT_EQ(audio_header_duration_ms(dir / "junk.wav"), 0u);
}

TEST(AsrProtocol, RequestDecodingIsStrict) {
  // Null counts as absent for warm and version, the unknown language key is ignored, and the keys
  // may come in any order.
  auto request = decode_asr_request(R"({"warm":null,"out_path":"/o","model_dir":"/m","language":"en","version":null})");
  ASSERT_TRUE(request) << request.error().to_string();
  EXPECT_EQ(request->model_dir, "/m");
  EXPECT_FALSE(request->warm);
  EXPECT_FALSE(request->version);
  // In turn: a string for a boolean, a number for a path, a repeated key, an array in place of the
  // object, and a missing out_path.
  for (const std::string_view bad : {R"({"model_dir":"/m","out_path":"/o","warm":"true"})",
                                     R"({"model_dir":"/m","out_path":"/o","audio_path":5})",
                                     R"({"model_dir":"/m","out_path":"/o","out_path":"/p"})", R"([])", R"({"model_dir":"/m"})"}) {
    EXPECT_FALSE(decode_asr_request(bad)) << bad;
  }
}

TEST(AsrProtocol, ResponseEncodingIsCompactAndFinite) {
  AsrResponse response;
  response.version = "v2";
  response.model_repo = "a/b";
  response.rtfx = 1.5f;
  // Must be written as 0.1, the shortest text that gives the same float, and not with the extra
  // digits it shows when widened to double.
  response.confidence = 0.1f;
  response.words = {{0, 10, "x/y", 1.0f}};
  auto text = encode_asr_response(response);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"version":"v2","model_repo":"a/b","warmed":false,"load_ms":0,"decode_ms":0,"audio_ms":0,)"
                   R"("rtfx":1.5,"confidence":0.1,"text":"","words":[{"start_ms":0,"end_ms":10,"text":"x/y",)"
                   R"("confidence":1.0}],"segments":[]})");
  EXPECT_EQ(decode_asr_response(*text), response);
  // JSON has no notation for NaN, so encoding fails and names the field instead of writing text
  // that no parser accepts.
  response.words[0].confidence = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(encode_asr_response(response).error(), "word confidence is not a finite number");
  EXPECT_EQ(*encode_asr_error({"bad /path"}), R"({"error":"bad /path"})");
}

}  // namespace
}  // namespace kelvanto::transcriber
