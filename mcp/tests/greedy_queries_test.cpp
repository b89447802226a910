// A query of a megabyte through the real server: refused with the vault's limit before any search
// runs, and the server goes on answering.

#include <gtest/gtest.h>

#include "tool_router_test_support.hpp"

namespace kelvanto::mcp::testing {
namespace {

TEST(GreedyQueries, AMegabyteQueryIsRefusedAndTheServerAnswers) {
  TempDir temp;
  const auto vault = copy_fixture_vault("tools-vault", temp.path());
  ToolServer server(temp.path(), vault);
  std::string words;
  while (words.size() < (1 << 20)) words += "budget ";
  const auto refused = server.call("search_meetings", {{"query", words}});
  EXPECT_TRUE(refused.is_error);
  EXPECT_EQ(refused.value.value("error", ""),
            "vault error: search query too long: " + std::to_string(words.size() - 1) +
                " bytes, at most 4096 are searched")
      << refused.text.substr(0, 300);
  EXPECT_EQ(server.call("search_meetings", {{"query", "budget"}}).is_error, false);
  EXPECT_TRUE(server.rpc("ping").contains("result"));
}

}  // namespace
}  // namespace kelvanto::mcp::testing
