/*
 * Runs one user message through the resident chat model and returns its reply with the entities
 * and proposals gathered by the tools. run_chat_turn resolves the model and companion paths, then
 * run_chat_turn_with holds the chat mutex for the whole turn and a sidecar lane's mutex from
 * before the spawn until the end. Each step fits the context, builds a prompt and generates; the
 * output is either the answer or a set of tool calls whose results go back through the history. A
 * failed generation empties the lane, so the next turn there starts a new companion.
 */
#include "kelvanto/app/chat/chat_turn.hpp"

#include <mutex>
#include <set>

#include "kelvanto/app/command_context.hpp"
#include "kelvanto/app/summarize/summarizer_warmup.hpp"
#include "kelvanto/base/clock.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/base/unicode.hpp"
#include "kelvanto/platform/memory_info.hpp"
#include "kelvanto/retrieval/chat_prompt.hpp"
#include "kelvanto/retrieval/tool_calls.hpp"
#include "kelvanto/summarize/model_catalog.hpp"
#include "kelvanto/summarize/resident.hpp"
#include "kelvanto/summarize/timeouts.hpp"

namespace kelvanto::app {
namespace {

using retrieval::ChatMessage;
using retrieval::ChatRole;

constexpr std::string_view kTarget = "kelvanto_lib::commands";

// The turn's entities, each id once, at its first sighting.
struct EntityList {
  std::vector<retrieval::ChatEntity> entities;
  std::set<std::string, std::less<>> seen;

  void add(std::vector<retrieval::ChatEntity> found) {
    for (auto& entity : found) {
      // The id goes into the set before the entity is moved away. Ids a, b, a leave a, b in that
      // order.
      if (seen.insert(entity.id).second) entities.push_back(std::move(entity));
    }
  }
};

// The error the user sees for a failed generation; the companion goes with it.
std::string generation_failed(summarize::SidecarLane& lane, const summarize::SummarizeError& error) {
  lane.sidecar.reset();
  return "chat failed: " + error.message();
}

}  // namespace

std::expected<ChatReply, std::string> run_chat_turn(AppState& state, const std::string& message,
                                                    const std::optional<std::string>& context, bool reset) {
  const auto model = state.summarize_models_dir
                         ? summarize::resolve_summarizer_model_path(*state.summarize_models_dir)
                         : std::nullopt;
  if (!model) return std::unexpected(std::string("chat model not downloaded"));
  const auto sidecar_path = summarize::locate_summarizer_sidecar();
  if (!sidecar_path) return std::unexpected(std::string("chat engine not installed"));
  return run_chat_turn_with(state, {*model, *sidecar_path}, message, context, reset);
}

std::expected<ChatReply, std::string> run_chat_turn_with(AppState& state, const ChatEngine& engine,
                                                         const std::string& message,
                                                         const std::optional<std::string>& context,
                                                         bool reset) {
  // Taken before the lane lock; code that needs both must keep this order or risk a deadlock. A
  // second turn waits here without a time limit, so it never sees the busy notice on account of
  // another chat turn.
  std::lock_guard chat_lock(state.chat_state.mutex);
  retrieval::ChatState& chat = state.chat_state.value;
  // Comes before the empty-message check, so a blank message with reset set still clears the
  // conversation and returns an empty reply.
  if (reset) {
    chat.history.clear();
    chat.summary.reset();
  }
  if (base::unicode::trim(message).empty()) return ChatReply{};
  base::SystemClock clock;
  const std::string preamble = retrieval::chat_date_preamble(clock.now_utc(), context.value_or(""));

  // A small machine runs chat in the summary lane, so chat and summaries share one slot and can
  // wait for each other.
  summarize::SidecarLane& lane =
      summarize::is_small_machine(platform::total_memory_bytes()) ? state.summary_lane : state.chat_lane;
  const auto env = summarizer_child_env(state);
  std::unique_lock lane_lock(lane.mutex, std::defer_lock);
  // A busy lane returns before the message enters the history, so sending it again does not store
  // it twice.
  if (!lane_lock.try_lock_for(summarize::chat_lane_wait())) {
    base::log::info(kTarget, "chat: resident lane busy (a summary is in flight); returning busy notice");
    return std::unexpected(std::string("chat-busy"));
  }
  // A companion left by an earlier turn is used again. A failed spawn leaves the slot empty, and
  // the next turn tries once more.
  if (!lane.sidecar) {
    auto started = lane.spawn(engine.companion, env);
    if (!started) return std::unexpected("could not start chat engine: " + started.error());
    lane.sidecar = std::move(*started);
    base::log::info(kTarget, "chat: started resident daemon (model stays warm)");
  }
  // One tool context serves every step of the turn, so proposals add up across steps until the
  // reply takes them.
  retrieval::ToolContext tools{state.current_vault.read(), {}, retrieval::kExcerptBudgetPerTurn};
  if (!tools.vault) return std::unexpected(std::string(kStateNotReady));
  if (!lane.sidecar) {
    base::log::error(kTarget, "chat: resident daemon slot unexpectedly empty");
    return std::unexpected(std::string("chat engine unavailable"));
  }

  // Returns above this line add nothing to the history; errors below it return with the message
  // already stored.
  chat.history.push_back({message, ChatRole::user});
  const retrieval::ChatGenerator generator{
      [&](std::string_view system, std::string_view user, std::uint64_t max_new_tokens) {
        // The slot is dereferenced at each call, so the generator must not be used once
        // generation_failed has emptied it. Each failure path therefore returns at once.
        return summarize::resident_generate(*lane.sidecar, engine.model, system, user, max_new_tokens);
      }};
  EntityList entities;
  std::optional<std::string> reply;
  // With max_tool_steps at 3 there are at most three answers that may call tools, then the closing
  // one below, not counting what fit_chat_context generates itself. At 0 only the closing one is
  // made.
  for (std::uint64_t step = 0; step < chat.max_tool_steps && !reply; ++step) {
    // Repeated in each step because tool results have lengthened the history, and done before the
    // build so that the prompt comes from the fitted chat.
    if (auto fitted = retrieval::fit_chat_context(chat, generator, retrieval::kToolCatalog, preamble);
        !fitted) {
      return std::unexpected(generation_failed(lane, fitted.error()));
    }
    const auto prompt = retrieval::build_chat_system_prompt(chat, retrieval::kToolCatalog, preamble);
    auto output = generator.generate(prompt.system, prompt.user, chat.max_new_tokens);
    if (!output)
      return std::unexpected(generation_failed(lane, summarize::SummarizeError::inference(output.error())));
    auto parsed = retrieval::parse_tool_calls(*output);
    if (parsed.tool_calls.empty()) {
      reply = std::move(parsed.text);
      break;
    }
    // The raw output, calls included, is stored ahead of the results so the next prompt has them
    // in the order they happened.
    chat.history.push_back({std::move(*output), ChatRole::assistant});
    for (const auto& call : parsed.tool_calls) {
      auto result = retrieval::run_chat_tool(tools, call);
      entities.add(std::move(result.entities));
      chat.history.push_back({result.name + " -> " + result.content, ChatRole::tool_result});
    }
  }
  if (!reply) {
    if (auto fitted = retrieval::fit_chat_context(chat, generator, retrieval::kToolCatalog, preamble);
        !fitted) {
      return std::unexpected(generation_failed(lane, fitted.error()));
    }
    auto prompt = retrieval::build_chat_system_prompt(chat, retrieval::kToolCatalog, preamble);
    // Added to this one prompt only; the instruction never enters the history.
    prompt.system += retrieval::kOutOfToolCallsInstruction;
    auto output = generator.generate(prompt.system, prompt.user, chat.max_new_tokens);
    if (!output)
      return std::unexpected(generation_failed(lane, summarize::SummarizeError::inference(output.error())));
    // Calls asked for after the last tool step are not run.
    reply = retrieval::parse_tool_calls(*output).text;
  }
  // Copied, not moved, since the return still needs the text. Pruning comes after it so that the
  // finished turn is counted too.
  chat.history.push_back({*reply, ChatRole::assistant});
  retrieval::prune_chat_history(chat);
  return ChatReply{std::move(*reply), std::move(entities.entities), std::move(tools.proposals)};
}

}  // namespace kelvanto::app
