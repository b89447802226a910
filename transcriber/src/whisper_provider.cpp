/*
 * Turns a recording into a transcript with a Whisper model stored on this machine. A transcription
 * resolves the configured key to a model file, takes the lock on the resident slot and loads a
 * context only when the slot is empty or holds another path. Still under that lock the audio
 * becomes 16 kHz mono samples, the engine decodes them, and its raw segments become checked,
 * trimmed text with millisecond times. Every failing step returns a TranscriberError at once, so
 * no partial transcript comes out. readiness uses the same key and lookup as transcribe, so both
 * mean the same model.
 */
#include "kelvanto/transcriber/whisper_provider.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "kelvanto/base/clock.hpp"
#include "kelvanto/base/unicode.hpp"
#include "kelvanto/transcriber/audio.hpp"
#include "kelvanto/transcriber/markdown.hpp"

namespace kelvanto::transcriber {
namespace {

constexpr std::size_t kMinSamples = 3200;  // 0.2 s at 16 kHz

// Maps A to Z only, so the result does not depend on the locale and the bytes of multi-byte UTF-8
// characters pass through unchanged.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

// hardware_concurrency may return 0 when the count is unknown, so the result is held between 1 and
// 4: 0 gives 1, 2 gives 2 and 16 gives 4.
std::int32_t default_threads() {
  const auto hardware = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<std::int32_t>(std::min(hardware, 4u));
}

// Index of the first invalid UTF-8 byte and the length of the bad sequence (none when the text
// just stops in the middle of a character).
std::optional<std::pair<std::size_t, std::optional<std::size_t>>> utf8_error(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const auto scalar = base::unicode::next_scalar(text, pos);
    // A bad sequence comes back as U+FFFD, but the text may also hold a genuine U+FFFD. Only the
    // genuine one is stored as EF BF BD, so the bytes tell them apart.
    if (scalar == U'\uFFFD' && text.substr(at, 3) != "\xEF\xBF\xBD") {
      // No length is reported when the bad bytes reach the end of the text, number fewer than four
      // and start at C2 or above. With "ab" and a lone E2 the result is index 2 without a length;
      // with "ab" and a lone 80 it is index 2, length 1.
      if (pos >= text.size() && !base::unicode::is_valid_utf8(text.substr(at)) && text.size() - at < 4 &&
          static_cast<unsigned char>(text[at]) >= 0xC2) {
        return std::pair{at, std::optional<std::size_t>{}};
      }
      return std::pair{at, std::optional<std::size_t>{pos - at}};
    }
  }
  return std::nullopt;
}

// One bad segment fails the whole run, since run_whisper returns on the first error. The text is
// checked before it is trimmed, so the index in the message counts from the engine's untrimmed
// string.
std::expected<std::string, TranscriberError> segment_text(const std::optional<std::string>& text) {
  if (!text) return std::unexpected(TranscriberError::whisper("Whisper returned a null pointer."));
  if (const auto bad = utf8_error(*text)) {
    if (bad->second)
      return std::unexpected(TranscriberError::whisper(
          fmt::format("Invalid UTF-8 detected in a string from Whisper. Index: {}, Length: {}.", bad->first,
                      *bad->second)));
    return std::unexpected(TranscriberError::whisper(
        fmt::format("Invalid UTF-8 detected in a string from Whisper. Index: {}.", bad->first)));
  }
  return std::string(base::unicode::trim(*text));
}

std::string result_message(int code) {
  switch (code) {
    case -1:
      return "Failed to calculate the spectrogram for some reason.";
    case 7:
      return "Failed to run the encoder.";
    case 8:
      return "Failed to run the decoder.";
    default:
      return fmt::format("Generic whisper error. Varies depending on the function. Error code: {}", code);
  }
}

// Only catalogue ids get here, and they are ASCII.
std::string upper_first(std::string_view id) {
  std::string out(id);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

}  // namespace

// An absent key and an empty value both select the default. Any other value is returned unchecked;
// whether such a model exists is settled by the caller's lookup.
std::string configured_whisper_model(const ProviderConfig& config) {
  const auto found = config.find("model");
  if (found == config.end() || found->second.empty()) return std::string(kDefaultWhisperModel);
  return found->second;
}

// The environment variable outranks the file name. Empty, 0 or false in any letter case turns
// flash attention off, and any other text, even "no", turns it on. A value that is not valid UTF-8
// counts as unset.
bool whisper_flash_attention(const std::filesystem::path& model) {
  if (const char* value = std::getenv(kFlashAttentionVariable.data());
      value && base::unicode::is_valid_utf8(value)) {
    const auto lowered = ascii_lower(value);
    return !(lowered.empty() || lowered == "0" || lowered == "false");
  }
  const std::string name = model.filename().string();
  if (!base::unicode::is_valid_utf8(name)) return true;
  // The tag must stand between a dash and an underscore, in lower case: large-v3-turbo-q5_0
  // contains -q5_ and gives false, while a name without such a tag gives true.
  return name.find("-q5_") == std::string::npos && name.find("-q8_") == std::string::npos &&
         name.find("-q4_") == std::string::npos;
}

std::expected<LoadedWhisper, TranscriberError> load_whisper_context(const std::filesystem::path& model,
                                                                    std::string_view key) {
  std::error_code ec;
  // With an error code exists does not throw; it returns false when the lookup itself fails, so an
  // unreadable folder is also reported as a model that was not found.
  if (!std::filesystem::exists(model, ec)) return std::unexpected(TranscriberError::model_not_found(model));
  const std::string text = model.string();
  if (!base::unicode::is_valid_utf8(text))
    return std::unexpected(TranscriberError::whisper("non-utf8 model path"));
  // A path passed on as a C string would end at this byte and name another file.
  if (const auto nul = text.find('\0'); nul != std::string::npos) {
    return std::unexpected(TranscriberError::whisper(
        fmt::format("A null byte was detected in a user-provided string. Index: {}", nul)));
  }
  auto context = open_whisper_context(model, whisper_flash_attention(model));
  if (!context) return std::unexpected(context.error());
  return LoadedWhisper{model, std::string(key), std::move(*context)};
}

std::expected<std::vector<vault::TranscriptSegment>, TranscriberError> run_whisper(
    const std::shared_ptr<WhisperContext>& context, std::span<const float> samples,
    const TranscribeOptions& options) {
  // Very short input is a success with no segments, and the engine is not called: 3199 samples
  // stop here, 3200 are decoded.
  if (samples.size() < kMinSamples) return std::vector<vault::TranscriptSegment>{};
  EngineDecodeParams params;
  params.threads = options.threads.value_or(default_threads());
  params.translate = options.translate;
  params.no_context = true;  // set or not, the engine's default is on
  params.language = options.language;
  params.suppress_non_speech = options.suppress_non_speech;
  params.progress = options.progress;
  params.abort = options.abort;
  auto decoded = context->decode(samples, params);
  if (!decoded) return std::unexpected(decoded.error());
  // Decoding can fail in two ways: the call returns an error, or it returns normally with a
  // nonzero engine code.
  if (decoded->result != 0)
    return std::unexpected(TranscriberError::whisper(result_message(decoded->result)));
  std::vector<vault::TranscriptSegment> segments;
  segments.reserve(decoded->segments.size());
  for (const auto& raw : decoded->segments) {
    auto text = segment_text(raw.text);
    if (!text) return std::unexpected(text.error());
    vault::TranscriptSegment segment;
    segment.text = std::move(*text);
    // Engine times count hundredths of a second, so 150 becomes 1500 ms. Negative times are raised
    // to 0 before the cast, because -1 would wrap to a huge unsigned number.
    segment.start_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(raw.t0, 0)) * 10;
    segment.end_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(raw.t1, 0)) * 10;
    segments.push_back(std::move(segment));
  }
  return segments;
}

std::optional<ConfigOption> model_option_label(std::string_view id) {
  const auto* entry = whisper_catalog_entry(id);
  if (!entry) return std::nullopt;
  std::string name;
  if (id == "base") {
    name = "Base";
  } else if (id == "small") {
    name = "Small";
  } else if (id == kDefaultWhisperModel) {
    name = "Large";
  } else {
    name = upper_first(id);
  }
  std::string label =
      fmt::format("{} / {} - {} MB", name, entry->english_only ? "English" : "Multilingual", entry->size_mb);
  if (id == kDefaultWhisperModel) label += " (default)";
  return ConfigOption{std::string(id), std::move(label)};
}

WhisperProvider::WhisperProvider(ModelDirs dirs, MonotonicClock clock)
    : dirs_(std::move(dirs)), resident_(std::move(clock)) {}

std::string WhisperProvider::id() const {
  return "local-whisper";
}
std::string WhisperProvider::display_name() const {
  return "Local";
}
std::string WhisperProvider::summary() const {
  return "Runs entirely on your device. No data ever leaves it.";
}
ProviderCapabilities WhisperProvider::capabilities() const {
  return {true, false, true, false};
}

ConfigSchema WhisperProvider::config_schema() const {
  ModelChoiceFieldKind choice;
  choice.default_key = std::string(kDefaultWhisperModel);
  // The order here is the order of the options. transcribe does not check its key against this
  // list, so another configured key works if its file is found.
  for (const std::string_view id : {"base", "small", "large-v3-turbo-q5_0"}) {
    if (auto option = model_option_label(id)) choice.options.push_back(std::move(*option));
  }
  return ConfigSchema{{ConfigField{"model", "Model", "Smaller models are faster but slightly less accurate.",
                                   std::move(choice), false}}};
}

// Ready means that the file was located. Nothing is loaded here, so load errors first show up in
// transcribe.
ProviderReadiness WhisperProvider::readiness(const ProviderConfig& config) const {
  const auto key = configured_whisper_model(config);
  if (locate_whisper_model(dirs_, key)) return {ProviderReadiness::Ready{}};
  return {
      ProviderReadiness::NeedsModel{key, fmt::format("The {} model isn't on disk yet. Open Settings → "
                                                     "Transcription provider and tap Download to fetch it.",
                                                     key)}};
}

std::expected<TranscriptionResult, TranscriberError> WhisperProvider::transcribe(
    const std::filesystem::path& audio, const ProviderConfig& config, const TranscribeOptions& options,
    const TranscriptHeader& header) {
  const auto key = configured_whisper_model(config);
  const auto location = locate_whisper_model(dirs_, key);
  if (!location) return std::unexpected(TranscriberError::model_not_found(dirs_.user_models_dir / key));

  // A multilingual catalogue model asked for "en" runs with "auto" instead, and the document then
  // records "auto" as its language. Keys outside the catalogue keep the requested language.
  TranscribeOptions adjusted = options;
  if (const auto* entry = whisper_catalog_entry(key);
      entry && !entry->english_only && options.language == "en")
    adjusted.language = "auto";

  // Held from the path check to the end of decoding, so no other call can replace the context
  // while it is in use.
  auto slot = resident_.lock();
  if (slot.empty() || !slot.holds(location->path)) {
    auto loaded = load_whisper_context(location->path, key);
    if (!loaded) return std::unexpected(loaded.error());
    slot.install(std::move(*loaded));
  }
  // The model is installed before the audio is read, so a broken recording still leaves it
  // resident for the next call.
  auto mono = load_audio_mono_16k(audio);
  if (!mono) return std::unexpected(mono.error());
  auto segments = run_whisper(slot.context(), mono->samples, adjusted);
  if (!segments) return std::unexpected(segments.error());

  TranscriptionResult result;
  auto& doc = result.document;
  doc.model = slot.loaded()->key;
  doc.language = adjusted.language;
  doc.source_path = audio;
  doc.source_sample_rate_hz = mono->source_rate;
  doc.source_channels = mono->source_channels;
  doc.duration_ms = mono->duration_ms;
  doc.created_at = base::system_clock().now_utc();
  doc.segments = std::move(*segments);
  slot.stamp_last_use();
  { auto release = std::move(slot); }
  // The slot was moved into the inner scope above and released there, so other callers need not
  // wait for the rendering.
  result.markdown = render_transcript_markdown(header, doc.segments);
  return result;
}

}  // namespace kelvanto::transcriber
