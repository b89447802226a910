/*
 * Turns the untyped `options` argument of the start and stop commands into typed options. Each
 * reader finds the value, picks its fields by key from an object or by position from an array, and
 * then checks their types, so both shapes share the same checks and errors. Keys it does not know
 * are ignored, while surplus array elements are refused.
 */
#include "capture_options.hpp"

#include <fmt/format.h>

#include "kelvanto/app/command_args.hpp"

namespace kelvanto::app::recording {
namespace {

using Json = nlohmann::json;

std::string refused(std::string_view command, std::string_view why) {
  return fmt::format("invalid args `options` for command `{}`: {}", command, why);
}

// Returns null alike for arguments that are no object, a missing key and an explicit null. The
// pointer leads into args and is valid as long as args is.
const Json* options_of(const Json& args) {
  if (!args.is_object()) return nullptr;
  const auto found = args.find("options");
  if (found == args.end() || found->is_null()) return nullptr;
  return &*found;
}

// A text field where null means none.
std::expected<std::optional<std::string>, std::string> optional_text(const Json& value) {
  // Here nullopt is a success holding no text, not an error.
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) return std::unexpected(invalid_type_message(value, "a string"));
  return value.get<std::string>();
}

// Strict: null, 0 and "true" are all refused, unlike in optional_text, where null is allowed.
std::expected<bool, std::string> flag(const Json& value) {
  if (!value.is_boolean()) return std::unexpected(invalid_type_message(value, "a boolean"));
  return value.get<bool>();
}

// Three elements for CaptureOptions read "invalid length 3, expected struct CaptureOptions with 2
// elements"; a limit of one field drops the plural s.
std::string too_long(std::size_t length, std::string_view type, std::size_t fields) {
  return fmt::format("invalid length {}, expected struct {} with {} element{}", length, type, fields,
                     fields == 1 ? "" : "s");
}

}  // namespace

std::expected<std::optional<CaptureOptions>, std::string> read_capture_options(const Json& args) {
  constexpr std::string_view kCommand = "start_capture";
  const Json* value = options_of(args);
  if (!value) return std::nullopt;
  CaptureOptions options;
  const Json* system_audio = nullptr;
  const Json* mic = nullptr;
  if (value->is_object()) {
    if (const auto found = value->find("system_audio"); found != value->end()) system_audio = &*found;
    if (const auto found = value->find("mic_device_id"); found != value->end()) mic = &*found;
  } else if (value->is_array()) {
    // Short arrays are fine: [true] sets system_audio alone, and [] leaves both fields at their
    // defaults.
    if (value->size() > 2)
      return std::unexpected(refused(kCommand, too_long(value->size(), "CaptureOptions", 2)));
    if (value->size() > 0) system_audio = &(*value)[0];
    if (value->size() > 1) mic = &(*value)[1];
  } else {
    return std::unexpected(refused(kCommand, invalid_type_message(*value, "struct CaptureOptions")));
  }
  // An absent field keeps its default, but a null one is refused. It is checked first, so when
  // both fields are wrong this error is the one returned.
  if (system_audio) {
    auto read = flag(*system_audio);
    if (!read) return std::unexpected(refused(kCommand, read.error()));
    options.system_audio = *read;
  }
  if (mic) {
    auto read = optional_text(*mic);
    if (!read) return std::unexpected(refused(kCommand, read.error()));
    options.mic_device_id = std::move(*read);
  }
  return options;
}

std::expected<std::optional<StopOptions>, std::string> read_stop_options(const Json& args) {
  constexpr std::string_view kCommand = "stop_capture";
  const Json* value = options_of(args);
  if (!value) return std::nullopt;
  const Json* title = nullptr;
  if (value->is_object()) {
    if (const auto found = value->find("title"); found != value->end()) title = &*found;
  } else if (value->is_array()) {
    if (value->size() > 1)
      return std::unexpected(refused(kCommand, too_long(value->size(), "StopOptions", 1)));
    if (value->size() == 1) title = &(*value)[0];
  } else {
    return std::unexpected(refused(kCommand, invalid_type_message(*value, "struct StopOptions")));
  }
  // Both {} and [null] end up here as options without a title, which finalize_capture treats the
  // same as no options at all.
  StopOptions options;
  if (title) {
    auto read = optional_text(*title);
    if (!read) return std::unexpected(refused(kCommand, read.error()));
    options.title = std::move(*read);
  }
  return options;
}

}  // namespace kelvanto::app::recording
