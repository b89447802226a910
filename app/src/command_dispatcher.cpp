/*
 * Builds the table of commands and runs each call from a page against it. The dispatcher looks up
 * the name, runs a quick command on the calling thread and hands the others to the blocking pool
 * or the runtime. There, answer decodes the arguments, makes a CommandContext and runs the body
 * the spec has, trying text, then valued, then plain. Bad arguments, errors a body returns and
 * standard exceptions it throws all go to the call's resolver as errors.
 */
#include "kelvanto/app/command_dispatcher.hpp"

#include <fmt/format.h>

#include "kelvanto/app/agent_connect/commands.hpp"
#include "kelvanto/app/blocking_pool.hpp"
#include "kelvanto/app/calendar/calendar_commands.hpp"
#include "kelvanto/app/chat/chat_commands.hpp"
#include "kelvanto/app/detection/prompt_commands.hpp"
#include "kelvanto/app/metrics/commands.hpp"
#include "kelvanto/app/models/model_commands.hpp"
#include "kelvanto/app/notes/note_commands.hpp"
#include "kelvanto/app/people/people_commands.hpp"
#include "kelvanto/app/pipeline/pipeline_commands.hpp"
#include "kelvanto/app/recording/recording_commands.hpp"
#include "kelvanto/app/settings_wiring.hpp"
#include "kelvanto/app/shell_commands.hpp"
#include "kelvanto/app/transcription/provider_commands.hpp"
#include "kelvanto/app/update_channel/update_commands.hpp"
#include "kelvanto/base/log.hpp"

namespace kelvanto::app {

// Names must be unique across all groups, as the table refuses one it already holds. The first
// group to fail ends the build, and the partly filled table is dropped with its error.
std::expected<std::shared_ptr<const CommandTable>, std::string> build_command_table() {
  auto table = std::make_shared<CommandTable>();
  if (auto added = add_shell_commands(*table); !added) return std::unexpected(added.error());
  if (auto added = add_settings_commands(*table); !added) return std::unexpected(added.error());
  if (auto added = add_metrics_commands(*table); !added) return std::unexpected(added.error());
  if (auto added = add_note_commands(*table); !added) return std::unexpected(added.error());
  if (auto added = add_chat_commands(*table); !added) return std::unexpected(added.error());
  if (auto added = add_pipeline_commands(*table); !added) return std::unexpected(added.error());
  if (auto added = add_recording_commands(*table); !added) return std::unexpected(added.error());
  if (auto added = add_transcription_provider_commands(*table); !added) return std::unexpected(added.error());
  if (auto added = add_people_commands(*table); !added) return std::unexpected(added.error());
  if (auto added = add_update_commands(*table); !added) return std::unexpected(added.error());
  if (auto added = add_calendar_commands(*table); !added) return std::unexpected(added.error());
  if (auto added = add_agent_connect_commands(*table); !added) return std::unexpected(added.error());
  if (auto added = add_model_commands(*table); !added) return std::unexpected(added.error());
  if (auto added = add_detection_commands(*table); !added) return std::unexpected(added.error());
  // Handed out as const, which keeps entries from being added through it. That matters because
  // dispatched calls hold pointers into the table, and a growing bucket would move its entries.
  return table;
}

namespace {

// The call's arguments object; an empty text counts as no arguments.
std::expected<nlohmann::json, std::string> decode_args(const CommandSpec& spec, const shell::Call& call) {
  if (call.args_json.empty()) return nlohmann::json::object();
  // With exceptions off, a syntax error comes back as a discarded value, which the next test
  // catches.
  auto args = nlohmann::json::parse(call.args_json, nullptr, /*allow_exceptions=*/false);
  if (args.is_discarded()) {
    return std::unexpected(fmt::format("invalid args for command `{}`: not valid JSON", spec.name));
  }
  // Valid JSON of another kind stops here, so bodies can count on an object. The text [1] gives
  // "invalid type: sequence, expected a map of named arguments", and a literal null is refused
  // too.
  if (!args.is_object()) {
    return std::unexpected(fmt::format("invalid args for command `{}`: {}", spec.name,
                                       invalid_type_message(args, "a map of named arguments")));
  }
  return args;
}

}  // namespace

// Needs a spec whose plain body is set. reply_to guarantees it: it comes here only when there is
// no valued body, answer has already taken the text bodies, and the table refuses a spec with no
// body at all.
CommandReply run_command(const shell::AppHandle& app, const CommandSpec& spec, const shell::Call& call) {
  // Declared before the context, so the arguments live until the body has returned.
  const auto args = decode_args(spec, call);
  if (!args) return std::unexpected(args.error());
  CommandContext context(app, spec.name, *args, call.window_label);
  // A body's fault must not take down the task thread; the page gets its text instead.
  try {
    return spec.body(context);
  } catch (const std::exception& fault) {
    return std::unexpected(fmt::format("command {} failed: {}", spec.name, fault.what()));
  }
}

namespace {

shell::Reply to_shell_reply(CommandReply reply) {
  if (!reply) return std::unexpected(std::move(reply.error()));
  return std::move(*reply);
}

// Follows the same steps as run_command, but the result of a valued body is returned directly and
// needs no pass through to_shell_reply.
shell::Reply run_valued_command(const shell::AppHandle& app, const CommandSpec& spec,
                                const shell::Call& call) {
  const auto args = decode_args(spec, call);
  if (!args) return std::unexpected(args.error());
  CommandContext context(app, spec.name, *args, call.window_label);
  try {
    return spec.valued_body(context);
  } catch (const std::exception& fault) {
    return std::unexpected(fmt::format("command {} failed: {}", spec.name, fault.what()));
  }
}

shell::Reply reply_to(const shell::AppHandle& app, const CommandSpec& spec, const shell::Call& call) {
  if (spec.valued_body) return run_valued_command(app, spec, call);
  return to_shell_reply(run_command(app, spec, call));
}

// The reply value is written as text straight into the answer's wire text, never held as a value,
// and sent on in slices as it is written where the shell takes them.
void answer_with_text(const shell::AppHandle& app, const CommandSpec& spec, const shell::Call& call) {
  const auto args = decode_args(spec, call);
  if (!args) return call.resolver.reject(args.error());
  CommandContext context(app, spec.name, *args, call.window_label);
  ReplyText out(call.resolver);
  std::expected<void, std::string> written;
  try {
    written = spec.text_body(context, out);
  } catch (const std::exception& fault) {
    // A thrown fault becomes the same kind of failure as a returned one, so the check for slices
    // already sent covers both.
    written = std::unexpected(fmt::format("command {} failed: {}", spec.name, fault.what()));
  }
  if (!written) {
    // Once slices went out the error cannot reach the page: the reply is cut off instead.
    if (out.sent_some())
      base::log::warn("kelvanto_lib::commands", "command {} failed while its reply was sent: {}", spec.name,
                      written.error());
    return call.resolver.reject(std::move(written.error()));
  }
  // Closes the object that surrounds the reply value on the wire. It must follow the body's last
  // write and is added only on success, so a failed reply is never completed as if it were whole.
  out.text().push_back('}');
  // Sends what is still in the buffer. The text is moved out, so out must not be used after this.
  call.resolver.answer_wire(std::move(out.text()));
}

void answer(const shell::AppHandle& app, const CommandSpec& spec, const shell::Call& call) {
  // Text bodies write to the resolver themselves and so bypass reply_to, which needs a finished
  // reply to pass on.
  if (spec.text_body) return answer_with_text(app, spec, call);
  call.resolver.answer(reply_to(app, spec, call));
}

}  // namespace

// Returns false only for an unknown name, in which case the resolver is left untouched. True means
// the command was taken on, not that it succeeded or has finished; the outcome goes through the
// resolver.
bool CommandDispatcher::operator()(shell::Call call) const {
  const CommandSpec* spec = table_->find(call.name);
  if (spec == nullptr) return false;
  // Runs to its end before returning, so a slow body here would hold up the calling thread.
  if (spec->mode == CommandMode::quick) {
    answer(app_, *spec, call);
    return true;
  }
  if (spec->mode == CommandMode::blocking) {
    // The call is moved into the task because this function may return before the task runs. spec
    // points into the table, so it is valid only as long as the table is.
    blocking_pool().spawn(
        [app = app_, table = table_, spec, call = std::move(call)] { answer(app, *spec, call); });
    return true;
  }
  // The table outlives the runtime's tasks: both live until the program ends.
  runtime_->spawn([app = app_, table = table_, spec, call = std::move(call)] { answer(app, *spec, call); });
  return true;
}

}  // namespace kelvanto::app
