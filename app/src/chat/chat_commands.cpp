// The assistant's commands: one chat turn, and applying or taking back a contact change the user
// accepted from it.
#include "kelvanto/app/chat/chat_commands.hpp"

#include <fmt/format.h>

#include "../people/contact_json.hpp"
#include "contact_update_args.hpp"
#include "kelvanto/app/chat/chat_turn.hpp"
#include "kelvanto/base/clock.hpp"
#include "kelvanto/retrieval/writeback.hpp"

namespace kelvanto::app {
namespace {

using Json = nlohmann::ordered_json;

// Turns a finished turn into the reply; `entities` and `proposals` are empty arrays, not missing
// keys, when the turn has none.
Json reply_json(const ChatReply& reply) {
  Json entities = Json::array();
  for (const auto& entity : reply.entities) {
    entities.push_back(Json{{"id", entity.id}, {"kind", entity.kind}, {"label", entity.label}});
  }
  Json proposals = Json::array();
  for (const auto& proposal : reply.proposals) {
    Json item{{"slug", proposal.slug}, {"name", proposal.name}, {"field", proposal.field}};
    // Added between the other keys because ordered JSON keeps insertion order. A proposal without
    // a current value has no such key, unlike `previous_value` in the reply to an applied update,
    // which is null.
    if (proposal.current_value) item["current_value"] = *proposal.current_value;
    item["new_value"] = proposal.new_value;
    proposals.push_back(std::move(item));
  }
  return Json{{"reply", reply.reply}, {"entities", std::move(entities)}, {"proposals", std::move(proposals)}};
}

// The arguments and the state are checked before the turn starts, so a bad call never reaches
// `run_chat_turn`.
CommandReply chat_send(CommandContext& context) {
  auto message = context.args().required_string("message");
  if (!message) return std::unexpected(message.error());
  auto chat_context = context.args().optional_string("context");
  if (!chat_context) return std::unexpected(chat_context.error());
  auto reset = context.args().required_bool("reset");
  if (!reset) return std::unexpected(reset.error());
  auto state = context.state();
  if (!state) return std::unexpected(state.error());
  // An error the turn returns is passed on unchanged; a thrown standard exception becomes an error
  // reply with the prefix below, so the two can be told apart.
  try {
    auto reply = run_chat_turn(**state, *message, *chat_context, *reset);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return reply_json(*reply);
  } catch (const std::exception& fault) {
    return std::unexpected(fmt::format("chat task failed: {}", fault.what()));
  }
}

// The vault of the moment, for a command that rewrites one of its contacts.
std::expected<std::shared_ptr<vault::Vault>, std::string> vault_of(AppState& state) {
  // The shared pointer keeps this vault alive until the command ends, even if another one becomes
  // current meanwhile. Null means that no vault is there yet, and the caller gets the not-ready
  // error.
  auto vault = state.current_vault.read();
  if (!vault) return std::unexpected(std::string(kStateNotReady));
  return vault;
}

// For key `update` the text starts "invalid args `update` for command
// `chat_apply_contact_update`:", followed by the decoder's message.
std::string invalid_argument(std::string_view key, std::string_view command, std::string_view message) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, message);
}

CommandReply chat_apply_contact_update(CommandContext& context) {
  constexpr std::string_view kName = "chat_apply_contact_update";
  // Taken as a raw value and decoded in a second step: a missing argument fails here with its own
  // error, a malformed one through `invalid_argument`.
  auto raw = context.args().required_value("update");
  if (!raw) return std::unexpected(raw.error());
  auto update = chat::decode_contact_update(*raw);
  if (!update) return std::unexpected(invalid_argument("update", kName, update.error()));
  auto state = context.state();
  if (!state) return std::unexpected(state.error());
  auto vault = vault_of(**state);
  if (!vault) return std::unexpected(vault.error());
  const auto now = base::SystemClock().now_utc();
  // Applying and undoing pass the same `contact_locks` from the application state; a new command
  // that rewrites contacts through these functions needs that same set, not one of its own.
  auto applied = retrieval::commit_contact_update(**vault, (**state).contact_locks, (**state).app_data_dir,
                                                  *update, now);
  if (!applied) return std::unexpected(std::move(applied.error().message));
  // `previous_value` is present even when the field was empty before; it is null then.
  return Json{{"slug", applied->slug},
              {"field", applied->field},
              {"previous_value", applied->previous_value ? Json(*applied->previous_value) : Json(nullptr)},
              {"new_value", applied->new_value}};
}

// Works from the `undo` argument alone: this file keeps no record of the updates it has applied,
// so the caller must send what is to be taken back.
CommandReply chat_undo_contact_update(CommandContext& context) {
  constexpr std::string_view kName = "chat_undo_contact_update";
  auto raw = context.args().required_value("undo");
  if (!raw) return std::unexpected(raw.error());
  auto undo = chat::decode_contact_undo(*raw);
  if (!undo) return std::unexpected(invalid_argument("undo", kName, undo.error()));
  auto state = context.state();
  if (!state) return std::unexpected(state.error());
  auto vault = vault_of(**state);
  if (!vault) return std::unexpected(vault.error());
  const auto now = base::SystemClock().now_utc();
  auto contact =
      retrieval::revert_contact_update(**vault, (**state).contact_locks, (**state).app_data_dir, *undo, now);
  if (!contact) return std::unexpected(std::move(contact.error().message));
  // The reply is the whole contact after the change, not the field summary that applying returns.
  return people::serialize_contact(*contact);
}

}  // namespace

std::expected<void, std::string> add_chat_commands(CommandTable& table) {
  // The loop takes each spec by value because the elements of an initializer list are const; only
  // a copy can be moved into the table.
  for (CommandSpec spec :
       {CommandSpec{"chat_send", CommandMode::task, chat_send},
        CommandSpec{"chat_apply_contact_update", CommandMode::task, chat_apply_contact_update},
        CommandSpec{"chat_undo_contact_update", CommandMode::task, chat_undo_contact_update}}) {
    if (auto added = table.add(std::move(spec)); !added) return added;
  }
  return {};
}

}  // namespace kelvanto::app
