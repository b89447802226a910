/*
 * Gives a command its shared state and current vault, or the first error met in fetching them, and
 * refuses contact slugs that are empty, dot names or contain a path separator or NUL.
 */
#include "people_access.hpp"

#include <fmt/format.h>

#include "../notes/note_access.hpp"
#include "kelvanto/base/debug_quote.hpp"

namespace kelvanto::app::people {

std::expected<PeopleScope, std::string> people_scope(const CommandContext& context) {
  auto state = context.state();
  if (!state) return std::unexpected(state.error());
  auto vault = notes::current_vault(context);
  if (!vault) return std::unexpected(vault.error());
  return PeopleScope{std::move(*state), std::move(*vault)};
}

std::expected<void, std::string> check_contact_slug(std::string_view slug) {
  // The length of 3 is spelled out because the text ends in a NUL, which would otherwise cut it
  // short.
  const bool refused = slug.empty() || slug == "." || slug == ".." ||
                       slug.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
  if (refused) return std::unexpected(fmt::format("invalid contact slug {}", base::debug_quoted(slug)));
  return {};
}

}  // namespace kelvanto::app::people
