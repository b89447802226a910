// Update metadata as the service returns it, through the program's validation; published_at is
// written for every date that parses.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "kelvanto/app/update_channel/update_rules.hpp"

using namespace kelvanto::app::update_channel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto metadata = nlohmann::json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  if (metadata.is_discarded()) return 0;
  UpdateDescription description;
  description.installed_version = "0.1.0";
  description.target = std::string(kUpdateTarget);
  // Reads metadata by reference at each call. A value that is not an object, a missing key or a
  // non-string all give an empty string, so {"version": 3} leaves version empty.
  auto text = [&](const char* key) {
    return metadata.is_object() && metadata.contains(key) && metadata[key].is_string()
               ? metadata[key].get<std::string>()
               : std::string();
  };
  description.version = text("version");
  description.artifact_url = text("url");
  description.signature = text("signature");
  // A date that does not parse leaves description.date at its default, and the run goes on.
  if (const auto date = parse_offset_date_time(text("pub_date"))) {
    description.date = *date;
    if (format_published_at(*date).empty()) __builtin_trap();
  }
  // Moved only after the last text() call, which would find no keys in the moved-from value.
  description.raw_metadata = std::move(metadata);
  (void)validate_update_metadata(description, "updates.example.test");
  // Whether or not validation accepted it, a description has to count as the same update as its
  // copy.
  UpdateDescription copy = description;
  if (!same_update(description, copy)) __builtin_trap();
  return 0;
}
