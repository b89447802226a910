/*
 * Checks the Unicode helpers on UTF-8 text: white space and trimming, lower-casing, character
 * classes, validation and repair, and counting by scalar value. Much of it concerns malformed
 * bytes, which the helpers must take without failing: trimming keeps them, while repair and
 * lower-casing turn them into U+FFFD. The trimming from the back is checked against a simple
 * forward reading built on next_scalar.
 */
#include "kelvanto/base/unicode.hpp"

#include <gtest/gtest.h>

namespace kelvanto::base::unicode {
namespace {

TEST(Unicode, WhiteSpaceIsTheUnicodePropertyNotIsspace) {
  struct Case {
    char32_t c;
    bool white;
  };
  // The false cases include invisible characters, such as U+200B and U+FEFF, that lack the
  // White_Space property.
  const Case cases[] = {
      {U' ', true},       {U'\t', true},      {U'\n', true},     {U'\v', true},     {U'\f', true},
      {U'\r', true},      {U'\u0085', true},  {U'\u00A0', true}, {U'\u1680', true}, {U'\u2007', true},
      {U'\u2028', true},  {U'\u2029', true},  {U'\u202F', true}, {U'\u3000', true}, {U'\u200B', false},
      {U'\uFEFF', false}, {U'\u180E', false}, {U'a', false},     {U'\x1C', false},  {U'\0', false},
  };
  for (const auto& [c, white] : cases) {
    EXPECT_EQ(is_white_space(c), white) << std::hex << static_cast<unsigned>(c);
  }
}

TEST(Unicode, TrimRemovesOnlyWhiteSpace) {
  EXPECT_EQ(trim("\u3000\u00A0 hello world\u2028\t"), "hello world");
  EXPECT_EQ(trim("\u200Bkeep\u200B"), "\u200Bkeep\u200B");
  EXPECT_EQ(trim(" \n\t"), "");
  EXPECT_EQ(trim_start("  a  "), "a  ");
  EXPECT_EQ(trim_end("  a  "), "  a");
  EXPECT_EQ(trim(" \xFF "), "\xFF");  // an invalid byte is content, not space
  EXPECT_TRUE(is_blank("\u0085 \u3000"));
  EXPECT_FALSE(is_blank(" x "));
}

// The end is found from the back; it must be where reading every scalar from the front puts it,
// invalid and cut-off sequences included.
TEST(Unicode, TrimEndAgreesWithAReadingFromTheFront) {
  const auto from_the_front = [](std::string_view text) {
    std::size_t pos = 0;
    std::size_t end = 0;
    while (const auto c = next_scalar(text, pos)) {
      // pos already stands behind the scalar just read, so end moves past content and stays put
      // over spaces. For "a \t" it becomes 1 after the a and remains there.
      if (*c == U'\uFFFD' || !is_white_space(*c)) end = pos;
    }
    return text.substr(0, end);
  };
  // The broken pieces can join into whole characters: \xE3\x80 followed by \x80 is U+3000, a
  // space, while \xC3 followed by \xA0 is a letter. A lone \xA0 must not be mistaken for the end
  // of a no-break space.
  const std::string_view pieces[] = {"",       "a",        " ",      "\t",     "\n",     "\u00A0",
                                     "\u3000", "\u2028",   "\u0085", "\u200B", "\u00E9", "\xFF",
                                     "\xC3",   "\xE3\x80", "\x80",   "\xA0",   "\uFFFD", "\xF0\x9F\x98"};
  constexpr std::size_t kCount = std::size(pieces);
  // Every sequence of up to four pieces.
  for (std::size_t n = 0; n < kCount * kCount * kCount * kCount; ++n) {
    std::string text;
    // n is read as four digits in base 18, lowest first, each choosing a piece. For n = 20 the
    // digits are 2, 1, 0, 0, giving " a"; the empty piece at 0 yields the shorter sequences.
    for (std::size_t rest = n, i = 0; i < 4; ++i, rest /= kCount) text += pieces[rest % kCount];
    EXPECT_EQ(trim_end(text), from_the_front(text)) << testing::PrintToString(text);
  }
  EXPECT_EQ(trim_end(""), "");
  EXPECT_EQ(trim_end(std::string(100000, 'x') + " \u3000"), std::string(100000, 'x'));
}

TEST(Unicode, FullLowerCasing) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Lower-casing works on the whole string, since a sigma's form depends on its neighbours. The
  // byte length can change either way: U+1E9E shrinks from three bytes to two, and U+0130 grows
  // from two to three.
  const Case cases[] = {
      {"HELLO World", "hello world"},
      {"\u1E9E", "\u00DF"},                                      // capital sharp s
      {"STRASSE \u00DF", "strasse \u00DF"},                      // ß has no lower form but itself
      {"\u0130stanbul", "i\u0307stanbul"},                       // İ in the root locale keeps its dot
      {"I", "i"},                                                // no Turkish dotless i
      {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2"},  // final sigma
      {"\u03A3\u0391", "\u03C3\u03B1"},                          // non-final sigma
      {"\u00C9COLE", "\u00E9cole"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(to_lower(in), out) << in;
  EXPECT_EQ(to_lower("A\xFF"), "a\uFFFD");
}

TEST(Unicode, AlphanumericIsAlphabeticOrNumber) {
  struct Case {
    char32_t c;
    bool alnum;
  };
  // Letters, numbers of the kinds noted below and marks with the Alphabetic property count;
  // punctuation and emoji do not.
  const Case cases[] = {
      {U'a', true},
      {U'Z', true},
      {U'7', true},
      {U'\u00E9', true},
      {U'\u4E2D', true},
      {U'\u0663', true} /* Arabic-Indic three, Nd */,
      {U'\u2160', true} /* Roman one, Nl */,
      {U'\u00BD', true} /* ½, No */,
      {U'\u00B2', true} /* ², No */,
      {U'\u0345', true} /* Alphabetic Mn */,
      {U'_', false},
      {U'-', false},
      {U' ', false},
      {U'\u00B7', false},
      {U'\U0001F600', false},
  };
  for (const auto& [c, alnum] : cases) {
    EXPECT_EQ(is_alphanumeric(c), alnum) << std::hex << static_cast<unsigned>(c);
  }
}

TEST(Unicode, Utf8ValidationAndRepair) {
  EXPECT_TRUE(is_valid_utf8("plain \u00E9 \U0001F600"));
  EXPECT_TRUE(is_valid_utf8(""));
  const char* invalid[] = {"\xFF",
                           "\xC3",
                           "\xC0\xAF" /* overlong */,
                           "\xED\xA0\x80" /* surrogate */,
                           "\xF4\x90\x80\x80" /* above U+10FFFF */,
                           "a\xE2\x82"};
  for (const char* text : invalid) EXPECT_FALSE(is_valid_utf8(text)) << text;
  EXPECT_EQ(to_valid_utf8("a\xE2\x82z"), "a\uFFFDz");  // a truncated sequence is one replacement
  // \xC0 can never start a sequence, so each byte is replaced separately, whereas \xE2\x82 above
  // is a proper beginning and gets a single replacement.
  EXPECT_EQ(to_valid_utf8("\xC0\xAF"), "\uFFFD\uFFFD");
}

TEST(Unicode, ScalarCountingAndTruncation) {
  // The four scalars take 1, 2, 3 and 4 bytes, so any confusion of bytes with scalars shows up.
  // Keeping two scalars, for instance, keeps three bytes.
  const std::string text = "a\u00E9\u4E2D\U0001F600";
  EXPECT_EQ(scalar_count(text), 4u);
  EXPECT_EQ(truncate_scalars(text, 0), "");
  EXPECT_EQ(truncate_scalars(text, 2), "a\u00E9");
  EXPECT_EQ(truncate_scalars(text, 3), "a\u00E9\u4E2D");
  EXPECT_EQ(truncate_scalars(text, 10), text);
  // Each invalid byte counts as one scalar.
  EXPECT_EQ(scalar_count("\xFF\xFE"), 2u);

  EXPECT_EQ(to_scalars(text), (std::vector<char32_t>{U'a', U'\u00E9', U'\u4E2D', U'\U0001F600'}));
  std::string round;
  for (char32_t c : to_scalars(text)) append_utf8(round, c);
  EXPECT_EQ(round, text);
}

}  // namespace
}  // namespace kelvanto::base::unicode
