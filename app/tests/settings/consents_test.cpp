/*
 * Calls the consent commands by name against a fake settings host and checks what they reply and
 * what they store. Each command goes through the same lookup, and its effect is read back from the
 * settings file in a temporary directory. The host's clock moves when a test advances it, so
 * stored times can be compared exactly. Contract acceptances build up as a list, while the
 * recording consent is a single time that gets overwritten.
 */
#include "kelvanto/app/settings/consents.hpp"

#include <gtest/gtest.h>

#include "fake_settings_host.hpp"
#include "kelvanto/app/settings/commands.hpp"

namespace kelvanto::app::settings {
namespace {

using nlohmann::json;
using testing::FakeSettingsHost;
using testing::read_file;
using testing::TempDir;

// Builds the command's arguments, keeping the given order because acceptances are told apart by
// it. Starting from an explicit array makes an empty list [] rather than null.
json docs(std::initializer_list<std::pair<const char*, const char*>> list) {
  json array = json::array();
  for (const auto& [id, version] : list) array.push_back({{"id", id}, {"version", version}});
  return {{"docVersions", array}};
}

class Consents : public ::testing::Test {
 protected:
  // The lookup result is called at once, so the name must be one the lookup knows.
  CommandReply call(std::string_view name, const json& args = json::object()) {
    return find_settings_command(name)(&host, args);
  }
  // Reads the file back and compares it with the store's snapshot, so each use also checks that
  // disk and memory agree. Something must have been saved before.
  std::vector<ContractAcceptance> stored() {
    auto read = Settings::deserialize(read_file(host.settings_store().path()));
    EXPECT_TRUE(read);
    EXPECT_EQ(read->contract_acceptances, host.settings_store().snapshot().contract_acceptances);
    return read->contract_acceptances;
  }

  // Declared before the host, whose initializer takes its path.
  TempDir dir;
  FakeSettingsHost host{dir.path()};
};

TEST(ContractSet, OnlyTheCompleteVersionedSet) {
  const std::vector<AcceptedDoc> complete = {
      {"tos", "2026-08-17"}, {"biometric", "2026-08-17"}, {"privacy", "2026-08-17"}};
  EXPECT_TRUE(contract_set_complete(complete));
  // Each list breaks one rule: empty, one document short, one version different, one document
  // doubled, one too many, one id in another case. The doubled list still has three entries, so
  // counting them would not be enough.
  const std::vector<std::vector<AcceptedDoc>> refused = {
      {},
      {{"tos", "2026-08-17"}, {"biometric", "2026-08-17"}},
      {{"tos", "2026-08-17"}, {"biometric", "2026-08-17"}, {"privacy", "2026-08-18"}},
      {{"tos", "2026-08-17"}, {"tos", "2026-08-17"}, {"privacy", "2026-08-17"}},
      {{"tos", "2026-08-17"}, {"biometric", "2026-08-17"}, {"privacy", "2026-08-17"}, {"eula", "2026-08-17"}},
      {{"TOS", "2026-08-17"}, {"biometric", "2026-08-17"}, {"privacy", "2026-08-17"}},
  };
  for (const auto& list : refused) {
    auto result = contract_set_complete(list);
    ASSERT_FALSE(result) << list.size();
    EXPECT_EQ(result.error(), "The complete versioned contract set is required.");
  }
}

TEST_F(Consents, AcceptancesAppendOncePerDistinctOrderedList) {
  auto status = call("contract_acceptance_status");
  ASSERT_TRUE(status);
  // Before anything is recorded the reply is an empty array, not null.
  EXPECT_EQ(status->dump(), "[]");

  const json in_order = docs({{"tos", "2026-08-17"}, {"biometric", "2026-08-17"}, {"privacy", "2026-08-17"}});
  auto reply = call("record_contract_acceptance", in_order);
  ASSERT_TRUE(reply) << reply.error();
  // 90 s pass, so a second acceptance of the same list would carry another time if it were stored.
  host.fake_clock.advance_nanos(90'000'000'000);
  ASSERT_TRUE(call("record_contract_acceptance", in_order));
  ASSERT_EQ(stored().size(), 1U);
  // The entry keeps the time of the first acceptance; repeating it neither adds an entry nor moves
  // the time.
  EXPECT_EQ(stored()[0].accepted_at, 1'760'000'000);
  EXPECT_EQ(stored()[0].doc_versions[0].id, "tos");
  EXPECT_EQ(stored()[0].doc_versions[2].id, "privacy");

  // The same three documents in another order make a complete set but a different list, so a
  // second entry is added, stamped 90 s after the first.
  ASSERT_TRUE(call("record_contract_acceptance",
                   docs({{"privacy", "2026-08-17"}, {"tos", "2026-08-17"}, {"biometric", "2026-08-17"}})));
  ASSERT_EQ(stored().size(), 2U);
  EXPECT_EQ(stored()[1].accepted_at, 1'760'000'090);

  status = call("contract_acceptance_status");
  ASSERT_TRUE(status);
  // The JSON library keeps object keys sorted, which makes the exact text comparable. Entries stay
  // in the order they were added and documents in the order they were accepted.
  EXPECT_EQ(
      status->dump(),
      R"([{"accepted_at":1760000000,"doc_versions":[{"id":"tos","version":"2026-08-17"},{"id":"biometric",)"
      R"("version":"2026-08-17"},{"id":"privacy","version":"2026-08-17"}]},{"accepted_at":1760000090,)"
      R"("doc_versions":[{"id":"privacy","version":"2026-08-17"},{"id":"tos","version":"2026-08-17"},)"
      R"({"id":"biometric","version":"2026-08-17"}]}])");
  // This reply dates from the first call and holds the settings as they were then, so it still
  // shows one entry although two are now stored.
  EXPECT_EQ((*reply)["contract_acceptances"].size(), 1U);
}

TEST_F(Consents, IncompleteOrUnreadableListsChangeNothing) {
  auto reply = call(
      "record_contract_acceptance",
      docs({{"tos", "2026-08-17"}, {"biometric", "2026-08-17"}, {"privacy", "2026-08-17"}, {"extra", "1"}}));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "The complete versioned contract set is required.");
  // An entry without a version fails while the arguments are read, so the message names the field
  // and not the incomplete set.
  reply = call("record_contract_acceptance", {{"docVersions", json::array({{{"id", "tos"}}})}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(),
            "invalid args `docVersions` for command `record_contract_acceptance`: missing field "
            "`version`");
  reply = call("record_contract_acceptance", json::object());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "command record_contract_acceptance missing required key docVersions");
  // No call in this test succeeded, so the settings file was never created; a refusal must not
  // write even default settings.
  EXPECT_FALSE(std::filesystem::exists(host.settings_store().path()));
}

TEST_F(Consents, RecordingConsentAcknowledgementIsReplacedByTheLatest) {
  // The status tells just whether an acknowledgement exists; the time itself is in the settings
  // the other command returns.
  EXPECT_EQ(call("recording_consent_status")->dump(), R"({"acknowledged":false})");
  auto reply = call("acknowledge_recording_consent");
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["recording_consent_acknowledged"], 1'760'000'000);
  EXPECT_EQ(call("recording_consent_status")->dump(), R"({"acknowledged":true})");
  host.fake_clock.advance_nanos(5'000'000'000);
  ASSERT_TRUE(call("acknowledge_recording_consent"));
  auto read = Settings::deserialize(read_file(host.settings_store().path()));
  ASSERT_TRUE(read);
  // 5 s later the new time takes the place of the old one, 1,760,000,000 becoming 1,760,000,005.
  EXPECT_EQ(read->recording_consent_acknowledged, 1'760'000'005);
}

}  // namespace
}  // namespace kelvanto::app::settings
