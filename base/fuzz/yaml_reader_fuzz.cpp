// The YAML reader under its default limits: any bytes give one node tree or an error; an accepted
// tree is emitted and read again (unless the emitter refuses it with an error).
#include "fuzz_support.hpp"
#include "kelvanto/base/yaml.hpp"
#include "kelvanto/base/yaml_decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace yaml = kelvanto::base::yaml;
  auto node = yaml::parse(kelvanto::fuzz::as_text(data, size));
  if (!node) return 0;
  (void)yaml::check_unique_keys(*node, {});
  auto text = yaml::emit(*node);
  if (!text) return 0;
  kelvanto::fuzz::require(yaml::parse(*text).has_value(), "emitted YAML reads back");
  return 0;
}
