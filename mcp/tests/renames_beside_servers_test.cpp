// Renames in the desktop program's vault handle while agent servers start on the same vault and
// index: every rename succeeds, and the servers read each note at its name or not at all.

#include <gtest/gtest.h>

#include "kelvanto/vault/index_rows.hpp"
#include "kelvanto/vault/note_files.hpp"
#include "kelvanto/vault/scan.hpp"
#include "kelvanto/vault/vault.hpp"
#include "tool_router_test_support.hpp"

namespace kelvanto::mcp::testing {
namespace {

// A server's start-up scan must not write back the row of a note a rename has just moved: the next
// rename would read the old file name and fail with "No such file or directory".
TEST(RenamesBesideServers, RenamesSucceedWhileThreeServersStart) {
  TempDir temp;
  const auto vault_root = copy_fixture_vault("tools-vault", temp.path());
  const auto data = temp.path() / "data";
  auto opened = vault::Vault::open(vault_root, data);
  ASSERT_TRUE(opened) << opened.error().message();
  auto& desktop = **opened;
  ASSERT_TRUE(vault::scan_and_index(desktop));
  const std::string id = "01JNKQ8Y9X2V3W4T5R6P7M8N9A";
  write_file(temp.path() / "settings.json", R"({"agent_access": {"enabled": true, "mode": "read_only"}})");
  write_file(temp.path() / "policy.json", R"({"force_agent_read_only": false})");
  const std::vector<std::string> args{"--vault",         vault_root.string(),
                                      "--data-dir",      data.string(),
                                      "--settings-path", (temp.path() / "settings.json").string()};
  const std::map<std::string, std::optional<std::string>> env{
      {"KELVANTO_MANAGED_POLICY_FILE", (temp.path() / "policy.json").string()}};

  for (int trial = 0; trial < 4; ++trial) {
    SCOPED_TRACE(trial);
    std::vector<std::unique_ptr<ServerProcess>> servers;
    for (int i = 0; i < 3; ++i) {
      servers.push_back(std::make_unique<ServerProcess>(args, env));
    }
    for (int round = 0; round < 2; ++round) {
      const auto renamed = desktop.rename_note(id, "Weekly " + std::to_string(trial * 2 + round));
      ASSERT_TRUE(renamed) << renamed.error().message();
    }
    for (auto& server : servers) {
      const auto meeting = server->request(
          R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"get_meeting","arguments":{"id":")" +
          id + R"("}}})");
      EXPECT_NE(meeting.find("\"result\""), std::string::npos) << meeting;
      EXPECT_EQ(meeting.find("ENOENT"), std::string::npos) << meeting;
      EXPECT_EQ(meeting.find("No such file"), std::string::npos) << meeting;
    }
  }
  const auto row = desktop.lock_index()->get_note(id);
  ASSERT_TRUE(row && *row);
  EXPECT_TRUE(std::filesystem::exists(vault_root / (*row)->rel_path));
}

}  // namespace
}  // namespace kelvanto::mcp::testing
