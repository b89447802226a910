/*
 * Turns the "id" of a JSON-RPC message into the text its reply carries back. The parsed message
 * decides whether the id is acceptable; the raw line is read a second time only when the id was
 * parsed as a floating-point number, so that its digits return as the client wrote them.
 */
#include "kelvanto/mcp/request_id.hpp"

#include <optional>
#include <string>

namespace kelvanto::mcp {
namespace {

// Walks `line` again and keeps the text of the last top-level "id" that is a number with a
// fraction, an exponent or more digits than 64 bits hold: the parsed double has lost it.
class IdNumberText : public nlohmann::json_sax<Json> {
 public:
  std::optional<std::string> text;

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t& lexeme) override {
    if (at_id()) text = lexeme;
    return scalar();
  }
  bool string(string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return scalar(); }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t& name) override {
    // Depth is 1 directly inside the outermost object, so the id in {"params":{"id":1.5}} is met
    // at depth 2 and ignored.
    id_next_ = depth_ == 1 && name == "id";
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool at_id() const { return depth_ == 1 && id_next_; }
  bool scalar() {
    id_next_ = false;
    return true;
  }
  bool open() {
    id_next_ = false;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  int depth_ = 0;
  bool id_next_ = false;
};

}  // namespace

// `line` must be the text `message` was parsed from. A missing id and a message that is not an
// object both give a default ReplyId, not an error.
std::expected<ReplyId, RpcError> reply_id(const Json& message, std::string_view line) {
  if (!message.is_object()) return ReplyId{};
  const auto id = message.find("id");
  if (id == message.end()) return ReplyId{};
  if (id->is_object() || id->is_array() || id->is_boolean()) {
    return std::unexpected(
        RpcError{kInvalidRequest, "invalid request: \"id\" must be a string, a number or null"});
  }
  // An id written as 1.50 is the double 1.5 by now; the walker still finds "1.50".
  if (id->is_number_float()) {
    IdNumberText walker;
    Json::sax_parse(line.begin(), line.end(), &walker);
    if (walker.text) return ReplyId{*walker.text};
  }
  return ReplyId{compact_json(*id)};
}

}  // namespace kelvanto::mcp
