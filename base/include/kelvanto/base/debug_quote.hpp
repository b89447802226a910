#pragma once

#include <string>
#include <string_view>

namespace kelvanto::base {

// A string as Rust's `{:?}` shows it inside messages: in double quotes, with quotes and
// backslashes escaped, `\n` `\r` `\t` `\0`, and other C0/C1 controls and DEL as `\u{hex}`.
std::string debug_quoted(std::string_view text);

}  // namespace kelvanto::base
