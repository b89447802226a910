// The activity audit's export file, as the server meets it at start: each line through the
// lenient record reader, the export compared with a committed prefix, then the real adoption
// (AuditStore::open) and repair (recover_audit) of a vault holding that export.
#include <filesystem>
#include <fstream>

#include "fuzz_support.hpp"
#include "kelvanto/base/temp_dir.hpp"
#include "kelvanto/mcp_audit/activity_entry.hpp"
#include "kelvanto/mcp/audit_recovery.hpp"
#include "kelvanto/mcp_audit/audit_state.hpp"
#include "kelvanto/mcp/audit_store.hpp"

namespace {

void write_export(const std::filesystem::path& vault, std::string_view bytes) {
  std::filesystem::create_directories(kelvanto::mcp::audit_folder(vault));
  std::ofstream out(kelvanto::mcp::audit_export_path(vault), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvanto::mcp;
  const auto bytes = kelvanto::fuzz::as_text(data, size);

  for (std::string_view rest = bytes; !rest.empty();) {
    const auto end = rest.find('\n');
    if (auto entry = parse_activity_line(rest.substr(0, end))) {
      (void)serialize_activity(*entry);
    }
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  (void)classify_discontinuity(std::string(bytes), bytes.substr(0, bytes.size() / 2));
  (void)classify_discontinuity(std::string(bytes.substr(0, bytes.size() / 2)), bytes);

  static const kelvanto::base::TempDir temp;
  const auto vault = temp.path() / "vault";
  std::error_code ignored;
  std::filesystem::remove_all(vault, ignored);
  write_export(vault, bytes);
  if (auto store = AuditStore::open(vault)) {
    (void)store->preflight();
    (void)store->append(ConnectedEvent{});
    store->close();
  }
  write_export(vault, bytes);
  (void)recover_audit(vault, kelvanto::base::system_clock().now_utc());
  return 0;
}
