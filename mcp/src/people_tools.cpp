/*
 * Answers two read-only tools over the vault's contacts. One filters, sorts and caps the contacts
 * into short summaries; the other returns the full record of a single contact by slug. Vault
 * failures and unusable arguments come back as tool errors in the output.
 */
#include "kelvanto/mcp/people_tools.hpp"

#include <algorithm>

#include "kelvanto/base/unicode.hpp"
#include "kelvanto/mcp/tool_arguments.hpp"
#include "kelvanto/vault/contacts_vault.hpp"

namespace kelvanto::mcp {
namespace {

namespace unicode = base::unicode;

// Expects `query` already in lower case, as `list_people` passes it; a capital in it would match
// nothing. It may occur anywhere in the name or an alias.
bool matches(const vault::Contact& contact, const std::string& query) {
  if (unicode::to_lower(contact.frontmatter.name).find(query) != std::string::npos) return true;
  return std::any_of(
      contact.frontmatter.aliases.begin(), contact.frontmatter.aliases.end(),
      [&](const std::string& alias) { return unicode::to_lower(alias).find(query) != std::string::npos; });
}

Json person_summary(const vault::Contact& contact) {
  const auto& header = contact.frontmatter;
  Json summary = {{"name", header.name}, {"slug", contact.slug}};
  // A summary leaves out absent fields, while `person_record` writes them as null so that its keys
  // are the same for each contact.
  if (header.company) summary["company"] = *header.company;
  if (header.email) summary["email"] = *header.email;
  if (header.role) summary["role"] = *header.role;
  return summary;
}

Json text_or_null(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

Json person_record(const vault::Contact& contact) {
  const auto& header = contact.frontmatter;
  return Json{{"aliases", header.aliases},
              {"company", text_or_null(header.company)},
              {"email", text_or_null(header.email)},
              {"name", header.name},
              {"notes", contact.body},
              {"ok", true},
              {"path", "contacts/" + contact.slug + ".md"},
              {"person_id", std::string(kPersonIdPrefix) + contact.slug},
              {"phone", text_or_null(header.phone)},
              {"role", text_or_null(header.role)},
              {"slug", contact.slug}};
}

}  // namespace

ToolOutput list_people(vault::Vault& vault, const Json& arguments) {
  std::string query;
  // A query of blanks trims to empty and, like a missing one, keeps all contacts.
  if (auto given = string_arg(arguments, "query")) query = unicode::to_lower(unicode::trim(*given));

  auto contacts = vault::list_contacts(vault);
  if (!contacts) return tool_error("vault error: " + contacts.error().message());
  // These point into `contacts`, which must stay alive and unchanged until the summaries are
  // built.
  std::vector<const vault::Contact*> kept;
  for (const auto& contact : *contacts) {
    if (query.empty() || matches(contact, query)) kept.push_back(&contact);
  }
  // Names compare byte by byte, so "Zed" comes before "anna"; equal names keep the order the vault
  // listed them in.
  std::stable_sort(kept.begin(), kept.end(), [](const vault::Contact* a, const vault::Contact* b) {
    return a->frontmatter.name < b->frontmatter.name;
  });
  // Cutting after the sort keeps the first names in order, not whichever contacts were read first.
  if (kept.size() > kListPeopleLimit) kept.resize(kListPeopleLimit);

  Json people = Json::array();
  for (const auto* contact : kept) people.push_back(person_summary(*contact));
  return ToolOutput{Json{{"ok", true}, {"people", std::move(people)}}, false};
}

ToolOutput get_person(vault::Vault& vault, const Json& arguments) {
  auto given = string_arg(arguments, "slug");
  if (!given) return tool_error("missing string argument \"slug\"");
  const std::string slug = bare_person_slug(*given);
  const std::string not_found = "no contact with slug " + in_quotes(slug);
  // "/" or NUL would let the slug name a file outside the contacts folder; no file is touched.
  if (!vault::is_contact_slug(slug)) return tool_error(not_found);

  auto contact = vault::read_contact(vault, slug);
  // Two layers: the outer one fails when the read fails, the inner one is empty when no such
  // contact exists. The latter gives the same message as a refused slug.
  if (!contact) return tool_error("vault error: " + contact.error().message());
  if (!*contact) return tool_error(not_found);
  return ToolOutput{person_record(**contact), false};
}

}  // namespace kelvanto::mcp
