/*
 * Registers the command that returns the latest resource metrics as JSON, read from the shared
 * record and not measured on request.
 */
#include "kelvanto/app/metrics/commands.hpp"

#include "kelvanto/app/command_context.hpp"
#include "kelvanto/app/metrics/resource_snapshot.hpp"

namespace kelvanto::app {
namespace {

CommandReply get_resource_metrics(CommandContext& context) {
  auto state = context.state();
  if (!state) return std::unexpected(state.error());
  // metrics_snapshot copies the record under its lock, so the JSON is built without holding it.
  return resource_snapshot_json(metrics_snapshot(*(**state).metrics_handle->record));
}

}  // namespace

std::expected<void, std::string> add_metrics_commands(CommandTable& table) {
  return table.add({"get_resource_metrics", CommandMode::task, get_resource_metrics});
}

}  // namespace kelvanto::app
