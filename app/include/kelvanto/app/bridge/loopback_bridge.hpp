#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "kelvanto/app/bridge/bridge_address.hpp"
#include "kelvanto/shell/shell.hpp"

namespace kelvanto::app {

// The command bridge served over HTTP on loopback, for tests and automation:
//   POST /invoke/<command>   body: the arguments object → {"ok": reply} or {"error": message}
//   GET  /events             Server-Sent Events, one "event:" and one "data:" line per event
//   GET  /, other paths      the packaged front end
//   GET  /asset/<path>       a recording inside the vault in use, with byte ranges
// Every request must carry the session token ("Authorization: Bearer", "?token=", or the cookie
// set on the first page load); anything else gets 401. A Host or Origin other than the bridge's
// own gets 403, a body over 16 MiB 413, both before the body is read; event streams over their
// cap get 503.
class LoopbackBridge {
 public:
  static std::expected<std::unique_ptr<LoopbackBridge>, std::string> start(shell::AppHandle app,
                                                                           const BridgeAddress& address);
  ~LoopbackBridge();
  LoopbackBridge(const LoopbackBridge&) = delete;
  LoopbackBridge& operator=(const LoopbackBridge&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT/?token=TOKEN"
  std::string url() const;
  // Ends open event streams and waiting calls, then stops listening. Safe to call twice.
  void stop();

  struct Impl;

 private:
  explicit LoopbackBridge(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvanto::app
