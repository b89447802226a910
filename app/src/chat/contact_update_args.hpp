#pragma once

// The "update" and "undo" arguments of the assistant's two contact commands, decoded with the
// bridge's own argument messages.

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "kelvanto/retrieval/writeback.hpp"

namespace kelvanto::app::chat {

// An object with "slug", "field" and "new_value", or an array of the three in that order.
std::expected<retrieval::ContactUpdate, std::string> decode_contact_update(const nlohmann::json& value);
// An object with "slug", "field" and an optional "previous_value" (text or null).
std::expected<retrieval::ContactUndo, std::string> decode_contact_undo(const nlohmann::json& value);

}  // namespace kelvanto::app::chat
