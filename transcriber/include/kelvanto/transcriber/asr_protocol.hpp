#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelvanto/base/json_error.hpp"

// The one-request exchange with kelvanto-asr-sidecar, shared by both ends: the request goes to the
// companion's standard input, the result or error document comes back in the file named by
// `out_path`. Documents are compact JSON with no final line feed.
namespace kelvanto::transcriber {

struct AsrRequest {
  std::string model_dir;
  std::string out_path;
  std::optional<std::string> audio_path;
  std::optional<std::string> version;  // exactly "v3" selects version 3; anything else version 2
  std::optional<bool> warm;            // true: only load and prepare the models
};

struct WordOut {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::string text;
  float confidence = 0;

  friend bool operator==(const WordOut&, const WordOut&) = default;
};

struct SegmentOut {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::string text;
  std::vector<WordOut> words;

  friend bool operator==(const SegmentOut&, const SegmentOut&) = default;
};

struct AsrResponse {
  std::string version;
  std::string model_repo;
  bool warmed = false;
  std::int64_t load_ms = 0;
  std::int64_t decode_ms = 0;
  std::int64_t audio_ms = 0;
  float rtfx = 0;
  float confidence = 0;
  std::string text;
  std::vector<WordOut> words;
  std::vector<SegmentOut> segments;

  friend bool operator==(const AsrResponse&, const AsrResponse&) = default;
};

struct AsrErrorResponse {
  std::string error;

  friend bool operator==(const AsrErrorResponse&, const AsrErrorResponse&) = default;
};

// The result file holds one of the two.
using AsrReply = std::variant<AsrResponse, AsrErrorResponse>;

// Keys in declaration order; absent optional keys left out.
std::string encode_asr_request(const AsrRequest& request);
// Strict types for the five keys, other keys ignored, a repeated key refused.
std::expected<AsrRequest, base::json::Error> decode_asr_request(std::string_view text);

// Fails (with the reason) on a number that is not finite or a text that is not UTF-8.
std::expected<std::string, std::string> encode_asr_response(const AsrResponse& response);
std::expected<std::string, std::string> encode_asr_error(const AsrErrorResponse& error);

// The result document as the desktop side reads it: an AsrResponse (missing "words" and
// "segments" are empty), else an AsrErrorResponse, else nothing.
std::expected<AsrResponse, base::json::Error> decode_asr_response(std::string_view text);
std::expected<AsrErrorResponse, base::json::Error> decode_asr_error(std::string_view text);
std::optional<AsrReply> decode_asr_reply(std::string_view text);

}  // namespace kelvanto::transcriber
