#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace kelvanto::shell {

// A command's answer to the page: a JSON value, or its error, as a rule a text; a few commands
// fail with a JSON object the page reads field by field.
using Reply = std::expected<nlohmann::ordered_json, nlohmann::ordered_json>;

// Answers one page call exactly once; later answers are ignored. Copies share the answer.
// When the last copy goes away unanswered the page gets an error instead of waiting forever.
class Resolver {
 public:
  using Deliver = std::function<void(Reply)>;

  Resolver(std::string command, Deliver deliver);

  void resolve(nlohmann::ordered_json value) const;
  void reject(std::string message) const;
  void answer(Reply reply) const;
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
