// The model commands through the real program's bridge, against a loopback HTTPS server that
// stands in for the model hosts (KELVANTO_TEST_MODEL_SOURCES, KELVANTO_TEST_CA_FILE).

#include <gtest/gtest.h>

#include <thread>

#include "../../../platform/tests/https_model_server.hpp"
#include "../program_harness.hpp"
#include "kelvanto/base/sha256.hpp"
#include "kelvanto_test_paths.hpp"

namespace kelvanto::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using testing::EventStream;
using testing::Program;
using testing::ProgramEnvironment;
using testing::TempDir;

constexpr std::string_view kBlocked =
    "Model download blocked: the download has not been authorised. Accept the one-time download prompt "
    "first.";
constexpr std::string_view kSemanticBlocked =
    "Semantic search setup blocked: acknowledge the current on-device model download first.";
constexpr const char* kSpeechFile = "ggml-large-v3-turbo-q5_0.bin";

// Gives repeatable content that differs by seed: seed 1 starts 1, 32, 63 and wraps at index 9,
// where 280 % 251 is 29. Different seeds and sizes give the files different digests, so one served
// in place of another would fail verification.
std::string bytes_of(std::size_t size, int seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + seed) % 251);
  return bytes;
}

// Needs ordered_json: plain json sorts its keys, which would hide a change in the order the
// program sent.
std::vector<std::string> keys_of(const ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// The server and the file contents are shared by the whole suite. Each test has its own folder and
// writes its own source table there with serve_all, before it starts the program that will read
// it.
class ModelCommandsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = new kelvanto::testing::HttpsModelServer;
    files = new std::map<std::string, std::string>{
        {kSpeechFile, bytes_of(400'000, 1)},
        {"wespeaker_en_voxceleb_resnet34.onnx", bytes_of(150'000, 2)},
        {"Qwen3.5-4B-Q4_K_M.gguf", bytes_of(200'000, 3)},
        {"Qwen3-Embedding-0.6B-f16.gguf", bytes_of(200'000, 4)},
        {"big.bin", bytes_of(1'500'000, 5)},
        {"ggml-parakeet-tdt-0.6b-v3-q4_0.bin", bytes_of(100'000, 6)},
    };
    // Each file is served under its catalogue name, so a route plus the name makes its address.
    for (const auto& [name, bytes] : *files) server->serve(name, bytes);
    // The segmentation model comes inside a bzip2 tar archive.
    TempDir staging;
    const fs::path member = staging / "sherpa-onnx-pyannote-segmentation-3-0" / "model.onnx";
    testing::write_file(member, "segmentation model bytes");
    // The archive is written straight into the served folder. Its bytes then go into the map as
    // well, because the digest in the source table covers the archive and not the model inside it.
    const fs::path archive = server->serve_dir() / "sherpa-onnx-pyannote-segmentation-3-0.tar.bz2";
    const std::string tar = "tar -C '" + staging.path().string() + "' -cjf '" + archive.string() +
                            "' sherpa-onnx-pyannote-segmentation-3-0/model.onnx";
    // Needs a tar with bzip2 support on the machine. A failure here stops the set-up before the
    // archive is read.
    ASSERT_EQ(std::system(tar.c_str()), 0);
    (*files)["sherpa-onnx-pyannote-segmentation-3-0.tar.bz2"] = testing::read_file(archive);
  }
  static void TearDownTestSuite() {
    // The suite owns both objects through raw pointers, so they live until its last test has
    // finished.
    delete server;
    delete files;
  }

  // Every catalogue file served from `route` ("/files/", "/stall/", "/drip/") with its digest.
  void serve_all(const std::string& route = "/files/",
                 std::map<std::string, std::string> overrides = {}) const {
    json table = json::object();
    for (const auto& [name, bytes] : *files)
      table[name] = {{"url", server->url(route + name)}, {"sha256", base::sha256_hex(bytes)}};
    // The other speech models are served with the same bytes as the main one. Their catalogue
    // names still differ, so they count as separate downloads with separate target files.
    for (const auto& name : {"ggml-small.bin", "ggml-large-v3-turbo.bin", "ggml-base.bin", "ggml-base.en.bin",
                             "ggml-tiny.en.bin", "ggml-tiny.bin"})
      table[name] = {{"url", server->url(route + std::string(kSpeechFile))},
                     {"sha256", base::sha256_hex(files->at(kSpeechFile))}};
    // The segmentation row's file comes out of the archive: its row is keyed by the model's name.
    const std::string archive = "sherpa-onnx-pyannote-segmentation-3-0.tar.bz2";
    table["pyannote-segmentation-3-0.onnx"] = {{"url", server->url(route + archive)},
                                               {"sha256", base::sha256_hex(files->at(archive))}};
    // An override changes the address and leaves the digest. A test that redirects a file to other
    // bytes and wants it to pass verification must call set_digest too.
    for (const auto& [name, url] : overrides) table[name]["url"] = server->url(url);
    testing::write_file(sources(), table.dump());
  }
  // Rewrites one row and keeps the rest, so serve_all must have run first. It may also be called
  // while the program is running, to change what the next download expects.
  void set_digest(const std::string& name, const std::string& digest) const {
    json table = json::parse(testing::read_file(sources()));
    table[name]["sha256"] = digest;
    testing::write_file(sources(), table.dump());
  }

  fs::path sources() const { return dir / "sources.json"; }
  // The folder the program derives from XDG_DATA_HOME. Tests look here directly, so they see what
  // is on disk and not just what a reply claims.
  fs::path models() const { return dir / "data" / "ing.kelvanto.app" / "models"; }

  // Data, home and vault all lie inside the test's own folder, so tests share no settings, consent
  // or models. A given binary is started in place of the harness's usual one.
  ProgramEnvironment environment(std::optional<fs::path> binary = std::nullopt) const {
    return ProgramEnvironment{{{"XDG_DATA_HOME", (dir / "data").string()},
                               {"HOME", (dir / "home").string()},
                               {"KELVANTO_VAULT", (dir / "vault").string()},
                               {"KELVANTO_LOG", "info"},
                               {"KELVANTO_TEST_CA_FILE", server->ca_file().string()},
                               {"KELVANTO_TEST_MODEL_SOURCES", sources().string()}},
                              std::nullopt,
                              binary};
  }

  // A reply that succeeded gives "(no error)", so a comparison with an expected message fails
  // readably instead of throwing.
  static std::string error_of(const json& reply) { return reply.value("error", std::string("(no error)")); }

  // Waits for `text` in the event stream (the event is sent before the command answers).
  static bool saw(EventStream& events, const std::string& text) {
    // 1000 tries of 10 ms give the stream about ten seconds.
    for (int i = 0; i < 1000; ++i) {
      if (events.text().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // The stream without the resource sampler's "metrics:tick" blocks, which arrive every few
  // seconds whatever the commands do.
  static std::string without_ticks(std::string text) {
    constexpr std::string_view kTick = "event: metrics:tick\n";
    // A blank line ends an event, so the end of a block is the "\n\n" after its name, and the 2
    // removes that as well. The search goes on from the same position, because the text after the
    // block has moved there. A block still arriving is cut to the end of the text.
    for (auto at = text.find(kTick); at != std::string::npos; at = text.find(kTick, at)) {
      const auto end = text.find("\n\n", at);
      text.erase(at, end == std::string::npos ? std::string::npos : end + 2 - at);
    }
    return text;
  }

  // A folder that does not exist has no partial files. The search is recursive because model
  // families keep their files in subfolders such as "summarize" and "diarize".
  static bool any_partial(const fs::path& folder) {
    std::error_code ec;
    if (!fs::exists(folder, ec)) return false;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
      if (entry.path().string().ends_with(".partial")) return true;
    return false;
  }

  static inline kelvanto::testing::HttpsModelServer* server = nullptr;
  static inline std::map<std::string, std::string>* files = nullptr;
  TempDir dir;
};

// Goes through the commands before any consent, then after a refusal, and finally checks that all
// this left no folder, no event and no request to the server.
TEST_F(ModelCommandsTest, EachGateComesFirstAndTheFixedRepliesHold) {
  serve_all();
  Program program(environment());
  ASSERT_TRUE(program.wait_for_bridge()) << program.error_output();
  EventStream events(program);
  ASSERT_TRUE(events.wait_connected());

  const auto state = program.invoke_ordered("model_download_disclosure_state")["ok"];
  EXPECT_EQ(state.dump(),
            R"x({"should_prompt":true,"previously_accepted":false,"previously_declined":false,)x"
            R"x("default_model_installed":false,"default_model_key":"large-v3-turbo-q5_0",)x"
            R"x("display_name":"high accuracy, compact (multilingual)","approx_size_mb":548,)x"
            R"x("download_host":"huggingface.co"})x");
  // The unknown key must not show in the answer: consent is checked before the key, so all four
  // commands give the same message.
  for (const char* command : {"download_default_model", "download_diarization_models",
                              "download_required_components", "download_summarizer_model"})
    EXPECT_EQ(error_of(program.invoke(command, R"x({"key":"no-such-key"})x")), kBlocked) << command;
  EXPECT_EQ(error_of(program.invoke("download_semantic_search_model")), kSemanticBlocked);
  EXPECT_EQ(error_of(program.invoke("set_semantic_search_enabled", R"x({"enabled":true})x")),
            kSemanticBlocked);

  // Declining stops the prompt but opens nothing: the state says not to ask again, and the
  // download below is still refused with the same words.
  const auto declined = program.invoke("decline_model_download_disclosure")["ok"];
  EXPECT_EQ(declined["model_download_disclosure"], "declined");
  const auto after = program.invoke("model_download_disclosure_state")["ok"];
  EXPECT_EQ(after["should_prompt"], false);
  EXPECT_EQ(after["previously_declined"], true);
  EXPECT_EQ(error_of(program.invoke("download_required_components")), kBlocked);

  // The speakers row stands for two models, and its 33 MB is the sum of the 7 and 26 listed by
  // diarization_status below.
  EXPECT_EQ(
      program.invoke_ordered("setup_status")["ok"].dump(),
      R"x({"ready":false,"components":[{"key":"transcription","label":"Transcription — turn speech into )x"
      R"x(text","present":false,"approx_size_mb":548},{"key":"speakers","label":"Speaker recognition — know )x"
      R"x(who's speaking","present":false,"approx_size_mb":33}]})x");
  // Only the keys and their order are compared here, not the values.
  EXPECT_EQ(keys_of(program.invoke_ordered("summarizer_status")["ok"]),
            (std::vector<std::string>{"enabled", "engine_available", "cpu_supported", "model_present",
                                      "model_key", "display_name", "approx_size_mb", "download_host",
                                      "should_prompt_download"}));
  EXPECT_EQ(program.invoke_ordered("diarization_status")["ok"].dump(),
            R"x({"enabled":true,"engine_available":true,"models_present":false,"missing_models":[)x"
            R"x({"key":"segmentation","display_name":"Speaker segmentation","approx_size_mb":7},)x"
            R"x({"key":"embedding","display_name":"Voice recognition","approx_size_mb":26}]})x");
  EXPECT_EQ(
      program.invoke_ordered("transcriber_status")["ok"].dump(),
      R"x({"default_model_key":"large-v3-turbo-q5_0","default_model_installed":false,"installed":[]})x");

  // No gate touched the disk or sent an event.
  EXPECT_FALSE(fs::exists(models()));
  // The sampler's ticks are taken out first, since they arrive on their own schedule and would
  // make this check depend on timing.
  const std::string stream = without_ticks(events.text());
  EXPECT_EQ(stream.find("event: "), std::string::npos) << stream;
  // An empty request log shows that the refusals came before the network was touched.
  EXPECT_EQ(server->requests(), "");
}

TEST_F(ModelCommandsTest, SpeechDownloadsWithProgressAndKeepsTheEarlierModelAfterAFailure) {
  serve_all();
  Program program(environment());
  ASSERT_TRUE(program.wait_for_bridge()) << program.error_output();
  EventStream events(program);
  ASSERT_TRUE(events.wait_connected());
  ASSERT_EQ(program.invoke("accept_model_download_disclosure")["ok"]["model_download_disclosure"],
            "accepted");

  // Keys are case-sensitive: "tiny" is in the catalogue and "Tiny" is not. With consent given, the
  // key is now what gets refused.
  EXPECT_EQ(error_of(program.invoke("download_default_model", R"x({"key":"Tiny"})x")),
            "unknown model key: Tiny");
  // An empty key selects the default model, as leaving the key out does further down.
  const auto reply = program.invoke_ordered("download_default_model", R"x({"key":""})x");
  const fs::path path = models() / kSpeechFile;
  ASSERT_TRUE(reply.contains("ok")) << reply.dump();
  EXPECT_EQ(reply["ok"].dump(), ordered_json({{"key", "large-v3-turbo-q5_0"},
                                              {"display_name", "high accuracy, compact (multilingual)"},
                                              {"path", path.string()},
                                              {"size_bytes", 400'000},
                                              {"source", "user_data"}})
                                    .dump());
  EXPECT_EQ(testing::read_file(path), files->at(kSpeechFile));
  // The last progress event reports the full size, so a progress bar can reach its end.
  EXPECT_TRUE(
      saw(events, R"x(data: {"key":"large-v3-turbo-q5_0","downloaded_bytes":400000,"total_bytes":400000})x"));
  EXPECT_EQ(program.invoke("list_models")["ok"].size(), 1u);
  EXPECT_TRUE(
      program.wait_for_log("downloaded model large-v3-turbo-q5_0 (400000 bytes) -> " + path.string()));
  // The log has to mention the variable when the model sources come from it.
  EXPECT_TRUE(program.wait_for_log("KELVANTO_TEST_MODEL_SOURCES"));

  // A download that fails verification leaves the installed model as it was, and no partial file.
  set_digest(kSpeechFile, std::string(64, 'a'));
  // The model is already installed, yet the command downloads it again and checks it against the
  // new digest. The running program therefore picks up the edited source table. The message gives
  // both digests, the expected one first.
  EXPECT_EQ(error_of(program.invoke("download_default_model")),
            "hash mismatch for " + std::string(kSpeechFile) + ": expected " + std::string(64, 'a') +
                ", got " + base::sha256_hex(files->at(kSpeechFile)));
  // The old file must survive byte for byte, which rules out downloading straight over it.
  EXPECT_EQ(testing::read_file(path), files->at(kSpeechFile));
  EXPECT_FALSE(any_partial(models()));
}

TEST_F(ModelCommandsTest, StuckDownloadsHoldUpNothingAndCancelsEndThemWithoutPartialFiles) {
  serve_all("/stall/", {{"big.bin", "/drip/big.bin"}});
  Program program(environment());
  ASSERT_TRUE(program.wait_for_bridge()) << program.error_output();
  EventStream events(program);
  ASSERT_TRUE(events.wait_connected());
  // Consent is kept per family: this one covers the speech and speaker models, while summaries and
  // semantic search each need their own.
  program.invoke("accept_model_download_disclosure");
  program.invoke("set_summarizer_disclosure", R"x({"accepted":true})x");
  program.invoke("set_semantic_search_optin", R"x({"accepted":true})x");

  // Ten downloads at once, each stuck on a server that sent one chunk and then nothing.
  std::vector<std::pair<std::string, std::string>> calls;
  for (const char* key :
       {"small", "large-v3-turbo", "large-v3-turbo-q5_0", "base", "base.en", "tiny.en", "tiny"})
    calls.emplace_back("download_default_model", json{{"key", key}}.dump());
  calls.emplace_back("download_diarization_models", "{}");
  calls.emplace_back("download_summarizer_model", "{}");
  calls.emplace_back("download_semantic_search_model", "{}");
  // Sized before the threads start, so each thread writes its own element and the vector does not
  // move under them.
  std::vector<std::string> errors(calls.size());
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < calls.size(); ++i)
    callers.emplace_back([&, i] { errors[i] = error_of(program.invoke(calls[i].first, calls[i].second)); });
  // Progress from each family shows that its downloads have got past the gates and are receiving
  // bytes before anything is cancelled.
  for (const char* event : {"model:download_progress", "diarize:download_progress",
                            "summarize:download_progress", "semantic:download_progress"})
    ASSERT_TRUE(events.wait_event(event)) << event;

  // The task runtime is free; a second download of a file in flight is refused at once, and the
  // setup shares the same registry.
  EXPECT_TRUE(program.invoke("get_settings").contains("ok"));
  // The refusal names the file and not the model key.
  EXPECT_EQ(error_of(program.invoke("download_summarizer_model")),
            "a download of Qwen3.5-4B-Q4_K_M.gguf is already in progress");
  // Setup meets the speech file first, and one of the calls above is already downloading it.
  EXPECT_EQ(error_of(program.invoke("download_required_components")),
            std::string("a download of ") + kSpeechFile + " is already in progress");

  // There is one cancel per family: the first has to end all seven speech downloads, since it
  // takes no key.
  for (const char* cancel : {"cancel_model_download", "cancel_diarization_download",
                             "cancel_summarizer_download", "cancel_semantic_search_download"})
    EXPECT_EQ(program.invoke(cancel), json({{"ok", nullptr}})) << cancel;
  // With the server silent, a download that noticed a cancel just between chunks would keep its
  // thread waiting here.
  for (auto& caller : callers) caller.join();
  for (std::size_t i = 0; i < calls.size(); ++i)
    EXPECT_EQ(errors[i], "download cancelled by user") << calls[i].second;
  EXPECT_FALSE(any_partial(models()));
  EXPECT_FALSE(fs::exists(models() / kSpeechFile));
}

TEST_F(ModelCommandsTest, ASpeechCancelWhileBytesFlowAndTheFastEnglishFiles) {
  serve_all("/files/", {{kSpeechFile, "/drip/big.bin"}});
  // The digest fits the bytes really sent. If the cancel were missed, the download would succeed
  // and the reply would show it, instead of a hash mismatch passing for a stop.
  set_digest(kSpeechFile, base::sha256_hex(files->at("big.bin")));
  Program program(environment());
  ASSERT_TRUE(program.wait_for_bridge()) << program.error_output();
  EventStream events(program);
  ASSERT_TRUE(events.wait_connected());
  program.invoke("accept_model_download_disclosure");

  // The server keeps sending while the cancel arrives: the download stops within a chunk.
  json cancelled;
  // The command answers when the download ends, so it needs its own thread while this one cancels.
  // The reply is read after the join.
  std::thread caller([&] { cancelled = program.invoke("download_default_model"); });
  // Waiting for progress makes sure the cancel meets a running download and not one that has yet
  // to start.
  ASSERT_TRUE(events.wait_event("model:download_progress"));
  EXPECT_EQ(program.invoke("cancel_model_download"), json({{"ok", nullptr}}));
  caller.join();
  EXPECT_EQ(error_of(cancelled), "download cancelled by user");
  EXPECT_TRUE(program.wait_for_log(std::string("model download cancelled by user: ") + kSpeechFile));
  EXPECT_FALSE(fs::exists(models() / kSpeechFile));
  EXPECT_FALSE(any_partial(models()));

  // Version 3 files come into the engine's bundle folder; version 2 has no published file.
  const std::string v3 = "ggml-parakeet-tdt-0.6b-v3-q4_0.bin";
  // The folder is two levels below the models folder and does not exist yet, so the download has
  // to create it.
  const fs::path bundle = models() / "asr" / "parakeet-tdt-0.6b-v3-coreml";
  const auto reply =
      program.invoke_ordered("download_default_model", R"x({"key":"parakeet-tdt-0.6b-v3-q4_0"})x");
  ASSERT_TRUE(reply.contains("ok")) << reply.dump();
  EXPECT_EQ(reply["ok"].dump(), ordered_json({{"key", "parakeet-tdt-0.6b-v3-q4_0"},
                                              {"display_name", "fast English, smallest"},
                                              {"path", (bundle / v3).string()},
                                              {"size_bytes", 100'000},
                                              {"source", "user_data"}})
                                    .dump());
  EXPECT_EQ(testing::read_file(bundle / v3), files->at(v3));
  // A catalogue row without a digest is refused even though consent was given. The checks below
  // show that this happens before the folder is made or a request is sent.
  EXPECT_EQ(error_of(program.invoke("download_default_model", R"x({"key":"parakeet-tdt-0.6b-v2"})x")),
            "download: model parakeet-tdt-0.6b-v2 has no pinned sha256 yet; refusing to download until hash "
            "is verified");
  EXPECT_FALSE(fs::exists(models() / "asr" / "parakeet-tdt-0.6b-v2-coreml"));
  EXPECT_EQ(server->requests().find("v2"), std::string::npos);
  EXPECT_FALSE(any_partial(models()));
}

TEST_F(ModelCommandsTest, ARefusedSecondDownloadLeavesTheFirstRunning) {
  // The slow route keeps the first download running long enough for the second call to meet it.
  serve_all("/files/", {{"Qwen3.5-4B-Q4_K_M.gguf", "/drip/big.bin"}});
  set_digest("Qwen3.5-4B-Q4_K_M.gguf", base::sha256_hex(files->at("big.bin")));
  Program program(environment());
  ASSERT_TRUE(program.wait_for_bridge()) << program.error_output();
  EventStream events(program);
  ASSERT_TRUE(events.wait_connected());
  program.invoke("set_summarizer_disclosure", R"x({"accepted":true})x");
  json first;
  std::thread caller([&] { first = program.invoke("download_summarizer_model"); });
  ASSERT_TRUE(events.wait_event("summarize:download_progress"));
  // The refused call must leave the first one's registration, partial file and cancel state alone;
  // the checks after the join would show any damage.
  EXPECT_EQ(error_of(program.invoke("download_summarizer_model")),
            "a download of Qwen3.5-4B-Q4_K_M.gguf is already in progress");
  caller.join();
  EXPECT_EQ(first, json({{"ok", nullptr}}));
  // The full content under the final name shows that the first download was verified and moved
  // into place.
  EXPECT_EQ(testing::read_file(models() / "summarize" / "Qwen3.5-4B-Q4_K_M.gguf"), files->at("big.bin"));
  EXPECT_TRUE(
      saw(events, R"x(data: {"key":"qwen3.5-4b-q4_k_m","downloaded_bytes":1500000,"total_bytes":1500000})x"));
}

TEST_F(ModelCommandsTest, FirstRunSetupFetchesEveryMissingComponent) {
  serve_all();
  Program program(environment());
  ASSERT_TRUE(program.wait_for_bridge()) << program.error_output();
  EventStream events(program);
  ASSERT_TRUE(events.wait_connected());
  program.invoke("accept_model_download_disclosure");
  EXPECT_EQ(program.invoke("download_required_components"), json({{"ok", nullptr}}));
  // The totals come from the catalogue's rounded sizes, not from the bytes served: 548 + 7 + 26 =
  // 581 MB, counted as 1,000,000 bytes each. The small test files therefore still end at
  // 581,000,000.
  EXPECT_TRUE(saw(events, R"x(data: {"done":true,"downloaded_bytes":581000000,"total_bytes":581000000})x"));
  EXPECT_EQ(testing::read_file(models() / kSpeechFile), files->at(kSpeechFile));
  // The installed file holds the archive's member, not the archive, and has the catalogue's name
  // instead of "model.onnx".
  EXPECT_EQ(testing::read_file(models() / "diarize" / "pyannote-segmentation-3-0.onnx"),
            "segmentation model bytes");
  EXPECT_EQ(testing::read_file(models() / "diarize" / "wespeaker_en_voxceleb_resnet34.onnx"),
            files->at("wespeaker_en_voxceleb_resnet34.onnx"));
  EXPECT_FALSE(any_partial(models()));
  // Both status commands must see the new files without a restart.
  EXPECT_EQ(program.invoke("setup_status")["ok"]["ready"], true);
  EXPECT_EQ(program.invoke("diarization_status")["ok"]["models_present"], true);

  // Nothing missing: one final event with zeros.
  EXPECT_EQ(program.invoke("download_required_components"), json({{"ok", nullptr}}));
  // The final event is sent even when there was nothing to do, so a listener waiting for "done" is
  // not left hanging.
  EXPECT_TRUE(saw(events, R"x(data: {"done":true,"downloaded_bytes":0,"total_bytes":0})x"));
}

TEST_F(ModelCommandsTest, WithTheCompanionBesideTheProgramSetupHasASummariesRow) {
  serve_all();
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  std::error_code linked;
  // A hard link avoids copying the binary but fails across file systems, where the copy takes
  // over. A symbolic link would not do, because /proc/self/exe resolves to its target's folder.
  fs::create_hard_link(KELVANTO_BINARY, bin / "kelvanto", linked);  // /proc/self/exe names the copy's folder
  if (linked) fs::copy_file(KELVANTO_BINARY, bin / "kelvanto");
  // The content shows that the row depends on the file being there, not on running it.
  testing::write_file(bin / "kelvanto-summarize-sidecar", "not a program");
  Program program(environment(bin / "kelvanto"));
  ASSERT_TRUE(program.wait_for_bridge()) << program.error_output();
  const auto rows = program.invoke("setup_status")["ok"]["components"];
  ASSERT_EQ(rows.size(), 3u);
  // The third row appears because of the companion; the same command lists two rows without it.
  EXPECT_EQ(rows[2], json({{"key", "summaries"},
                           {"label", "Summaries & Ask — titles, action items & on-device chat"},
                           {"present", false},
                           {"approx_size_mb", 2613}}));
  // With the companion there and the model missing, the user should be asked about the download.
  EXPECT_EQ(program.invoke("summarizer_status")["ok"]["should_prompt_download"], true);
}

TEST_F(ModelCommandsTest, FamilyDownloadsSendTheirProgressAndSemanticSearchStaysOff) {
  // This route leaves out the content length, so the program cannot know a total and has to report
  // null instead of 0 or a guess.
  serve_all("/nolength/");
  Program program(environment());
  ASSERT_TRUE(program.wait_for_bridge()) << program.error_output();
  EventStream events(program);
  ASSERT_TRUE(events.wait_connected());
  program.invoke("accept_model_download_disclosure");

  // The speech consent accepted above is enough for the speaker models too.
  EXPECT_EQ(program.invoke("download_diarization_models"), json({{"ok", nullptr}}));
  // The events come on their own stream: the last may arrive after the command's answer.
  ASSERT_TRUE(saw(events, R"x(data: {"key":"embedding","downloaded_bytes":)x")) << events.text();
  const std::string text = events.text();
  const auto segmentation = text.find(R"x(data: {"key":"segmentation","downloaded_bytes":)x");
  const auto embedding = text.find(R"x(data: {"key":"embedding","downloaded_bytes":)x");
  ASSERT_NE(segmentation, std::string::npos) << text;
  ASSERT_NE(embedding, std::string::npos) << text;
  // The two models are fetched one after the other, segmentation first, so their first events must
  // come in that order.
  EXPECT_LT(segmentation, embedding);
  EXPECT_NE(text.find(R"x("total_bytes":null})x"), std::string::npos);

  // Semantic search has two settings: consent to the download and the switch itself. Turning the
  // switch on was refused without consent in the first test and works once it is given.
  program.invoke("set_semantic_search_optin", R"x({"accepted":true})x");
  EXPECT_EQ(
      program.invoke("set_semantic_search_enabled", R"x({"enabled":true})x")["ok"]["semantic_search_enabled"],
      true);
  EXPECT_EQ(program.invoke("download_semantic_search_model"), json({{"ok", nullptr}}));
  EXPECT_TRUE(saw(
      events, R"x(data: {"key":"qwen3-embedding-0.6b-f16","downloaded_bytes":200000,"total_bytes":null})x"));
  // The switch was turned on and the model is present, yet "enabled" is false because the feature
  // is not available. This reply gives the effective state, while the settings reply above gives
  // the stored choice.
  EXPECT_EQ(program.invoke_ordered("semantic_search_optin_state")["ok"].dump(),
            R"x({"feature_available":false,"should_prompt":false,"previously_accepted":true,)x"
            R"x("previously_declined":false,"enabled":false,"model_present":true,"approx_size_mb":1142,)x"
            R"x("download_host":"huggingface.co","notes_total":0})x");
  // With the feature off, a reindex is a normal answer with a reason, not an error, and it sends
  // no reindex events.
  EXPECT_EQ(program.invoke_ordered("reindex_embeddings")["ok"].dump(),
            R"x({"started":false,"reason":"Semantic search is off.","notes_total":0})x");
  EXPECT_EQ(events.text().find("reindex:"), std::string::npos);
  // Withdrawing the consent also turns the stored switch off, so it cannot stay on without
  // consent.
  const auto declined = program.invoke("set_semantic_search_optin", R"x({"accepted":false})x")["ok"];
  EXPECT_EQ(declined["semantic_search_optin"], "declined");
  EXPECT_EQ(declined["semantic_search_enabled"], false);
}

}  // namespace
}  // namespace kelvanto::app
