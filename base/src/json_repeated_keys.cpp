/*
 * Searches a value tree depth first and returns an error for the first key found twice within one
 * object.
 */
#include "kelvanto/base/json_repeated_keys.hpp"

#include <set>
#include <string_view>

#include "kelvanto/base/json_decoder.hpp"

namespace kelvanto::base::json {

std::expected<void, Error> refuse_repeated_keys(const Value& value) {
  if (value.is_array()) {
    for (const auto& item : value.as_array())
      if (auto ok = refuse_repeated_keys(item); !ok) return ok;
  } else if (value.is_object()) {
    // Holds views into the members' own keys, and belongs to this object alone, so a parent and
    // its child may share a key.
    std::set<std::string_view> keys;
    for (const auto& member : value.as_object()) {
      if (!keys.insert(member.key).second)
        return std::unexpected(duplicate_field(member.key, member.key_end));
      if (auto ok = refuse_repeated_keys(member.value); !ok) return ok;
    }
  }
  return {};
}

}  // namespace kelvanto::base::json
