#pragma once

#include <nlohmann/json.hpp>
#include <span>

#include "kelvanto/voiceid/participant.hpp"

namespace kelvanto::app::participants {

// {"participants": [...]}: every participant with its 15 keys in fixed order, null for each absent
// value and each float that is not finite.
nlohmann::ordered_json serialize_participants(std::span<const voiceid::Participant> participants);

}  // namespace kelvanto::app::participants
