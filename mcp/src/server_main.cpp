/*
 * Runs the server process from start to exit code: 0 for success, 1 for a failure at run time, 2
 * for bad arguments. server_main() first prepares signals, standard descriptors and logging, then
 * picks one mode: hardening probe, help, audit recovery or serving. Serving opens the vault,
 * starts its rescan, gathers what requests need in a ServerState and stays in serve_stdio() until
 * that returns.
 */
#include "kelvanto/mcp/server_main.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include "kelvanto/base/clock.hpp"
#include "kelvanto/base/io_error.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/mcp/audit_recovery.hpp"
#include "kelvanto/mcp/serve_loop.hpp"
#include "kelvanto/mcp/server_args.hpp"
#include "kelvanto/mcp/server_log.hpp"
#include "kelvanto/mcp/server_state.hpp"
#include "kelvanto/platform/managed_policy.hpp"

namespace kelvanto::mcp {
namespace {

void say(const std::string& text) {
  std::string line = "kelvanto-mcp-server: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Writing to a closed pipe must fail as an error, and closed standard streams must not be
// handed to the next file the process opens.
void prepare_process() {
  std::signal(SIGPIPE, SIG_IGN);
  // Goes upwards because open() returns the lowest free descriptor: with 0 closed, /dev/null lands
  // on 0 itself and there is nothing to duplicate or close.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      int null_fd = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (null_fd >= 0 && null_fd != fd) {
        ::dup2(null_fd, fd);
        ::close(null_fd);
      }
    }
  }
}

// Discards its input and ends at end of file; a closed descriptor counts as the end too.
int run_hardening_probe() {
  say("hardening probe active; process mitigations applied, awaiting stdin EOF");
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n > 0) continue;
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    if (errno == EBADF) return 0;
    say("hardening probe stdin error: " + base::IoError::from_errno(errno).message());
    return 1;
  }
}

int run_recovery(const ServerArgs& args) {
  auto repaired = recover_audit(args.vault, base::system_clock().now_utc());
  if (!repaired) {
    say("audit recovery failed: " + repaired.error().message());
    return 1;
  }
  say("recovered audit continuity (" + std::string(discontinuity_name(*repaired)) + ")");
  return 0;
}

int serve(const ServerArgs& args) {
  auto vault = open_server_vault(args.vault, args.data_dir);
  if (!vault) {
    say("failed to open vault at " + args.vault + ": " + vault.error());
    return 1;
  }
  // Requests that read the index wait for the rescan; the others are answered meanwhile.
  rescan_server_vault(*vault, [](const std::string& error) {
    base::log::warn(kServerLogTarget, "initial scan_and_index failed (serving with existing index): {}",
                    error);
  });
  EffectiveAccess access = read_agent_access(args.settings_path);
  base::log::info(kServerLogTarget, "kelvanto-mcp-server ready: vault={} enabled={} mode={}", args.vault,
                  access.enabled ? "true" : "false", access_label(access));

  ServerState state;
  // Comes before the vault is moved into `state`, because it reads vault->root. If opening fails,
  // state.audit keeps its default and serving goes on.
  auto audit = AuditStore::open(vault->root);
  if (audit) state.audit = std::move(*audit);
  state.vault = std::move(*vault);
  state.access = access;
  // A function and not a stored flag, so the policy is loaded anew on each call.
  state.read_only_forced = [] { return platform::load_managed_policy().force_agent_read_only; };
  serve_stdio(state);
  state.audit.close();
  return 0;
}

}  // namespace

int server_main(std::span<const std::string> args) {
  prepare_process();
  init_server_logging();
  if (asks_for_hardening_probe(args)) return run_hardening_probe();
  auto parsed = parse_server_args(args);
  if (!parsed) {
    std::string text = "kelvanto-mcp-server: " + parsed.error() + "\n" + std::string(kUsageLine);
    std::fwrite(text.data(), 1, text.size(), stderr);
    return 2;
  }
  // Checked before the other modes because the parser returns early for help and may leave the
  // vault unset.
  if (parsed->help) {
    std::fwrite(kHelpText.data(), 1, kHelpText.size(), stdout);
    return 0;
  }
  if (parsed->recover_audit) return run_recovery(*parsed);
  return serve(*parsed);
}

}  // namespace kelvanto::mcp
