/*
 * Writes a finite float or double as its shortest round-trip decimal text. std::to_chars supplies
 * the digits in scientific form; the shared template splits them into sign, digits and exponent,
 * then lays them out as a whole number, a plain decimal or the exponent form. The two overloads
 * differ only in the limits they pass.
 */
#include "shortest_float.hpp"

#include <charconv>
#include <string_view>

namespace kelvanto::base {

namespace {

// `max_int_digits` is 16 for doubles and 13 for floats; `min_kk` is -5 and -6.
template <class Float>
void append_laid_out(std::string& out, Float x, int max_int_digits, int min_kk, ExponentStyle style) {
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = 0;
  std::string_view exp_text = sci.substr(e_at + 1);
  // std::from_chars takes a minus sign but not a plus, so the plus in "1e+16" has to go first.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);

  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;   // 10^(kk-1) <= |x| < 10^kk
  const int k = kk - length;  // |x| = digits * 10^k
  // 1e15 has digits "1", kk 16 and k 15, so fifteen zeros and ".0" follow; zero has kk 1 and k 0
  // and gives "0.0".
  if (k >= 0 && kk <= max_int_digits) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= max_int_digits) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > min_kk && kk <= 0) {
    out += "0.";
    // 0.00012 has kk -3: three zeros, then "12".
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    // 1e16 as a double has kk 17, one past the limit, and becomes "1e16" or, for yaml, "1.0e+16".
    const bool yaml = style == ExponentStyle::yaml;
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    } else if (yaml) {
      out += ".0";
    }
    out.push_back('e');
    if (yaml && kk - 1 >= 0) out.push_back('+');
    out += std::to_string(kk - 1);
  }
}

}  // namespace

void append_shortest(std::string& out, double x, ExponentStyle style) {
  append_laid_out(out, x, 16, -5, style);
}

void append_shortest(std::string& out, float x, ExponentStyle style) {
  append_laid_out(out, x, 13, -6, style);
}

}  // namespace kelvanto::base
