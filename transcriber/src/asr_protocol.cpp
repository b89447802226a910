/*
 * Translates ASR requests, responses and errors between their C++ structs and compact JSON text.
 * The decoders parse the text, bind a table of named fields to the members of a fresh local struct
 * and let json::decode_fields fill it, passing on its error. The response and error encoders send
 * texts and floats through one Encoder, which remembers the first value JSON cannot carry and
 * makes finish refuse the document. Request encoding has no such failure, as its texts are
 * repaired to valid UTF-8 instead.
 */
#include "kelvanto/transcriber/asr_protocol.hpp"

#include <fmt/format.h>

#include <cmath>

#include "kelvanto/base/json_decoder.hpp"
#include "kelvanto/base/json_reader.hpp"
#include "kelvanto/base/json_value.hpp"
#include "kelvanto/base/json_writer.hpp"
#include "kelvanto/base/unicode.hpp"

namespace kelvanto::transcriber {
namespace {

namespace json = base::json;
using json::Value;

// Binds a JSON array to a vector member. The callback holds target by reference, so the vector
// must outlive the Field; the callers here build the table and run decode_fields within one
// function. The read argument decodes a single element, which is what lets segments nest words.
template <class T>
json::Field list_field(std::string_view key, std::vector<T>& target,
                       std::expected<T, json::Error> (*read)(const Value&)) {
  return json::Field{key, false, [&target, read](const Value& value) -> std::expected<void, json::Error> {
                       auto items = json::decode_array(value);
                       if (!items) return std::unexpected(std::move(items.error()));
                       // Clearing first keeps earlier content from mixing with this array's items.
                       // If a later item fails, the vector still holds those before it, but the
                       // readers here then return the error and drop the whole struct.
                       target.clear();
                       for (const Value& item : *items) {
                         auto decoded = read(item);
                         if (!decoded) return std::unexpected(std::move(decoded.error()));
                         target.push_back(std::move(*decoded));
                       }
                       return {};
                     }};
}

std::expected<WordOut, json::Error> read_word(const Value& value) {
  WordOut word;
  // The table refers to word's own members, so decode_fields writes straight into word, which is
  // complete only once the call has succeeded.
  const json::Field fields[] = {json::field("start_ms", word.start_ms), json::field("end_ms", word.end_ms),
                                json::field("text", word.text), json::field("confidence", word.confidence)};
  if (auto read = json::decode_fields(value, "struct WordOut", fields); !read)
    return std::unexpected(std::move(read.error()));
  return word;
}

std::expected<SegmentOut, json::Error> read_segment(const Value& value) {
  SegmentOut segment;
  // One bad element of "words" fails the segment, and through decode_asr_response the whole
  // response.
  const json::Field fields[] = {json::field("start_ms", segment.start_ms), json::field("end_ms", segment.end_ms),
                                json::field("text", segment.text), list_field("words", segment.words, read_word)};
  if (auto read = json::decode_fields(value, "struct SegmentOut", fields); !read)
    return std::unexpected(std::move(read.error()));
  return segment;
}

// Only finite numbers and UTF-8 texts have a faithful JSON form.
class Encoder {
 public:
  // The value is built even when x is rejected, so the chained add calls can run on; finish
  // discards the document later. Only the first fault is kept: with a NaN word confidence in a
  // segment and an infinite rtfx, the message names the word confidence.
  Value number(std::string_view key, float x) {
    if (!std::isfinite(x) && !fault_) fault_ = fmt::format("{} is not a finite number", key);
    return Value::f32(x);
  }
  Value text(std::string_view key, const std::string& s) {
    if (!base::unicode::is_valid_utf8(s) && !fault_) fault_ = fmt::format("{} is not valid UTF-8", key);
    return Value::string(s);
  }
  Value word(const WordOut& w) {
    return Value::object()
        .add("start_ms", Value::i64(w.start_ms))
        .add("end_ms", Value::i64(w.end_ms))
        .add("text", text("word text", w.text))
        .add("confidence", number("word confidence", w.confidence));
  }
  Value words(const std::vector<WordOut>& list) {
    Value out = Value::array();
    for (const auto& w : list) out.push(word(w));
    return out;
  }
  std::expected<std::string, std::string> finish(const Value& document) const {
    // Faults surface only here, so a document must be finished by the same Encoder that checked
    // its parts; writing it directly would skip the refusal.
    if (fault_) return std::unexpected(*fault_);
    return json::write_compact(document);
  }

 private:
  std::optional<std::string> fault_;
};

}  // namespace

// Unset optional members are left out rather than written as null. A path with bytes that are not
// UTF-8 goes out with replacements, so the reader sees a different name from the one on disk.
std::string encode_asr_request(const AsrRequest& request) {
  // Paths reach here as UTF-8 (invalid sequences already replaced).
  Value document = Value::object()
                       .add("model_dir", Value::string(base::unicode::to_valid_utf8(request.model_dir)))
                       .add("out_path", Value::string(base::unicode::to_valid_utf8(request.out_path)));
  if (request.audio_path)
    document.add("audio_path", Value::string(base::unicode::to_valid_utf8(*request.audio_path)));
  if (request.version) document.add("version", Value::string(base::unicode::to_valid_utf8(*request.version)));
  // Tests whether warm was set, not its value: an explicit false is still written.
  if (request.warm) document.add("warm", Value::boolean(*request.warm));
  return json::write_compact(document);
}

std::expected<AsrRequest, json::Error> decode_asr_request(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  AsrRequest request;
  const json::Field fields[] = {json::field("model_dir", request.model_dir), json::field("out_path", request.out_path),
                                json::field("audio_path", request.audio_path), json::field("version", request.version),
                                json::field("warm", request.warm)};
  if (auto read = json::decode_fields(*value, "struct AsrRequest", fields); !read)
    return std::unexpected(std::move(read.error()));
  return request;
}

std::expected<std::string, std::string> encode_asr_response(const AsrResponse& response) {
  Encoder encoder;
  // Segments are encoded before the rest, so a fault in one is reported ahead of a fault in
  // version or rtfx, although "segments" is added to the document last.
  Value segments = Value::array();
  for (const auto& segment : response.segments) {
    segments.push(Value::object()
                      .add("start_ms", Value::i64(segment.start_ms))
                      .add("end_ms", Value::i64(segment.end_ms))
                      .add("text", encoder.text("segment text", segment.text))
                      .add("words", encoder.words(segment.words)));
  }
  Value document = Value::object()
                       .add("version", encoder.text("version", response.version))
                       .add("model_repo", encoder.text("model_repo", response.model_repo))
                       .add("warmed", Value::boolean(response.warmed))
                       .add("load_ms", Value::i64(response.load_ms))
                       .add("decode_ms", Value::i64(response.decode_ms))
                       .add("audio_ms", Value::i64(response.audio_ms))
                       .add("rtfx", encoder.number("rtfx", response.rtfx))
                       .add("confidence", encoder.number("confidence", response.confidence))
                       .add("text", encoder.text("text", response.text))
                       .add("words", encoder.words(response.words))
                       .add("segments", std::move(segments));
  return encoder.finish(document);
}

std::expected<std::string, std::string> encode_asr_error(const AsrErrorResponse& error) {
  Encoder encoder;
  Value document = Value::object().add("error", encoder.text("error", error.error));
  return encoder.finish(document);
}

std::expected<AsrResponse, json::Error> decode_asr_response(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  AsrResponse response;
  const json::Field fields[] = {
      json::field("version", response.version),
      json::field("model_repo", response.model_repo),
      json::field("warmed", response.warmed),
      json::field("load_ms", response.load_ms),
      json::field("decode_ms", response.decode_ms),
      json::field("audio_ms", response.audio_ms),
      json::field("rtfx", response.rtfx),
      json::field("confidence", response.confidence),
      json::field("text", response.text),
      list_field("words", response.words, read_word),
      list_field("segments", response.segments, read_segment),
  };
  if (auto read = json::decode_fields(*value, "struct AsrResponse", fields); !read)
    return std::unexpected(std::move(read.error()));
  return response;
}

std::expected<AsrErrorResponse, json::Error> decode_asr_error(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  AsrErrorResponse error;
  const json::Field fields[] = {json::field("error", error.error)};
  if (auto read = json::decode_fields(*value, "struct AsrErrorResponse", fields); !read)
    return std::unexpected(std::move(read.error()));
  return error;
}

// Tries the response shape first, so a text that fits both counts as a response. The text is
// parsed afresh for the error shape, and when both fail the two json::Error details are dropped in
// favour of an empty optional.
std::optional<AsrReply> decode_asr_reply(std::string_view text) {
  if (auto response = decode_asr_response(text)) return AsrReply{std::move(*response)};
  if (auto error = decode_asr_error(text)) return AsrReply{std::move(*error)};
  return std::nullopt;
}

}  // namespace kelvanto::transcriber
