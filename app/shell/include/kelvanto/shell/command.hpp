#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace kelvanto::shell {

// A command's answer to the page: a JSON value, or its error, as a rule a text; a few commands
// fail with a JSON object the page reads field by field.
using Reply = std::expected<nlohmann::ordered_json, nlohmann::ordered_json>;

// An answer as the page receives it, in the window and on the loopback bridge alike:
// {"ok":<value>} or {"error":<error>}, compact; text that is not UTF-8 is replaced.
std::string wire_text(const Reply& reply);
// How a successful answer's wire text begins. A command with a large reply appends its value as
// JSON text to this and closes it with "}", so the reply is written once and sent as it is.
inline constexpr std::string_view kWireOkPrefix = R"({"ok":)";

// A piece of a successful answer's wire text, for shells that pass a large reply on as it is written:
// the pieces come in order, the final one `last`. Should the writer fail once pieces went out, a last
// piece that is `cut` (and empty) ends them: what came is no answer, and the page must not take it for one.
struct WireSlice {
  std::string text;
  bool last = false;
  bool cut = false;
};

// Answers one page call exactly once; later answers are ignored. Copies share the answer.
// When the last copy goes away unanswered the page gets an error instead of waiting forever.
class Resolver {
 public:
  using Deliver = std::function<void(Reply)>;
  // Takes an answer in its wire text, for shells that hand the page that text as it is.
  using DeliverWire = std::function<void(std::string wire)>;
  // Takes a reply's wire text in slices (see `send_slice`); answers that come whole come as one last slice.
  using DeliverSlice = std::function<void(WireSlice slice)>;

  Resolver(std::string command, Deliver deliver, DeliverWire deliver_wire = nullptr,
           DeliverSlice deliver_slice = nullptr);

  void resolve(nlohmann::ordered_json value) const;
  void reject(std::string message) const;
  void answer(Reply reply) const;
  // A successful answer's wire text (see `kWireOkPrefix`): passed on as it is where the shell
  // takes wire text, otherwise read back into its value.
  void answer_wire(std::string wire) const;
  // Whether the shell passes a reply on in slices as it is written.
  bool takes_slices() const;
  // Where `takes_slices`: the next piece of a successful answer's wire text, sent on at once. The
  // answer ends with `answer_wire` on the rest; any other answer, or none, cuts it.
  void send_slice(std::string text) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// One call from a page: the command name, its raw JSON arguments, the calling window's label and the
// resolver.
struct Call {
  std::string name;
  std::string args_json;
  std::string window_label;
  Resolver resolver;
};

// Returns false when the command is unknown; the shell then answers "Command {} not found".
using CommandHandler = std::function<bool(Call call)>;

}  // namespace kelvanto::shell
