#pragma once

// The guard run before toml++ sees a text: toml++ 3.3 has undefined behaviour on some invalid texts.

#include <string>

namespace kelvanto::app::agent_connect {

// toml++ 3.3's test for non-ASCII white space reaches __builtin_unreachable for most non-ASCII
// characters ("\xC3\xA9", "\xE3\x81\x82"). It asks wherever white space may stand, of every character of a
// value it scans ahead, after a backslash in a multi-line basic string, and after a line-ending backslash.
// TOML allows non-ASCII only in strings and comments, so a text with one anywhere else, or as an escape, is
// refused (false); one that follows a line-ending backslash is only a string's value, so it becomes "x"s in
// the copy toml++ reads. Whatever this tracks wrongly in a text that is not TOML only refuses it sooner.
bool make_safe_for_toml(std::string& text);

}  // namespace kelvanto::app::agent_connect
