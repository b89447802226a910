#pragma once

// A real server on a copy of a fixture vault, called tool by tool.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "server_process.hpp"
#include "test_support.hpp"

namespace kelvanto::mcp::testing {

using Json = nlohmann::json;

struct ToolReply {
  Json value;  // the parsed text of the one content item
  std::string text;
  bool is_error = false;
};

struct Access {
  bool enabled = true;
  std::string mode = "read_write";
  bool forced_read_only = false;
};

class ToolServer {
 public:
  // `vault` already lies in `home`; the settings and policy files are written beside it.
  ToolServer(const std::filesystem::path& home, const std::filesystem::path& vault, const Access& access = {},
             const std::vector<std::string>& more_args = {})
      : home_(home) {
    write_file(home / "settings.json",
               Json{{"agent_access", {{"enabled", access.enabled}, {"mode", access.mode}}}}.dump());
    set_forced_read_only(access.forced_read_only);
    std::vector<std::string> args{"--vault", vault.string(), "--settings-path",
                                  (home / "settings.json").string()};
    args.insert(args.end(), more_args.begin(), more_args.end());
    server_ = std::make_unique<ServerProcess>(
        args, std::map<std::string, std::optional<std::string>>{
                  {"KELVANTO_MANAGED_POLICY_FILE", (home / "policy.json").string()}});
    rpc("ping");  // start-up is over once this is answered; its scan may still run
  }

  // The policy is read afresh on every request.
  void set_forced_read_only(bool forced) {
    write_file(home_ / "policy.json", Json{{"force_agent_read_only", forced}}.dump());
  }

  Json rpc(const std::string& method, const Json& params = nullptr) {
    Json request{{"id", ++id_}, {"jsonrpc", "2.0"}, {"method", method}};
    if (!params.is_null()) request["params"] = params;
    return Json::parse(server_->request(request.dump()));
  }

  ToolReply call(const std::string& name, const Json& arguments = Json::object()) {
    Json params{{"name", name}, {"arguments", arguments}};
    Json reply = rpc("tools/call", params);
    const Json& result = reply.at("result");
    ToolReply out;
    out.text = result.at("content").at(0).at("text").get<std::string>();
    out.value = Json::parse(out.text);
    out.is_error = result.at("isError").get<bool>();
    return out;
  }

  // The start-up scan runs beside the first requests and a tool call waits for it: a test that
  // changes the index behind the server's back calls this first, or the scan may undo the change.
  void wait_for_start_up_scan() { call("get_vault_manifest"); }

  pid_t pid() const { return server_->pid(); }

  // Closes standard input and waits for the server to end, as a client that is done leaves it.
  RunResult finish() { return server_->finish(); }

  std::vector<std::string> listed_names() {
    std::vector<std::string> names;
    const Json reply = rpc("tools/list");
    for (const auto& tool : reply.at("result").at("tools")) names.push_back(tool.at("name"));
    return names;
  }

 private:
  std::filesystem::path home_;
  std::unique_ptr<ServerProcess> server_;
  int id_ = 0;
};

// A suite whose cases share one server over one fixture vault; its SetUpTestSuite fills both.
class SharedToolServerSuite : public ::testing::Test {
 protected:
  static void TearDownTestSuite() {
    server_.reset();
    temp_.reset();
  }
  static ToolReply call(const std::string& name, const Json& arguments) {
    return server_->call(name, arguments);
  }

  static inline std::unique_ptr<TempDir> temp_;
  static inline std::unique_ptr<ToolServer> server_;
};

// A tool's failure as the agent reads it.
inline Json failure(const std::string& message) {
  return Json{{"error", message}, {"ok", false}};
}

}  // namespace kelvanto::mcp::testing
