/*
 * Parses contact frontmatter, wraps it in a Contact and compares the exact text dumped from
 * serialize_contact, so key order and number forms count as much as the values.
 */
#include "../../src/people/contact_json.hpp"

#include <gtest/gtest.h>

namespace kelvanto::app::people {
namespace {

// A failed parse is recorded as a test failure and an empty frontmatter takes its place, so the
// caller still gets a contact. The slug is fixed and does not follow the name.
vault::Contact contact_from(std::string_view header_text, std::string body) {
  auto header = vault::parse_contact_frontmatter(header_text);
  EXPECT_TRUE(header.has_value()) << (header ? "" : header.error().message());
  return vault::Contact{"ada-lovelace", header.value_or(vault::ContactFrontmatter{}), std::move(body)};
}

TEST(ContactJson, KeysInFixedOrderWithExtrasBeforeNotes) {
  // The input has team before company, yet the output puts it after updated_at with the other
  // extras, and the keys 7 and true come out as strings.
  const auto contact = contact_from(
      "name: Ada Lovelace\n"
      "team: Engines\n"
      "company: Analytical\n"
      "aliases:\n- Ada\n"
      "voice_id: 7\n"
      "created_at: 2025-03-01T10:00:00Z\n"
      "updated_at: 2025-03-02T10:00:00.250Z\n"
      "phone: '+44 1'\n"
      "7: seven\n"
      "true: yes-key\n"
      "nested:\n  b: 1\n  a: [x, 2.5, false, null]\n",
      "Met at the salon.\n");
  const auto json = serialize_contact(contact);
  EXPECT_EQ(json.dump(),
            R"({"slug":"ada-lovelace","name":"Ada Lovelace","company":"Analytical","phone":"+44 1",)"
            R"("aliases":["Ada"],"voice_id":7,"created_at":"2025-03-01T10:00:00Z",)"
            R"("updated_at":"2025-03-02T10:00:00.250Z","team":"Engines","7":"seven","true":"yes-key",)"
            R"("nested":{"b":1,"a":["x",2.5,false,null]},"notes":"Met at the salon.\n"})");
}

TEST(ContactJson, AbsentFieldsAndEmptyAliasesAreLeftOut) {
  // 12:00:00+02:00 is 10:00:00Z, so both times are written in UTC. Microseconds are kept, and a
  // whole second gets no fraction.
  const auto contact = contact_from(
      "name: Bob\ncreated_at: 2025-03-01T10:00:00.000001+00:00\nupdated_at: 2025-03-01T12:00:00+02:00\n", "");
  EXPECT_EQ(serialize_contact(contact).dump(),
            R"({"slug":"ada-lovelace","name":"Bob","created_at":"2025-03-01T10:00:00.000001Z",)"
            R"("updated_at":"2025-03-01T10:00:00Z","notes":""})");
}

}  // namespace
}  // namespace kelvanto::app::people
