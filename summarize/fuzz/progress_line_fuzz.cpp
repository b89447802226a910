// One line of the companion's standard error.
#include <charconv>
#include <string>

#include "fuzz_support.hpp"
#include "kelvanto/summarize/progress.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kelvanto::fuzz::require;
  const auto line = kelvanto::fuzz::as_text(data, size);
  const auto progress = kelvanto::summarize::parse_progress_line(line);
  if (progress) {
    // What it recognised, written in the plain form, is recognised again as the same numbers.
    const auto again = kelvanto::summarize::parse_progress_line(
        "@@KVPROG " + std::to_string(progress->first) + " " + std::to_string(progress->second));
    require(again == progress, "a progress line read back differently in its plain form");
  }
  return 0;
}
