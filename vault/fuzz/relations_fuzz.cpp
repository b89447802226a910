// relations.json: the side file reader and its rule check.
#include "fuzz_support.hpp"
#include "kelvanto/vault/relations.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kelvanto::vault::RelationalExtraction;
  auto extraction = RelationalExtraction::from_json(kelvanto::fuzz::as_text(data, size));
  if (extraction) (void)extraction->validate();
  return 0;
}
