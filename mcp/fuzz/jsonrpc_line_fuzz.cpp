// One line from an agent through the server's message handler, on a copy of a small test vault
// with the audit open and read-write access, as the serve loop hands it over.
#include <filesystem>

#include "fuzz_support.hpp"
#include "kelvanto/base/temp_dir.hpp"
#include "kelvanto/mcp/message_handler.hpp"
#include "kelvanto/mcp/proposal_queue.hpp"
#include "kelvanto/mcp_audit/audit_state.hpp"
#include "kelvanto/vault/scan.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kelvanto::mcp;

// Audit records and proposals pile up over millions of runs; every so often both start afresh.
constexpr int kRunsPerReset = 500;

struct Server {
  kelvanto::base::TempDir temp;
  ServerState state;
  int runs = 0;

  Server() {
    const fs::path vault = temp.path() / "vault";
    fs::copy(fs::path(KELVANTO_SOURCE_DIR) / "mcp/tests/fixtures/people-vault", vault,
             fs::copy_options::recursive);
    auto opened = open_server_vault(vault.string(), (temp.path() / "data").string());
    kelvanto::fuzz::require(opened.has_value(), "the fixture vault opens");
    kelvanto::fuzz::require(kelvanto::vault::scan_and_index(*opened->handle).has_value(),
                            "the fixture vault scans");
    state.vault = std::move(*opened);
    state.access = {true, AgentAccessMode::read_write};
    state.read_only_forced = [] { return false; };
    reset_audit();
  }

  void reset_audit() {
    state.audit.close();
    std::error_code ignored;
    fs::remove_all(audit_folder(state.vault.root), ignored);
    fs::remove(proposal_queue_path(state.vault.root), ignored);
    auto audit = AuditStore::open(state.vault.root);
    kelvanto::fuzz::require(audit.has_value(), "the audit opens");
    state.audit = std::move(*audit);
    state.client_name.reset();
  }
};

Server* server = nullptr;

}  // namespace

// Set up once, before the first input, so its cost counts against no input's time limit. A static,
// so the vault's folder goes at exit like the other targets' folders.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static Server instance;
  server = &instance;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (++server->runs % kRunsPerReset == 0) server->reset_audit();
  const auto line = kelvanto::fuzz::as_text(data, size);
  if (line.find('\n') != std::string_view::npos) return 0;  // the serve loop splits at line feeds
  if (auto reply = handle_message(server->state, line)) {
    kelvanto::fuzz::require(reply->find('\n') == std::string::npos, "a reply is one line");
  }
  return 0;
}
