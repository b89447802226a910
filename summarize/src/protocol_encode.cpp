/*
 * Writes the requests to the companion as compact JSON by appending to one string. Both encoders
 * first turn the model path into text, the one step that can fail, and then add members in a fixed
 * order through the small helpers.
 */
#include "kelvanto/base/json_writer.hpp"
#include "kelvanto/summarize/protocol.hpp"

namespace kelvanto::summarize {
namespace {

// The last character decides the comma: after '{' this is the first member, after anything else a
// comma is needed. The string must therefore already hold the opening brace.
void member(std::string& out, std::string_view key) {
  if (out.back() != '{') out += ',';
  base::json::write_string(out, key);
  out += ':';
}

void string_member(std::string& out, std::string_view key, std::string_view value) {
  member(out, key);
  base::json::write_string(out, value);
}

void number_member(std::string& out, std::string_view key, std::uint64_t value) {
  member(out, key);
  out += std::to_string(value);
}

}  // namespace

std::expected<std::string, base::json::Error> encode_request(const SummaryRequest& request) {
  auto model = base::json::path_to_string(request.model_path);
  if (!model) return std::unexpected(model.error());
  std::string out = "{";
  string_member(out, "model_path", *model);
  member(out, "lines");
  out += '[';
  // Commas between elements go by index, since member() handles only those inside an object. A
  // line without a speaker becomes {"text":"hi"}, with no speaker member at all.
  for (std::size_t i = 0; i < request.lines.size(); ++i) {
    if (i > 0) out += ',';
    out += '{';
    if (request.lines[i].speaker) string_member(out, "speaker", *request.lines[i].speaker);
    string_member(out, "text", request.lines[i].text);
    out += '}';
  }
  out += ']';
  if (request.manual_notes) string_member(out, "manual_notes", *request.manual_notes);
  number_member(out, "max_input_tokens", request.max_input_tokens);
  number_member(out, "max_output_tokens", request.max_output_tokens);
  out += '}';
  return out;
}

// The kind member marks this request; the summary request is written without one.
std::expected<std::string, base::json::Error> encode_request(const GenerateRequest& request) {
  auto model = base::json::path_to_string(request.model_path);
  if (!model) return std::unexpected(model.error());
  std::string out = "{";
  string_member(out, "kind", "generate");
  string_member(out, "model_path", *model);
  string_member(out, "system", request.system);
  string_member(out, "user", request.user);
  number_member(out, "max_new_tokens", request.max_new_tokens);
  out += '}';
  return out;
}

}  // namespace kelvanto::summarize
