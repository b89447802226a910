// find_person and contacts_by_role: a name or a job title to contact rows with stable slugs.
#include "kelvanto/base/unicode.hpp"
#include "kelvanto/retrieval/orderings.hpp"
#include "kelvanto/vault/contacts_vault.hpp"
#include "tool_support.hpp"

namespace kelvanto::retrieval::tools {
namespace {

using base::unicode::to_lower;

// The matched row, or nothing when `needle` is not inside the name or an alias.
std::optional<PersonRow> match_by_name(const vault::Contact& contact, const std::string& needle) {
  // `needle` must arrive lower-cased, since only the contact's side is lower-cased here.
  const std::string name = to_lower(contact.frontmatter.name);
  bool matched = name.find(needle) != std::string::npos;
  for (const std::string& alias : contact.frontmatter.aliases) {
    if (matched) break;
    matched = to_lower(alias).find(needle) != std::string::npos;
  }
  if (!matched) return std::nullopt;
  // The exact flag looks at the name alone: for the needle "ann", the name "Ann" is exact, while
  // "Joanna", or another name with the alias "Ann", merely matches.
  return PersonRow{name == needle,           contact.slug,
                   contact.frontmatter.name, contact.frontmatter.company,
                   contact.frontmatter.role, contact.frontmatter.email};
}

// A contact without a role never matches. A substring is enough for a row, and a role equal to the
// whole needle marks it exact, so "engineer" puts "Engineer" ahead of "Sales Engineer".
std::optional<PersonRow> match_by_role(const vault::Contact& contact, const std::string& needle) {
  if (!contact.frontmatter.role) return std::nullopt;
  const std::string role = to_lower(*contact.frontmatter.role);
  if (role.find(needle) == std::string::npos) return std::nullopt;
  return PersonRow{role == needle,           contact.slug,
                   contact.frontmatter.name, contact.frontmatter.company,
                   contact.frontmatter.role, contact.frontmatter.email};
}

// `key` is both the argument to read and the name used in the errors, while `match` decides which
// contacts become rows; ordering and reply shape are therefore the same for both tools. Finding
// nobody is still a success, with an empty "people" list.
template <class Match>
ToolOutcome people(ToolContext& context, const Json& arguments, std::string_view key, Match match) {
  auto query = text_argument(arguments, key);
  if (!query) return failure(missing_text_argument(key));
  const std::string needle = to_lower(*query);
  // A blank argument has been trimmed to nothing by now, and an empty needle would be found inside
  // every name.
  if (needle.empty()) return failure("\"" + std::string(key) + "\" must not be empty");
  auto contacts = vault::list_contacts(*context.vault);
  if (!contacts) return failure(vault_failure(contacts.error()));
  std::vector<PersonRow> rows;
  for (const vault::Contact& contact : *contacts) {
    if (auto row = match(contact, needle)) rows.push_back(std::move(*row));
  }
  order_person_rows(rows);
  ToolOutcome outcome{Json::object(), {}};
  Json list = Json::array();
  for (const PersonRow& row : rows) {
    Json item{{"slug", row.slug}, {"name", row.name}};
    // Absent details leave their key out of the item instead of writing null.
    if (row.company) item["company"] = *row.company;
    if (row.role) item["role"] = *row.role;
    if (row.email) item["email"] = *row.email;
    list.push_back(std::move(item));
    // Added in the same pass as the list, so entities and reply items share one order.
    outcome.entities.push_back(person_entity(row.slug, row.name));
  }
  (*outcome.reply)["people"] = std::move(list);
  return outcome;
}

}  // namespace

ToolOutcome find_person(ToolContext& context, const Json& arguments) {
  return people(context, arguments, "name", match_by_name);
}

ToolOutcome contacts_by_role(ToolContext& context, const Json& arguments) {
  return people(context, arguments, "role", match_by_role);
}

}  // namespace kelvanto::retrieval::tools
