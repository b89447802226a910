/*
 * Registers the small shell commands: cancelling four kinds of download, handing out an enrollment
 * phrase, showing the main window and quitting. A cancel command only raises a flag in the app
 * state and replies without waiting, so the download has to look at that flag to stop. The phrase
 * command replies with text, the others with null when they succeed.
 */
#include "kelvanto/app/shell_commands.hpp"

#include <atomic>

#include "kelvanto/app/main_window.hpp"
#include "kelvanto/app/shutdown.hpp"
#include "kelvanto/base/log.hpp"

namespace kelvanto::app {
namespace {

constexpr std::string_view kTarget = "kelvanto_lib::commands";

// Shared by the whole process and zero at each launch, so the phrases start again from the first
// one.
std::atomic<std::size_t> phrase_counter{0};

// The flag is a template argument pointing at a member of AppState, so the cancel commands share
// one body and naming a member of another type does not compile.
template <CancelFlag AppState::*flag>
CommandReply request_cancel(CommandContext& context, std::string_view line) {
  // The state comes wrapped twice: below, the first star takes it out of the expected and the
  // second follows the pointer inside.
  auto state = context.state();
  if (!state) return std::unexpected(state.error());
  ((**state).*flag)->store(true);
  base::log::info(kTarget, "{}", line);
  return nullptr;
}

CommandReply cancel_model_download(CommandContext& context) {
  return request_cancel<&AppState::model_download_cancel>(context, "model download cancel requested");
}
CommandReply cancel_diarization_download(CommandContext& context) {
  return request_cancel<&AppState::diarize_download_cancel>(context, "diarization download cancel requested");
}
CommandReply cancel_summarizer_download(CommandContext& context) {
  return request_cancel<&AppState::summarize_download_cancel>(context,
                                                              "summariser download cancel requested");
}
CommandReply cancel_semantic_search_download(CommandContext& context) {
  return request_cancel<&AppState::embed_download_cancel>(context,
                                                          "embedding-model download cancel requested");
}

CommandReply enrollment_phrase(CommandContext&) {
  return std::string(next_enrollment_phrase());
}

CommandReply show_main_window(CommandContext& context) {
  show_or_rebuild_main_window(context.app());
  return nullptr;
}

CommandReply quit_app(CommandContext& context) {
  quit_application(context.app());
  return nullptr;
}

}  // namespace

std::string_view next_enrollment_phrase() {
  // fetch_add returns the value before the increment, so callers on different threads get
  // different turns. Relaxed order is enough because no other data hangs on the counter. With five
  // phrases, say, turns 4, 5 and 6 would give indices 4, 0 and 1.
  const auto turn = phrase_counter.fetch_add(1, std::memory_order_relaxed);
  return kEnrollmentPhrases[turn % kEnrollmentPhrases.size()];
}

std::expected<void, std::string> add_shell_commands(CommandTable& table) {
  for (const CommandSpec& spec : {
           CommandSpec{"cancel_model_download", CommandMode::quick, cancel_model_download},
           CommandSpec{"cancel_diarization_download", CommandMode::quick, cancel_diarization_download},
           CommandSpec{"cancel_summarizer_download", CommandMode::quick, cancel_summarizer_download},
           CommandSpec{"cancel_semantic_search_download", CommandMode::quick,
                       cancel_semantic_search_download},
           CommandSpec{"enrollment_phrase", CommandMode::quick, enrollment_phrase},
           CommandSpec{"show_main_window", CommandMode::quick, show_main_window},
           CommandSpec{"quit_app", CommandMode::quick, quit_app},
       }) {
    // Stops at the first refused command and passes its error on.
    if (auto added = table.add(spec); !added) return added;
  }
  return {};
}

}  // namespace kelvanto::app
