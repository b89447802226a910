#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace kelvanto::summarize {

// "@@KVPROG <done> <total>" on the companion's standard error, white space around the line and
// between the numbers allowed; any other line is free text (nothing).
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_progress_line(std::string_view line);

}  // namespace kelvanto::summarize
