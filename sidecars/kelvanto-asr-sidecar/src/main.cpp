// kelvanto-asr-sidecar: one request on standard input, one result or error document in the file the
// request names, progress and failures on standard error.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fmt/format.h>

#include "engine.hpp"
#include "kelvanto/base/io_error.hpp"
#include "output.hpp"
#include "words.hpp"

namespace {

using namespace kelvanto::asr_sidecar;
using kelvanto::transcriber::AsrResponse;

// More than any request needs; a larger input is refused rather than read without end.
constexpr std::size_t kMaxInputBytes = 1 << 20;
// The parakeet engine ignores this number, as its model file carries the layer count.
constexpr int kDecoderLayers = 2;

double clock_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Takes a start in seconds and gives whole milliseconds: a start 1.25 s ago gives 1250.
std::int64_t elapsed_ms(double since) {
  return round_ms(clock_seconds() * 1000.0 - since * 1000.0);
}

// Everything up to end of file, or the reason it could not be read.
std::expected<std::string, std::string> read_stdin() {
  std::string data;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    // A signal that interrupts the read is no failure, so the read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(kelvanto::base::IoError::from_errno(errno).message());
    if (n == 0) return data;
    // Checked before appending, so exactly 1,048,576 bytes pass and one more is refused.
    if (data.size() + static_cast<std::size_t>(n) > kMaxInputBytes)
      return std::unexpected(fmt::format("the request exceeds {} bytes", kMaxInputBytes));
    data.append(buffer, static_cast<std::size_t>(n));
  }
}

// A decoded JSON string can hold a NUL, where a C path would end early.
bool has_nul(const std::string& text) {
  return text.find('\0') != std::string::npos;
}

}  // namespace

// The steps run in a fixed order: decode the request, find the models, load, create the decoder
// state, transcribe, write. fail() does not return, so the code after each check may use the value
// it tested.
int main() {
  const auto input = read_stdin();
  // Until the request is decoded there is no output path, so these first failures send their
  // document to standard output.
  if (!input) fail("could not decode JSON AsrRequest: " + input.error(), std::nullopt);
  if (input->empty()) fail("empty stdin; expected a JSON AsrRequest", std::nullopt);
  const auto request = kelvanto::transcriber::decode_asr_request(*input);
  if (!request) fail("could not decode JSON AsrRequest: " + request.error().to_string(), std::nullopt);

  const std::string& outPath = request->out_path;
  const bool warmOnly = request->warm.value_or(false);
  // Only the exact text "v3" selects version 3; a missing or different value gives version 2.
  const ModelVersion version = request->version == "v3" ? ModelVersion::v3 : ModelVersion::v2;
  const std::string versionLabel(version_info(version).label);
  const std::string modelRepo = fmt::format("{}/{}", kModelPublisher, version_info(version).bundle);
  const std::filesystem::path modelDir(request->model_dir);

  auto engine = make_engine();
  if (!engine) fail("transcription failed: " + engine.error(), outPath);

  // Checked before loading, so an incomplete bundle gets a message that names the folder and the
  // version.
  if (has_nul(request->model_dir) || !(*engine)->models_present(modelDir, version)) {
    fail(fmt::format("ASR models not found under model_dir={} for {}; the download+verify path must place the "
                     "pinned {} subset first",
                     request->model_dir, versionLabel, modelRepo),
         outPath);
  }
  logProgress(fmt::format("loading models ({}) from {}\u2026", versionLabel, request->model_dir));

  const double load_start = clock_seconds();
  if (auto loaded = (*engine)->load(modelDir, version); !loaded) fail("transcription failed: " + loaded.error(), outPath);
  const std::int64_t load_ms = elapsed_ms(load_start);
  logProgress(fmt::format("load done in {}ms", load_ms));

  AsrResponse response;
  response.version = versionLabel;
  response.model_repo = modelRepo;
  response.load_ms = load_ms;
  // A warm request ends here, before the audio path is looked at, so it needs none.
  if (warmOnly) {
    response.warmed = true;
    writeResponse(response, outPath);
    logProgress("warm-only complete");
    return 0;
  }

  if (!request->audio_path) fail("audio_path is required for a transcribe request", outPath);
  const std::string& audio_text = *request->audio_path;
  std::error_code ec;
  // A path cut short at a NUL would name another file.
  if (has_nul(audio_text) || !std::filesystem::exists(audio_text, ec))
    fail("audio_path not found: " + audio_text, outPath);
  const std::filesystem::path audio(audio_text);
  logProgress(fmt::format("transcribing {}\u2026", audio.filename().string()));

  // Created before the decode clock starts, so its cost is in neither load_ms nor decode_ms.
  if (auto state = (*engine)->new_decoder_state(kDecoderLayers); !state)
    fail("transcription failed: " + state.error(), outPath);
  const double decode_start = clock_seconds();
  auto result = (*engine)->transcribe(audio);
  if (!result) fail("transcription failed: " + result.error(), outPath);
  const std::int64_t decode_ms = elapsed_ms(decode_start);
  logProgress(fmt::format("transcribe done in {}ms", decode_ms));

  // An engine without token timings still gives its text, with an empty word list.
  response.words = result->tokens ? wordsFromTokens(*result->tokens) : std::vector<WordOut>{};
  response.segments = segmentsFromWords(response.words, kSegmentGapMs);
  // An unreadable header gives 0 here, which also makes the speed figure 0.
  response.audio_ms = audioDurationMs(audio);
  response.decode_ms = decode_ms;
  // Audio time over decode time: 30,000 ms decoded in 1,500 ms gives 20. Below 1 ms it stays 0,
  // which avoids a division by zero and covers a system clock set back during the run.
  response.rtfx = decode_ms >= 1 ? static_cast<float>(response.audio_ms) / static_cast<float>(decode_ms) : 0.0f;
  response.confidence = result->confidence;
  response.text = std::move(result->text);
  writeResponse(response, outPath);
  return 0;
}
