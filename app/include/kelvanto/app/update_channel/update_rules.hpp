#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "kelvanto/app/update_channel/update_description.hpp"

namespace kelvanto::app::update_channel {

// The program's own judgement of a reported release against the update host ("host" or
// "host:port"): the first rule broken gives its message.
std::expected<VerifiedUpdate, std::string> validate_update_metadata(const UpdateDescription& description,
                                                                    std::string_view update_host);

}  // namespace kelvanto::app::update_channel
