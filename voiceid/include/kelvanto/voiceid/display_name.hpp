#pragma once

#include <string>
#include <string_view>

namespace kelvanto::voiceid {

// Words split at runs of Unicode white space, joined by single spaces; case is kept.
std::string normalize_display_name(std::string_view name);

}  // namespace kelvanto::voiceid
