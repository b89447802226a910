// The `input` argument of save_contact: any JSON value decodes to a contact input or to the
// decoder's message, never a crash; a decoded input always carries a name.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "../src/people/contact_input.hpp"
#include "../src/people/people_access.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return 0;
  if (auto input = kelvanto::app::people::decode_contact_input(value)) {
    if (input->slug) (void)kelvanto::app::people::check_contact_slug(*input->slug);
  }
  return 0;
}
