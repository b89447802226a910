// The test engine: {"load_error": text, "transcripts": {"<audio file name>": {"text", "confidence",
// "tokens": [{"text", "start", "end", "confidence"}…]}}}. "load_error" makes loading fail; a file
// name without a transcript, or a folder, fails the transcription. Presence is checked on disk as
// for the real engine.
#include <map>

#include "engine.hpp"
#include "kelvanto/base/json_decoder.hpp"
#include "kelvanto/base/json_reader.hpp"

namespace kelvanto::asr_sidecar {
namespace {

namespace json = base::json;

// Holds a script parsed in full by make_scripted_engine; after construction nothing changes it, so
// repeated calls give the same answers. No method checks that load ran first.
class ScriptedEngine final : public Engine {
 public:
  ScriptedEngine(std::optional<std::string> load_error, std::map<std::string, EngineResult> transcripts)
      : load_error_(std::move(load_error)), transcripts_(std::move(transcripts)) {}

  bool models_present(const std::filesystem::path& model_dir, ModelVersion version) override {
    return bundle_complete(model_dir, version);
  }
  std::expected<void, std::string> load(const std::filesystem::path&, ModelVersion) override {
    // Tests whether the optional is set, not its text, so an empty "load_error" string fails the
    // load too.
    if (load_error_) return std::unexpected(*load_error_);
    return {};
  }
  std::expected<void, std::string> new_decoder_state(int) override { return {}; }
  // Looks the answer up by file name alone: /x/a.wav and /y/a.wav share one transcript. The audio
  // is not opened, so its content has no effect.
  std::expected<EngineResult, std::string> transcribe(const std::filesystem::path& audio) override {
    std::error_code ec;
    // The error_code overload returns false for a missing path instead of throwing, so such a path
    // goes on to the lookup.
    if (std::filesystem::is_directory(audio, ec)) return std::unexpected("Is a directory (os error 21)");
    const auto found = transcripts_.find(audio.filename().string());
    if (found == transcripts_.end()) return std::unexpected("no scripted transcript for " + audio.filename().string());
    return found->second;
  }

 private:
  std::optional<std::string> load_error_;
  std::map<std::string, EngineResult> transcripts_;
};

std::expected<TokenTiming, json::Error> read_token(const json::Value& value) {
  TokenTiming token;
  // Each entry is tied to a member of token, which decode_fields fills in place; token is returned
  // only if that read succeeds.
  const json::Field fields[] = {json::field("text", token.text), json::field("start", token.start_s),
                                json::field("end", token.end_s), json::field("confidence", token.confidence)};
  if (auto read = json::decode_fields(value, "struct Token", fields); !read)
    return std::unexpected(std::move(read.error()));
  return token;
}

std::expected<EngineResult, json::Error> read_result(const json::Value& value) {
  EngineResult result;
  auto object = json::ObjectDecoder::open(value);
  if (!object) return std::unexpected(std::move(object.error()));
  auto text = object->required_string("text");
  if (!text) return std::unexpected(std::move(text.error()));
  result.text = std::move(*text);
  auto confidence = object->optional_f32("confidence");
  if (!confidence) return std::unexpected(std::move(confidence.error()));
  // An absent confidence becomes 0, while one that cannot be read has already failed above.
  result.confidence = confidence->value_or(0.0f);
  auto tokens = object->optional_array("tokens");
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  // Keeps two cases apart: without "tokens" the result's list stays unset, while an empty array
  // gives a list that is set but empty.
  if (*tokens) {
    result.tokens.emplace();
    for (const auto& item : **tokens) {
      auto token = read_token(item);
      // One bad token rejects the whole result, and through make_scripted_engine the whole script.
      if (!token) return std::unexpected(std::move(token.error()));
      result.tokens->push_back(std::move(*token));
    }
  }
  return result;
}

}  // namespace

std::expected<std::unique_ptr<Engine>, std::string> make_scripted_engine(std::string_view script) {
  // Gives each script error the same prefix, so it can be told from a scripted load or
  // transcription failure.
  const auto bad = [](const json::Error& error) { return std::unexpected("bad scripted engine: " + error.to_string()); };
  auto value = json::parse(script);
  if (!value) return bad(value.error());
  auto object = json::ObjectDecoder::open(*value);
  if (!object) return bad(object.error());
  auto load_error = object->optional_string("load_error");
  if (!load_error) return bad(load_error.error());
  std::map<std::string, EngineResult> transcripts;
  // Optional: without it the map stays empty, and transcribing any file that is not a folder
  // reports that no transcript is scripted.
  auto listed = object->find("transcripts");
  if (!listed) return bad(listed.error());
  if (*listed) {
    auto members = json::decode_object(**listed);
    if (!members) return bad(members.error());
    for (const auto& member : *members) {
      // Results are decoded here, not on first use, so a malformed transcript stops the engine
      // from being made even if its audio is never requested.
      auto result = read_result(member.value);
      if (!result) return bad(result.error());
      transcripts.emplace(member.key, std::move(*result));
    }
  }
  return std::make_unique<ScriptedEngine>(std::move(*load_error), std::move(transcripts));
}

}  // namespace kelvanto::asr_sidecar
