// propose_update_contact: validates a contact change and stages it for the user; writes nothing.
#include <fmt/format.h>

#include "kelvanto/base/unicode.hpp"
#include "kelvanto/retrieval/writeback.hpp"
#include "kelvanto/vault/contacts_vault.hpp"
#include "tool_support.hpp"

namespace kelvanto::retrieval::tools {

// Arguments, slug and new value are all checked before the vault is read. The lasting effect is
// one entry in `context.proposals`, and every failure returns before it is added.
ToolOutcome propose_update_contact(ToolContext& context, const Json& arguments) {
  auto slug = text_argument(arguments, "slug");
  if (!slug) return failure("missing string argument \"slug\"; call find_person first to resolve the person");
  auto field_argument = text_argument(arguments, "field");
  if (!field_argument) return failure(missing_text_argument("field"));
  // Taken as the raw member, not through `text_argument`, so `validate_contact_field` receives the
  // value untrimmed.
  const Json* value_argument = argument(arguments, "value");
  if (value_argument == nullptr || !value_argument->is_string())
    return failure(missing_text_argument("value"));
  // Lets the model write "Email" for "email"; the lower-cased name is the one checked, staged and
  // shown.
  const std::string field = base::unicode::to_lower(*field_argument);

  if (auto checked = check_contact_slug(*slug); !checked) return failure(checked.error().message);
  auto value = validate_contact_field(field, value_argument->get_ref<const std::string&>());
  if (!value) return failure(value.error().message);
  auto contact = vault::read_contact(*context.vault, *slug);
  if (!contact) return failure(vault_failure(contact.error()));
  // Two layers: the outer one failing is a vault error, the inner one being empty means that no
  // such contact exists.
  if (!*contact) return failure(fmt::format("no contact with slug \"{}\"; call find_person first", *slug));

  const auto current = contact_field((*contact)->frontmatter, field);
  const std::string& name = (*contact)->frontmatter.name;
  // Holds the value as validated, which may differ from the raw argument, next to the one it would
  // replace.
  context.proposals.push_back({(*contact)->slug, name, field, current, *value});
  // A present value is quoted and a missing one is not: (currently "Lead") against (currently
  // unset).
  const std::string message = fmt::format(
      "Staged a proposed change to {}'s {} (currently {}) \u2192 \"{}\". NOT saved yet \u2014 the app will "
      "ask the "
      "user to confirm. Tell the user you've prepared this change and it needs their confirmation.",
      name, field, current ? "\"" + *current + "\"" : std::string("unset"), *value);
  return {Json{{"message", message}, {"staged", true}}, {person_entity((*contact)->slug, name)}};
}

}  // namespace kelvanto::retrieval::tools
