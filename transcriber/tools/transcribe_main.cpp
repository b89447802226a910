// kelvanto-transcribe [--provider ID] [--config K=V]… [--language CODE] AUDIO
// Runs the provider of that id from this run's registry ("local-whisper" by default, and in place of an
// id that is not registered) over the data folder's models and prints
// {"document": <transcript>, "markdown": <text>}; on failure the error's message and exit code 1.
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string_view>

#include "kelvanto/base/clock.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/platform/data_dir.hpp"
#include "kelvanto/transcriber/markdown.hpp"
#include "kelvanto/transcriber/parakeet_provider.hpp"
#include "kelvanto/transcriber/registry.hpp"
#include "kelvanto/transcriber/whisper_provider.hpp"

namespace {

// Returning the code lets main write "return usage()": 2 stands for a bad command line, while
// failures met later give 1.
int usage() {
  std::fputs("usage: kelvanto-transcribe [--provider ID] [--config K=V]... [--language CODE] AUDIO\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kelvanto;
  base::log::init_from_env();
  transcriber::ProviderConfig config;
  transcriber::TranscribeOptions options;
  std::optional<std::filesystem::path> audio;
  std::string provider_id(transcriber::kLocalWhisperId);
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // An option given as the last argument has no value, so this test fails; it also starts with
    // "--", so it ends at the usage text instead of reading past argv.
    if ((arg == "--config" || arg == "--language" || arg == "--provider") && i + 1 < argc) {
      const std::string_view value = argv[++i];
      if (arg == "--provider") {
        provider_id = std::string(value);
        continue;
      }
      if (arg == "--language") {
        options.language = std::string(value);
        continue;
      }
      // Splits at the first '=', so "a=b=c" gives the key "a" and the value "b=c". A key given
      // twice keeps its last value.
      const auto eq = value.find('=');
      if (eq == std::string_view::npos) return usage();
      config[std::string(value.substr(0, eq))] = std::string(value.substr(eq + 1));
    } else if (!audio && !arg.starts_with("--")) {
      audio = std::filesystem::path(arg);
    } else {
      return usage();
    }
  }
  if (!audio) return usage();
  const auto data_dir = platform::app_data_dir();
  if (!data_dir) {
    std::fprintf(stderr, "%s\n", std::string(platform::message(data_dir.error())).c_str());
    return 1;
  }
  // Held by shared_ptr because both the registry and the parakeet provider below are given it.
  auto whisper = std::make_shared<transcriber::WhisperProvider>(transcriber::ModelDirs{*data_dir / "models", std::nullopt});
  transcriber::ProviderRegistry registry(whisper);
  // When no parakeet provider can be made, nothing is appended, and asking for its id then falls
  // back like an unknown one.
  if (auto fast = transcriber::make_parakeet_provider(whisper, *data_dir)) registry.append(std::move(fast));
  const auto found = transcriber::find_provider(registry, provider_id);
  if (found.fell_back)
    std::fprintf(stderr, "provider '%s' is not registered; using local-whisper\n", provider_id.c_str());
  // The duration is not known before decoding, so it starts at 0. It must be filled in from the
  // result before the header is used again for the markdown.
  transcriber::TranscriptHeader header{audio->stem().string(), 0, base::system_clock().now_utc()};
  auto result = found.provider->transcribe(*audio, config, options, header);
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().message().c_str());
    return 1;
  }
  header.duration_ms = result->document.duration_ms;
  auto document = result->document.to_json();
  if (!document) {
    std::fprintf(stderr, "json: %s\n", document.error().to_string().c_str());
    return 1;
  }
  nlohmann::ordered_json out;
  // The document is already JSON text; parsing it nests it as an object rather than as one long
  // quoted string.
  out["document"] = nlohmann::ordered_json::parse(*document);
  out["markdown"] = transcriber::render_transcript_markdown(header, result->document.segments);
  std::cout << out.dump(2) << "\n";
  return 0;
}
