/*
 * Builds the registry by pairing each tool definition with a handler, and sends calls into it. The
 * capabilities tool gets a handler of its own; the others run the function that tool_bindings()
 * names, on the open vault. A definition without a binding still registers and fails when it is
 * called.
 */
#include "kelvanto/mcp/tool_router.hpp"

#include "kelvanto/mcp/capabilities.hpp"
#include "kelvanto/mcp/tool_catalogue.hpp"

namespace kelvanto::mcp {
namespace {

const ToolBinding* binding_of(std::string_view name) {
  for (const auto& binding : tool_bindings()) {
    if (binding.name == name) return &binding;
  }
  return nullptr;
}

ToolOutput unknown_tool(std::string_view name) {
  return tool_error("unknown tool \"" + std::string(name) + "\"");
}

ToolHandler handler_for(const ToolDefinition& definition) {
  if (definition.name == kCapabilitiesTool) {
    return [](const ToolContext& context, const Json&, const std::optional<std::string>&) {
      return capabilities_report(context.enabled, context.writes_allowed);
    };
  }
  // The closure keeps this pointer for the life of the registry, which works because the binding
  // table is static.
  const ToolBinding* binding = binding_of(definition.name);
  return [binding, name = definition.name](const ToolContext& context, const Json& arguments,
                                           const std::optional<std::string>& client_name) {
    if (binding == nullptr || (binding->read == nullptr && binding->write == nullptr)) {
      return unknown_tool(name);
    }
    // The capabilities handler skips this check, as it needs just the two context flags.
    if (!context.vault.handle) return tool_error("vault error: the vault is not open");
    // A binding with both functions set runs its write function.
    if (binding->write != nullptr) return binding->write(*context.vault.handle, arguments, client_name);
    return binding->read(*context.vault.handle, arguments);
  };
}

ToolRegistry build_registry() {
  std::vector<ToolEntry> entries;
  for (const auto* list : {&read_tools(), &write_tools()}) {
    for (const auto& definition : *list) entries.push_back(ToolEntry{definition, handler_for(definition)});
  }
  return ToolRegistry(std::move(entries));
}

}  // namespace

const ToolRegistry& default_tool_registry() {
  // Built on the first call; the language makes concurrent first callers wait for that one
  // construction.
  static const ToolRegistry registry = build_registry();
  return registry;
}

ToolOutput dispatch_tool(const ToolContext& context, std::string_view name, const Json& arguments,
                         const std::optional<std::string>& client_name) {
  return default_tool_registry().dispatch(context, name, arguments, client_name);
}

}  // namespace kelvanto::mcp
