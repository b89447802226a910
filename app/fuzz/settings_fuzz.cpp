// settings.json as the program reads it at start: the strict reader, then the one-shot upgrades;
// the upgraded record writes back as a file that reads as the same record.
#include "fuzz_support.hpp"
#include "kelvanto/app/settings/load_settings.hpp"
#include "kelvanto/app/settings/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace settings = kelvanto::app::settings;
  auto read = settings::Settings::deserialize(kelvanto::fuzz::as_text(data, size));
  if (!read) return 0;
  (void)settings::migrate_settings(*read);
  auto text = settings::serialize_settings_pretty(*read);
  kelvanto::fuzz::require(text.has_value(), "read settings write back");
  auto again = settings::Settings::deserialize(*text);
  kelvanto::fuzz::require(again.has_value(), "written settings read back");
  kelvanto::fuzz::require(*again == *read, "written settings keep their values");
  return 0;
}
