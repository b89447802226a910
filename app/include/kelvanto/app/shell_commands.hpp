#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "kelvanto/app/command_table.hpp"

namespace kelvanto::app {

// The self-enrollment reading phrases, handed out in turn by `enrollment_phrase`.
inline constexpr std::array<std::string_view, 6> kEnrollmentPhrases{
    "The quick brown fox jumps over the lazy dog while the morning sun rises slowly over the quiet hills.",
    "I usually take my coffee black, but today a little warm milk and a spoon of honey sounds about right.",
    "Rain tapped against the window as the old clock in the hallway counted out the long, slow afternoon.",
    "Bright yellow kites drifted high above the beach, turning gentle circles against a clear summer sky.",
    "She packed her bags, double-checked the map, and set off down the winding road toward the coast.",
    "A good story needs a strong beginning, an honest middle, and an ending that earns its quiet last line.",
};

// The next phrase of the process-wide rotation.
std::string_view next_enrollment_phrase();

// The seven quick commands: the four download cancels, `enrollment_phrase`, `show_main_window`
// and `quit_app`.
std::expected<void, std::string> add_shell_commands(CommandTable& table);

}  // namespace kelvanto::app
