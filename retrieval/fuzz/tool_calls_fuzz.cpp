// A model output: split into prose and tool calls, each call run against a small real vault. Every
// reply is one JSON object with "ok", and nothing but proposals and the excerpt budget changes.
#include <fstream>
#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "kelvanto/base/temp_dir.hpp"
#include "kelvanto/retrieval/tool_calls.hpp"
#include "kelvanto/retrieval/tools.hpp"
#include "kelvanto/vault/contacts.hpp"
#include "kelvanto/vault/scan.hpp"

namespace {

// Builds the vault on the first call and hands the same one to later inputs, so the setup is paid
// for once.
std::shared_ptr<kelvanto::vault::Vault> fixture_vault() {
  // Declared before the vault so that it is destroyed after it: statics go in reverse order.
  static kelvanto::base::TempDir dir;
  static std::shared_ptr<kelvanto::vault::Vault> vault = [] {
    auto opened = kelvanto::vault::Vault::open(dir / "vault", dir / "index");
    kelvanto::fuzz::require(opened.has_value(), "fixture vault opens");
    kelvanto::vault::ContactFrontmatter ana;
    ana.name = "Ana Lee";
    ana.role = "Lead";
    (void)kelvanto::vault::write_contact_file(dir / "vault", "ana-lee", ana, "");
    std::filesystem::create_directories(dir / "vault" / "meetings" / "m1");
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // scan below.
    std::ofstream(dir / "vault" / "meetings" / "m1" / "transcript.json")
        << R"({"segments": [{"id": "s0", "text": "hello budget"}, {"id": "s1", "text": "more"}]})";
    std::ofstream(dir / "vault" / "meetings" / "m1.md")
        << "---\nid: m1\ntitle: Budget\nstarted_at: 2025-03-04T09:30:00Z\nparticipants: [Ana]\n"
           "transcript: ./m1/transcript.json\nsummary: the budget\n---\n\nbudget\n";
    (void)kelvanto::vault::scan_and_index(**opened);
    return *opened;
  }();
  return vault;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvanto;
  const auto parsed = retrieval::parse_tool_calls(fuzz::as_text(data, size));
  // A fresh context for each input restores the full budget, which all calls of one output then
  // share.
  retrieval::ToolContext context{fixture_vault(), {}, retrieval::kExcerptBudgetPerTurn};
  for (const auto& call : parsed.tool_calls) {
    const auto result = retrieval::run_chat_tool(context, call);
    // With exceptions off, text that is not JSON gives a discarded value, which is no object and
    // so fails the next check.
    const auto reply = nlohmann::json::parse(result.content, nullptr, false);
    fuzz::require(reply.is_object() && reply.contains("ok"), "every reply is an object with ok");
    // The budget is unsigned, so subtracting too much would wrap to a huge number and be caught
    // here.
    fuzz::require(context.excerpt_budget <= retrieval::kExcerptBudgetPerTurn, "the budget only shrinks");
  }
  return 0;
}
