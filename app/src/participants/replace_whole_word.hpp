#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace kelvanto::app::participants {

// `old` replaced by `new_text` wherever it stands as a whole word: the characters next to it are
// not letters, digits or "_". Also says whether anything was replaced.
std::pair<std::string, bool> replace_whole_word(std::string_view text, std::string_view old, std::string_view new_text);

}  // namespace kelvanto::app::participants
