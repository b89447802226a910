// Naming a live speaker while the recording runs; the live diarization worker applies it.
#include "../people/people_families.hpp"
#include "kelvanto/base/unicode.hpp"
#include "live_channel.hpp"

namespace kelvanto::app::voices {
namespace {

// Validates the whole request before anything is sent, so the worker gets either a complete
// correction with a trimmed, non-empty name or nothing.
CommandReply correct_live_speaker(CommandContext& context) {
  auto speaker = context.args().required_u32("speaker");
  if (!speaker) return std::unexpected(speaker.error());
  auto person = context.args().optional_i64("personId");
  if (!person) return std::unexpected(person.error());
  auto name = context.args().required_string("name");
  if (!name) return std::unexpected(name.error());
  auto consent = context.args().optional_bool("consentEnroll");
  if (!consent) return std::unexpected(consent.error());
  auto state = context.state();
  if (!state) return std::unexpected(state.error());
  const std::string trimmed(base::unicode::trim(*name));
  if (trimmed.empty()) return std::unexpected(std::string("speaker name must not be empty"));
  // Consent that was not given counts as refused. The null reply means only that the message was
  // handed over: send_to_live_worker drops it silently when no worker runs, and the outcome of the
  // correction is not reported back here.
  send_to_live_worker(**state, LiveSpeakerCorrect{*person, trimmed, *speaker, consent->value_or(false)});
  return nullptr;
}

}  // namespace

Added add_live_correction_commands(CommandTable& table) {
  return table.add({"correct_live_speaker", CommandMode::task, correct_live_speaker});
}

}  // namespace kelvanto::app::voices
