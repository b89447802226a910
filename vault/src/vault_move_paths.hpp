#pragma once

#include <filesystem>

namespace kelvanto::vault {

// Whether `inner` is `outer` or lies below it, component by component. Both should already be
// canonical: the comparison is purely lexical.
bool path_is_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

// `path` with links and "." / ".." resolved as far as it exists (the rest lexically).
// Empty when it cannot be resolved.
std::filesystem::path resolved_path(const std::filesystem::path& path);

}  // namespace kelvanto::vault
