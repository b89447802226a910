// A note body as a person may have edited it, then a summary, action item and transcript (the
// input split at NUL bytes) rendered into it as the program does: the result renders to itself
// again, so repeated edits keep its size.
#include "fuzz_support.hpp"
#include "kelvanto/base/unicode.hpp"
#include "kelvanto/vault/note_body.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace vault = kelvanto::vault;
  std::string_view rest = kelvanto::fuzz::as_text(data, size);
  std::string_view parts[4] = {"## My notes\n\nmine\n", "summary", "item", "transcript"};
  for (std::string_view& part : parts) {
    if (rest.empty()) break;
    const auto end = rest.find('\0');
    part = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  // The summary's sections as the program renders them: trimmed values, with or without items
  // and decisions.
  const std::string_view summary = kelvanto::base::unicode::trim(parts[1]);
  const std::string item(kelvanto::base::unicode::trim_end(
      vault::list_item_text("x " + std::string(kelvanto::base::unicode::trim(parts[2])))));
  std::string upper =
      "\n## Summary\n\n" +
      (summary.empty() ? std::string("_No summary generated._") : vault::section_text(summary)) + "\n";
  const std::size_t shape = size % 3;
  if (shape != 2) upper += "\n## Action items\n\n- [ ] " + item + "\n";
  if (shape != 0) upper += "\n## Decisions\n\n- " + item + "\n";
  const std::string once = vault::render_note_body(parts[0], parts[3], upper);
  const std::string twice = vault::render_note_body(once, parts[3], upper);
  kelvanto::fuzz::require(twice == once, "a second render with the same values changes nothing");
  kelvanto::fuzz::require(vault::render_note_body(once, parts[3], std::nullopt) == once,
                          "a render that keeps the upper part changes nothing");
  return 0;
}
