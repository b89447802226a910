// Classifying and repairing a damaged audit, including a repair interrupted half-way.

#include "kelvanto/mcp/audit_recovery.hpp"

#include <gtest/gtest.h>

#include "kelvanto/mcp/audit_store.hpp"
#include "test_support.hpp"

namespace kelvanto::mcp {
namespace {

using testing::append_file;
using testing::read_file;
using testing::sql_column;
using testing::sql_exec;
using testing::TempDir;
using testing::write_file;

// Damages the export or the continuity row of an audit written by a real store, then checks that
// AuditStore::open refuses it until recover_audit has restored the committed bytes and added one
// continuity_recovery record. The comparison that names the kind of damage is tested apart, on
// plain strings. SetUp gives every fixture test two committed events and keeps the export's bytes
// in committed_ as the reference for repairs. This instant is handed to recover_audit and ends up
// in the repair record.
constexpr base::UtcInstant kStart{1741083072, 120'000'000};  // 2025-03-04T10:11:12.120Z

TEST(DiscontinuityKinds, FollowFromComparingExportWithCommittedBytes) {
  struct Case {
    std::optional<std::string> current;
    std::optional<Discontinuity> kind;
  };
  // Both directions hang on a common prefix. "abc\n" begins the committed text and counts as
  // shortened, while the equally incomplete "abX" does not and counts as replaced. A longer export
  // has an uncommitted tail only if it starts with all eight committed bytes. No file is missing,
  // but an empty file is shortened.
  const std::string committed = "abc\ndef\n";
  const std::vector<Case> cases = {
      {std::nullopt, Discontinuity::missing},      {"", Discontinuity::shortened},
      {"abc\n", Discontinuity::shortened},         {"abc\ndef\nxyz", Discontinuity::uncommitted_tail},
      {"abc\nDEF\n", Discontinuity::replaced},     {"abX", Discontinuity::replaced},
      {"abX\ndef\nmore", Discontinuity::replaced}, {committed, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(classify_discontinuity(c.current, committed), c.kind) << c.current.value_or("<missing>");
}

class AuditRecoveryTest : public ::testing::Test {
 protected:
  // The store is local and gone when SetUp returns, so the tests change files that no store of
  // theirs has open.
  void SetUp() override {
    auto store = AuditStore::open(temp_.path(), clock_);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->append(ConnectedEvent{"local client"}));
    ASSERT_TRUE(store->append(ConnectedEvent{}));
    committed_ = read_file(export_path());
  }
  std::filesystem::path export_path() const { return audit_export_path(temp_.path()); }
  std::filesystem::path state_path() const { return audit_state_path(temp_.path()); }
  std::vector<std::string> events() const {
    return sql_column(state_path(), "SELECT record FROM audit_events ORDER BY sequence");
  }

  TempDir temp_;
  // Earlier than kStart, so the times of the first two events differ from that of a repair.
  base::FakeClock clock_{base::UtcInstant{1741000000, 0}};
  std::string committed_;
};

// Has to spell kStart exactly, with 120'000'000 ns written as .120, because repair records are
// compared byte for byte.
const std::string kRepairAt = "2025-03-04T10:11:12.120Z";

std::string repair_record(std::string_view kind) {
  return R"({"schema_version":2,"at":")" + kRepairAt + R"(","kind":"continuity_recovery","discontinuity":")" +
         std::string(kind) + "\"}";
}

TEST_F(AuditRecoveryTest, EachKindOfDamageIsRepairedToCommittedBytesPlusOneRecord) {
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> damage;
    std::string kind;
  };
  const std::vector<Case> cases = {
      {"deleted", [](auto& e) { std::filesystem::remove(e); }, "missing"},
      {"truncated", [](auto& e) { std::filesystem::resize_file(e, 0); }, "shortened"},
      {"edited in place",
       [](auto& e) {
         // Swapping one letter of "local client" keeps the length, so only the content gives the
         // edit away.
         std::string bytes = read_file(e);
         bytes[bytes.find("local")] = 'L';
         write_file(e, bytes);
       },
       "replaced"},
      {"line added", [](auto& e) { append_file(e, "{\"forged\":true}\n"); }, "uncommitted_tail"},
  };
  for (const auto& c : cases) {
    // Start every case from the same committed audit.
    write_file(export_path(), committed_);
    // The previous case's repair added a third event and a longer committed length. Both must go
    // back together with the export, or the next open would find them in disagreement.
    sql_exec(
        state_path(),
        "DELETE FROM audit_export_segments WHERE sequence > 2; DELETE FROM audit_events WHERE sequence > 2;"
        "UPDATE audit_continuity SET committed_len = " +
            std::to_string(committed_.size()));
    // Opening before the damage shows that the refusal below comes from the damage and not from
    // the reset.
    ASSERT_TRUE(AuditStore::open(temp_.path(), clock_)) << c.name;

    c.damage(export_path());
    EXPECT_FALSE(AuditStore::open(temp_.path(), clock_)) << c.name;
    auto repaired = recover_audit(temp_.path(), kStart);
    ASSERT_TRUE(repaired) << c.name << ": " << repaired.error().message();
    EXPECT_EQ(discontinuity_name(*repaired), c.kind);
    EXPECT_EQ(read_file(export_path()), committed_ + repair_record(c.kind) + "\n") << c.name;
    EXPECT_EQ(events().back(), repair_record(c.kind));
    EXPECT_TRUE(AuditStore::open(temp_.path(), clock_)) << c.name;

    // Repairing an intact audit is an error, and not a success that does nothing.
    auto again = recover_audit(temp_.path(), kStart);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "audit continuity is intact");
  }
}

TEST_F(AuditRecoveryTest, InterruptedRepairIsFinishedWithTheSameRecord) {
  append_file(export_path(), "tail\n");
  // What the first phase commits before the export is rewritten.
  const std::string pending = repair_record("uncommitted_tail");
  // The JSON holds no single quotes, so it can stand inside an SQL literal as it is.
  sql_exec(state_path(),
           "UPDATE audit_continuity SET recovery_kind = 'uncommitted_tail', recovery_record = CAST('" +
               pending + "' AS BLOB)");
  auto refused = AuditStore::open(temp_.path(), clock_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "audit recovery is incomplete");

  // Later, and with the export damaged differently meanwhile: the stored kind and record stand.
  std::filesystem::remove(export_path());
  // A record made afresh would say "missing" and carry the later time, so equality with the
  // pending one shows that it was reused.
  auto repaired = recover_audit(temp_.path(), base::UtcInstant{1800000000, 0});
  ASSERT_TRUE(repaired) << repaired.error().message();
  EXPECT_EQ(*repaired, Discontinuity::uncommitted_tail);
  EXPECT_EQ(read_file(export_path()), committed_ + pending + "\n");
  auto records = events();
  // Finishing the repair enters the event once, not once per phase.
  EXPECT_EQ(std::count(records.begin(), records.end(), pending), 1);
  EXPECT_TRUE(AuditStore::open(temp_.path(), clock_));
}

TEST_F(AuditRecoveryTest, RefusesHalfSetRecoveryStateAndUnknownSchema) {
  append_file(export_path(), "x");
  // A kind without its record is half a pending repair; the two are set together or not at all.
  sql_exec(state_path(), "UPDATE audit_continuity SET recovery_kind = 'missing'");
  auto half = recover_audit(temp_.path(), kStart);
  ASSERT_FALSE(half);
  EXPECT_EQ(half.error().message(), "audit recovery state is invalid");

  // Clearing the kind first leaves the schema version as the reason to refuse.
  sql_exec(state_path(), "UPDATE audit_continuity SET recovery_kind = NULL, schema_version = 2");
  auto schema = recover_audit(temp_.path(), kStart);
  ASSERT_FALSE(schema);
  EXPECT_EQ(schema.error().message(), "unsupported audit continuity schema");
}

TEST(AuditRecovery, VaultNeverServedIsUninitialized) {
  TempDir vault;
  // Without any audit there are no committed bytes to restore, so recovery reports an error.
  auto result = recover_audit(vault.path(), kStart);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "audit continuity is uninitialized");
}

}  // namespace
}  // namespace kelvanto::mcp
