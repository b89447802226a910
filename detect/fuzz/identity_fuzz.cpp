// A client's or process's identity as the sound server and procfs hand it over: four fields split
// at NUL bytes (application.id, application.process.binary, the executable's link target, comm).
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "kelvanto/detect/identity.hpp"

namespace {

void check_log_safe(std::string_view text) {
  for (const unsigned char c : kelvanto::detect::log_text(text)) {
    if (c < 0x20 || c == 0x7f) std::abort();
  }
}

void check_identity(const std::optional<std::string>& id) {
  if (!id) return;
  if (id->empty()) std::abort();
  check_log_safe(*id);
  (void)kelvanto::detect::log_optional(id);
  if (kelvanto::detect::is_safe_desktop_id(*id)) {
    if (id->front() == '.' || id->find('/') != std::string::npos) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::optional<std::string_view>> fields;
  std::size_t start = 0;
  while (fields.size() < 4) {
    const auto end = input.find('\0', start);
    const auto field =
        input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // An empty field stands for a property that is not there.
    fields.push_back(field.empty() ? std::nullopt : std::optional<std::string_view>(field));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  fields.resize(4);
  check_identity(kelvanto::detect::client_identity(fields[0], fields[1]));
  check_identity(kelvanto::detect::process_identity(fields[2], fields[3]));
  return 0;
}
