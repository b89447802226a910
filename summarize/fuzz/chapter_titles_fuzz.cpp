// The model's reply to the chapter-titles prompt; the first byte picks how many titles are asked.
#include "fuzz_support.hpp"
#include "kelvanto/summarize/chapters.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chapters = data[0] % 16;
  const auto titles =
      kelvanto::summarize::parse_chapter_titles(kelvanto::fuzz::as_text(data + 1, size - 1), chapters);
  if (titles) {
    kelvanto::fuzz::require(titles->size() == chapters, "a title list of the wrong length was accepted");
    for (const auto& title : *titles)
      kelvanto::fuzz::require(title.size() <= 80 * 4, "a title over its limit");
  }
  return 0;
}
