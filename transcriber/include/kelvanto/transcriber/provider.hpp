#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kelvanto/base/rfc3339.hpp"
#include "kelvanto/transcriber/error.hpp"
#include "kelvanto/vault/transcript.hpp"

namespace kelvanto::transcriber {

struct ProviderCapabilities {
  bool local_only = false;
  bool streaming = false;
  bool requires_model_download = false;
  bool requires_api_key = false;

  friend bool operator==(const ProviderCapabilities&, const ProviderCapabilities&) = default;
};

struct ConfigOption {
  std::string key;
  std::string label;

  friend bool operator==(const ConfigOption&, const ConfigOption&) = default;
};

struct TextFieldKind {
  bool secret = false;
  std::optional<std::string> placeholder;

  friend bool operator==(const TextFieldKind&, const TextFieldKind&) = default;
};

struct ModelChoiceFieldKind {
  std::vector<ConfigOption> options;
  std::string default_key;  // the option that applies when the configuration holds no value

  friend bool operator==(const ModelChoiceFieldKind&, const ModelChoiceFieldKind&) = default;
};

using ConfigFieldKind = std::variant<TextFieldKind, ModelChoiceFieldKind>;

struct ConfigField {
  std::string key;
  std::string label;
  std::optional<std::string> help;
  ConfigFieldKind kind;
  bool required = false;

  friend bool operator==(const ConfigField&, const ConfigField&) = default;
};

struct ConfigSchema {
  std::vector<ConfigField> fields;

  friend bool operator==(const ConfigSchema&, const ConfigSchema&) = default;
};

// Text values by key, ordered by the key's bytes; a provider reads the keys it knows.
using ProviderConfig = std::map<std::string, std::string>;

struct ProviderReadiness {
  struct Ready {
    friend bool operator==(const Ready&, const Ready&) = default;
  };
  struct NeedsModel {
    std::string key;
    std::string hint;
    friend bool operator==(const NeedsModel&, const NeedsModel&) = default;
  };
  struct NeedsApiKey {
    std::string hint;
    friend bool operator==(const NeedsApiKey&, const NeedsApiKey&) = default;
  };
  struct NotConfigured {
    std::string hint;
    friend bool operator==(const NotConfigured&, const NotConfigured&) = default;
  };

  std::variant<Ready, NeedsModel, NeedsApiKey, NotConfigured> state;

  friend bool operator==(const ProviderReadiness&, const ProviderReadiness&) = default;
};

// Engine progress in percent; may be called from any thread.
using ProgressCallback = std::function<void(std::int32_t)>;

struct TranscribeOptions {
  std::optional<std::string> language;
  std::optional<std::int32_t> threads;  // absent: the engine's default
  std::shared_ptr<const ProgressCallback> progress;
  // Set to true from any thread to end the decode early; it then fails.
  std::shared_ptr<const std::atomic<bool>> abort;
  bool translate = false;
  bool no_context = false;
  bool suppress_non_speech = false;
};

// Only for the heading line of the Markdown transcript.
struct TranscriptHeader {
  std::string title;
  std::uint64_t duration_ms = 0;
  base::UtcInstant started_at;
};

struct TranscriptionResult {
  vault::TranscriptDocument document;
  std::string markdown;
};

// A speech-to-text engine. Shared between holders and used from several threads at once; the
// first five operations return fixed values, the last two do their work on every call.
class TranscriptionProvider {
 public:
  virtual ~TranscriptionProvider() = default;

  virtual std::string id() const = 0;
  virtual std::string display_name() const = 0;
  virtual std::string summary() const = 0;
  virtual ProviderCapabilities capabilities() const = 0;
  virtual ConfigSchema config_schema() const = 0;
  virtual ProviderReadiness readiness(const ProviderConfig& config) const = 0;
  virtual std::expected<TranscriptionResult, TranscriberError> transcribe(const std::filesystem::path& audio,
                                                                          const ProviderConfig& config,
                                                                          const TranscribeOptions& options,
                                                                          const TranscriptHeader& header) = 0;
};

}  // namespace kelvanto::transcriber
