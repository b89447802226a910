#include "kelvanto/base/debug_quote.hpp"

#include <gtest/gtest.h>

namespace kelvanto::base {
namespace {

TEST(DebugQuoted, EscapesLikeRustDebugForm) {
  struct Case {
    std::string_view text;
    std::string_view quoted;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"l1\nl2\r\tx", R"("l1\nl2\r\tx")"},
      {"nul\0end"sv, R"("nul\0end")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"\x1b[0m", R"("\u{1b}[0m")"},
      // C1 controls are escaped; the rest of UTF-8 passes through, even U+00A0.
      {"\xC2\x80\xC2\x9F", R"("\u{80}\u{9f}")"},
      {"\xC2\xA0é€😀", "\"\xC2\xA0é€😀\""},
      // A lone C2 lead byte at the end is copied as it stands.
      {"x\xC2", "\"x\xC2\""},
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(debug_quoted(text), quoted) << quoted;
}

}  // namespace
}  // namespace kelvanto::base
