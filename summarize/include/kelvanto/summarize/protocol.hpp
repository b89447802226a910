#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvanto/base/json_error.hpp"
#include "kelvanto/summarize/normalize.hpp"

// The messages exchanged with the summarizer companion over its standard streams.
namespace kelvanto::summarize {

inline constexpr std::uint64_t kMaxInputTokens = 6000;
inline constexpr std::uint64_t kMaxOutputTokens = 1024;

struct SummaryLine {
  std::optional<std::string> speaker;
  std::string text;
};

struct SummaryRequest {
  std::filesystem::path model_path;
  std::vector<SummaryLine> lines;
  std::optional<std::string> manual_notes;
  std::uint64_t max_input_tokens = kMaxInputTokens;
  std::uint64_t max_output_tokens = kMaxOutputTokens;
};

struct GenerateRequest {
  std::filesystem::path model_path;
  std::string system;
  std::string user;
  std::uint64_t max_new_tokens = 0;
};

struct SummaryRepr {
  std::string title;
  std::string summary;
  std::vector<GeneratedActionItem> action_items;
  std::vector<GeneratedDecision> decisions;
  std::vector<std::string> topics;
  std::string meeting_type;

  // Nothing worth writing: blank title and text, no items, decisions or topics (the meeting type
  // does not count).
  bool is_empty() const;
};

struct SidecarResponse {
  std::optional<SummaryRepr> summary;
  bool degraded = false;
  std::optional<std::string> error;
};

struct GenerateResponse {
  std::optional<std::string> text;
  std::optional<std::string> error;
};

// Compact JSON, members in declaration order, absent optionals left out. Fails only on a model
// path that is not UTF-8 ("path contains invalid UTF-8 characters").
std::expected<std::string, base::json::Error> encode_request(const SummaryRequest& request);
std::expected<std::string, base::json::Error> encode_request(const GenerateRequest& request);

// One JSON object and nothing after it but white space. The reply's own members are strict (type,
// repeats); what is inside `summary` is read leniently. Unknown members are skipped.
std::expected<SidecarResponse, base::json::Error> decode_sidecar_response(std::string_view text);
std::expected<GenerateResponse, base::json::Error> decode_generate_response(std::string_view text);

}  // namespace kelvanto::summarize
