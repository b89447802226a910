#pragma once

#include <span>
#include <string>
#include <string_view>

#include "kelvanto/voiceid/gallery_records.hpp"

namespace kelvanto::voiceid {

// The "Voice data & consent" Markdown record of the given events, in their order.
std::string render_voice_consent_record(std::span<const ConsentEvent> events);

// "|" becomes "\|", then each line feed a space.
std::string escape_table_cell(std::string_view text);

}  // namespace kelvanto::voiceid
