#pragma once

// The argument of `save_contact`: an object by field names, or the same nine values in order.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace kelvanto::app::people {

struct ContactInput {
  std::optional<std::string> slug;
  std::string name;
  std::optional<std::string> company;
  std::optional<std::string> email;
  std::optional<std::string> role;
  std::optional<std::string> phone;
  std::vector<std::string> aliases;
  std::optional<std::int64_t> voice_id;
  std::string notes;
};

// The decoder's own message on bad input ("missing field `name`", "invalid type: …").
std::expected<ContactInput, std::string> decode_contact_input(const nlohmann::json& value);

}  // namespace kelvanto::app::people
