#pragma once

#include <expected>
#include <filesystem>
#include <vector>

#include "kelvanto/vault/error.hpp"

namespace kelvanto::vault {

// What one walk of the meetings folder finds, from the directory entries alone (no file is
// examined beyond its entry's type): the notes, and the relations side files beside them.
struct MeetingsWalk {
  std::vector<std::filesystem::path> notes;
  std::vector<std::filesystem::path> relations;
};

std::expected<MeetingsWalk, VaultError> walk_meetings(const std::filesystem::path& folder);

}  // namespace kelvanto::vault
