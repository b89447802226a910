#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvanto/app/command_context.hpp"
#include "kelvanto/app/reply_text.hpp"
#include "kelvanto/shell/command.hpp"

namespace kelvanto::app {

// Quick commands run on the thread that delivered the call; blocking ones (model downloads) on a
// thread of their own from the blocking pool; the others as tasks on the runtime.
enum class CommandMode { quick, task, blocking };

using CommandBody = std::function<CommandReply(CommandContext& context)>;
// For the commands whose error is a JSON value rather than a text.
using ValuedCommandBody = std::function<shell::Reply(CommandContext& context)>;
// For the commands with large replies: appends the reply value as JSON text to `out.text()`,
// calling `out.wrote()` after each item, so that it is sent on as it is written.
using TextCommandBody =
    std::function<std::expected<void, std::string>(CommandContext& context, ReplyText& out)>;

struct CommandSpec {
  std::string_view name;  // must outlive the table: a literal
  CommandMode mode = CommandMode::task;
  CommandBody body = nullptr;
  ValuedCommandBody valued_body = nullptr;  // used instead of `body` when set
  TextCommandBody text_body = nullptr;      // used instead of `body` when set
};

// The names the program answers, fixed once start-up has filled the table. Lookup switches on the
// name's length and compares whole machine words: no hashing, no allocation.
class CommandTable {
 public:
  static constexpr std::size_t kMinNameLength = 8;
  static constexpr std::size_t kMaxNameLength = 33;

  // Refuses a name outside 8..33 bytes or one already present, with the reason.
  std::expected<void, std::string> add(CommandSpec spec);
  const CommandSpec* find(std::string_view name) const noexcept;
  std::size_t size() const noexcept;

 private:
  std::array<std::vector<CommandSpec>, kMaxNameLength + 1> by_length_;
};

}  // namespace kelvanto::app
