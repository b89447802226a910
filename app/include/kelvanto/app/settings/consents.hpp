#pragma once

#include <expected>
#include <span>
#include <string_view>

#include "kelvanto/app/settings/settings.hpp"

namespace kelvanto::app::settings {

inline constexpr std::string_view kIncompleteContractSet = "The complete versioned contract set is required.";

// Exactly biometric, privacy and tos at "2026-08-17", in any order.
std::expected<void, std::string_view> contract_set_complete(std::span<const AcceptedDoc> docs);

// Appends an acceptance at `now` unless the last one lists the same documents in the same order.
void append_contract_acceptance(Settings& settings, std::span<const AcceptedDoc> docs, std::int64_t now);

}  // namespace kelvanto::app::settings
