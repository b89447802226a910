/*
 * Parses JSON text into a tree of values by recursive descent, in one forward pass. A parser is
 * created for each call and shares one cursor, line count and depth budget among its methods,
 * which leave the cursor just past what they consumed. The first error ends the parse and travels
 * up unchanged, with no partial result. Each value records where it starts and ends, so that later
 * decoding errors can name a place in the text.
 */
#include "kelvanto/base/json_reader.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "kelvanto/base/json_writer.hpp"
#include "kelvanto/base/unicode.hpp"

namespace kelvanto::base::json {

namespace {

// Error positions follow serde_json: an error raised after consuming a byte points at that
// byte; one raised while looking at the next byte points at the next byte; at the end of the
// input both point just past the last byte (column 0 after a final line break).
class Parser {
 public:
  Parser(std::string_view text, ParseOptions options) : text_(text), depth_left_(options.max_depth) {}

  std::expected<Value, Error> run() {
    auto value = parse_value();
    if (!value) return value;
    skip_whitespace();
    // Only white space may follow the value: "1 2" fails at column 3.
    if (i_ < text_.size()) return fail_peek(ErrorCode::trailing_characters);
    return value;
  }

 private:
  using Result = std::expected<Value, Error>;

  bool at_end() const { return i_ >= text_.size(); }
  // Must not be called at the end of the input. The unsigned type keeps bytes from 0x80 up from
  // comparing as negative, which would make them look like control characters.
  unsigned char peek() const { return static_cast<unsigned char>(text_[i_]); }

  // Column of the byte just before index `at` on the current line (lines only break in white space).
  Position position_before(std::size_t at) const {
    // Columns count bytes, not characters, so a two-byte UTF-8 character moves the column by two.
    return Position{line_, static_cast<std::uint32_t>(at - line_start_)};
  }
  Position consumed_position() const { return position_before(i_); }
  // Counts the byte under the cursor as well. The min keeps it from pointing past the text, so at
  // the end it equals the consumed position.
  Position peek_position() const { return position_before(std::min(text_.size(), i_ + 1)); }

  std::unexpected<Error> fail_at(ErrorCode code, Position where) const {
    return std::unexpected(Error{code, std::string(code_text(code)), where});
  }
  std::unexpected<Error> fail(ErrorCode code) const { return fail_at(code, consumed_position()); }
  std::unexpected<Error> fail_peek(ErrorCode code) const { return fail_at(code, peek_position()); }

  void skip_whitespace() {
    while (i_ < text_.size()) {
      const char c = text_[i_];
      if (c == '\n') {
        // The next line starts after the break, which gives its first byte column 1. A carriage
        // return alone does not start a line.
        ++line_;
        line_start_ = i_ + 1;
      } else if (c != ' ' && c != '\t' && c != '\r') {
        return;
      }
      ++i_;
    }
  }

  // The cursor must already be past the value, because the end position is taken from it.
  Result finish(Value value, Position begin) {
    value.set_positions(begin, consumed_position());
    return value;
  }

  Result parse_value() {
    skip_whitespace();
    if (at_end()) return fail_peek(ErrorCode::eof_while_parsing_value);
    // Taken after the white space is skipped, so it is the column of the value's first byte.
    const Position begin = peek_position();
    switch (peek()) {
      case 'n':
        return parse_ident("null", Value::null(), begin);
      case 't':
        return parse_ident("true", Value::boolean(true), begin);
      case 'f':
        return parse_ident("false", Value::boolean(false), begin);
      case '"': {
        // parse_string expects the cursor behind the opening quote.
        ++i_;
        std::string s;
        if (auto ok = parse_string(s); !ok) return std::unexpected(ok.error());
        return finish(Value::string(std::move(s)), begin);
      }
      case '[':
        return parse_array(begin);
      case '{':
        return parse_object(begin);
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return parse_number(begin);
        return fail_peek(ErrorCode::expected_value);
    }
  }

  // The caller has already matched the first letter. "nul" is an early end of input and "nulx" a
  // wrong identifier, while in "nullx" the word is accepted and the extra letter is rejected
  // afterwards.
  Result parse_ident(std::string_view word, Value value, Position begin) {
    ++i_;
    for (char expected : word.substr(1)) {
      if (at_end()) return fail(ErrorCode::eof_while_parsing_value);
      const char c = text_[i_++];
      if (c != expected) return fail(ErrorCode::expected_ident);
    }
    return finish(std::move(value), begin);
  }

  bool peek_digit() const { return !at_end() && peek() >= '0' && peek() <= '9'; }

  Result parse_number(Position begin) {
    const std::size_t start = i_;
    const bool negative = peek() == '-';
    if (negative) ++i_;
    if (at_end()) return fail(ErrorCode::eof_while_parsing_value);
    const unsigned char first = peek();
    ++i_;
    if (first == '0') {
      // A leading zero must stand alone before the point or exponent: 0 and 0.5 are valid, 01 is
      // not.
      if (peek_digit()) return fail_peek(ErrorCode::invalid_number);
    } else if (first >= '1' && first <= '9') {
      while (peek_digit()) ++i_;
    } else {
      return fail(ErrorCode::invalid_number);
    }
    bool integral = true;
    if (!at_end() && peek() == '.') {
      integral = false;
      ++i_;
      if (!peek_digit()) {
        return fail_peek(at_end() ? ErrorCode::eof_while_parsing_value : ErrorCode::invalid_number);
      }
      while (peek_digit()) ++i_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      integral = false;
      ++i_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++i_;
      if (at_end()) return fail(ErrorCode::eof_while_parsing_value);
      // Tested before the cursor moves, so that the error position still includes the offending
      // byte.
      const bool digit = peek_digit();
      ++i_;
      if (!digit) return fail(ErrorCode::invalid_number);
      while (peek_digit()) ++i_;
    }
    const std::string_view number = text_.substr(start, i_ - start);
    // Only numbers without a point or exponent stay integers; 1.0 and 1e2 become doubles.
    if (integral) {
      const std::string_view digits = negative ? number.substr(1) : number;
      std::uint64_t magnitude = 0;
      const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
      // A number too large for 64 bits fails here and falls through to a double:
      // 18446744073709551615 is kept as an integer, 18446744073709551616 is not.
      if (ec == std::errc{} && p == digits.data() + digits.size()) {
        if (!negative) return finish(Value::u64(magnitude), begin);
        // This is 2^63, the magnitude of the smallest i64, one more than the largest positive one.
        constexpr auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
        // Like serde_json, "-0" and negatives below the i64 range become doubles.
        if (magnitude != 0 && magnitude <= limit) {
          // Negating in unsigned arithmetic wraps without overflow: 5 becomes 2^64 - 5, which
          // converts to -5. It also works for 2^63, which has no positive i64.
          return finish(Value::i64(static_cast<std::int64_t>(0 - magnitude)), begin);
        }
      }
    }
    return finish_double(number, begin);
  }

  Result finish_double(std::string_view number, Position begin) {
    double x = 0;
    const auto [p, ec] = std::from_chars(number.data(), number.data() + number.size(), x);
    // The same error code covers numbers that are too large and too small, so the text itself has
    // to decide which it was.
    if (ec == std::errc::result_out_of_range) {
      // Underflow reads as zero; overflow is an error.
      if (!underflows(number)) return fail(ErrorCode::number_out_of_range);
      // The sign survives, so -1e-400 reads as -0.0.
      x = number.front() == '-' ? -0.0 : 0.0;
    } else if (ec != std::errc{} || std::isinf(x)) {
      return fail(ErrorCode::number_out_of_range);
    }
    return finish(Value::f64(x), begin);
  }

  // Out of double range: tiny (reads as zero) when its decimal magnitude is negative.
  static bool underflows(std::string_view number) {
    const std::size_t e = number.find_first_of("eE");
    const std::string_view mantissa = number.substr(0, e);
    long magnitude = 0;  // position of the first significant digit relative to the point
    const std::size_t point = mantissa.find('.');
    const std::string_view whole = mantissa.substr(0, point);
    const std::size_t first_digit = whole.find_first_not_of("-0");
    if (first_digit != std::string_view::npos) {
      // Counts the digits before the point from the first significant one, so 123.4 gives 3. The
      // minus sign is skipped together with leading zeros.
      magnitude = static_cast<long>(whole.size() - first_digit);
    } else if (point != std::string_view::npos) {
      const std::string_view fraction = mantissa.substr(point + 1);
      const std::size_t nonzero = fraction.find_first_not_of('0');
      // With no significant digit at all the number is zero, whatever its exponent.
      if (nonzero == std::string_view::npos) return true;
      // Zeros after the point count downwards, so 0.001 gives -2.
      magnitude = -static_cast<long>(nonzero);
    }
    if (e != std::string_view::npos) {
      std::string_view exp = number.substr(e + 1);
      const bool negative = !exp.empty() && exp.front() == '-';
      if (!exp.empty() && (exp.front() == '-' || exp.front() == '+')) exp.remove_prefix(1);
      // Leading zeros are dropped so that they do not make the exponent look long. The min covers
      // an exponent made only of zeros, where the search finds nothing.
      exp = exp.substr(std::min(exp.find_first_not_of('0'), exp.size()));
      // Exponents beyond any double decide on their own.
      if (exp.size() > 6) return negative;
      long n = 0;
      std::from_chars(exp.data(), exp.data() + exp.size(), n);
      // 1e400 gives 1 + 400 = 401, which is too large, while 0.001e-400 gives -2 - 400 = -402,
      // which reads as zero.
      magnitude += negative ? -n : n;
    }
    return magnitude <= 0;
  }

  // Starts behind the opening quote. Plain bytes are copied in runs, not one at a time: run marks
  // the first byte not yet copied, and an escape or the closing quote appends everything up to it.
  std::expected<void, Error> parse_string(std::string& out) {
    std::size_t run = i_;
    while (true) {
      if (at_end()) return fail(ErrorCode::eof_while_parsing_string);
      const unsigned char c = peek();
      if (c == '"') {
        out.append(text_, run, i_ - run);
        ++i_;
        // The check covers the whole decoded string once its end is known, so a bad byte is
        // reported at the closing quote.
        if (!unicode::is_valid_utf8(out)) return fail(ErrorCode::invalid_unicode_code_point);
        return {};
      }
      if (c < 0x20) {
        ++i_;
        return fail(ErrorCode::control_character_while_parsing_string);
      }
      if (c != '\\') {
        ++i_;
        continue;
      }
      out.append(text_, run, i_ - run);
      ++i_;
      if (at_end()) return fail(ErrorCode::eof_while_parsing_string);
      const char e = text_[i_++];
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u':
          if (auto ok = parse_unicode_escape(out); !ok) return ok;
          break;
        default:
          return fail(ErrorCode::invalid_escape);
      }
      // The next run starts behind the escape, otherwise its source characters would be copied
      // too.
      run = i_;
    }
  }

  // Reads exactly four hex digits and moves past them even when they are wrong, so the error
  // points at the last of the four.
  std::expected<std::uint32_t, Error> hex4() {
    if (text_.size() < i_ + 4) {
      // Moves to the end so that the error is reported just past the last byte.
      i_ = text_.size();
      return fail(ErrorCode::eof_while_parsing_string);
    }
    std::uint32_t n = 0;
    const auto [p, ec] = std::from_chars(text_.data() + i_, text_.data() + i_ + 4, n, 16);
    // The pointer check catches a partial match: for "12G4" from_chars stops at the G without
    // reporting an error.
    const bool ok = ec == std::errc{} && p == text_.data() + i_ + 4 && text_[i_] != '-' && text_[i_] != '+';
    i_ += 4;
    if (!ok) return fail(ErrorCode::invalid_escape);
    return n;
  }

  std::expected<void, Error> parse_unicode_escape(std::string& out) {
    auto first = hex4();
    if (!first) return std::unexpected(first.error());
    std::uint32_t cp = *first;
    // The second half of a surrogate pair cannot come first.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(ErrorCode::lone_leading_surrogate_in_hex_escape);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      for (char expected : {'\\', 'u'}) {
        if (at_end()) return fail(ErrorCode::eof_while_parsing_string);
        const char c = text_[i_++];
        if (c != expected) return fail(ErrorCode::unexpected_end_of_hex_escape);
      }
      auto second = hex4();
      if (!second) return std::unexpected(second.error());
      if (*second < 0xDC00 || *second > 0xDFFF) return fail(ErrorCode::lone_leading_surrogate_in_hex_escape);
      // Each half supplies ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
    }
    append_utf8(out, cp);
    return {};
  }

  // Each byte after the first carries six bits: U+00E9 becomes C3 A9. Surrogates do not get this
  // far, because the caller combines or rejects them.
  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Limits the recursion and consumes the opening bracket. The budget must stay at 1 or more, so a
  // maximum depth of 3 allows two nested containers and refuses a third.
  std::expected<void, Error> enter() {
    if (depth_left_ <= 1) return fail_peek(ErrorCode::recursion_limit_exceeded);
    --depth_left_;
    ++i_;
    return {};
  }

  Result parse_array(Position begin) {
    if (auto ok = enter(); !ok) return std::unexpected(ok.error());
    Value::Array items;
    bool first = true;
    while (true) {
      skip_whitespace();
      if (at_end()) return fail_peek(ErrorCode::eof_while_parsing_list);
      // Ends an empty array or one whose last item was just read. A bracket straight after a comma
      // is caught below.
      if (peek() == ']') break;
      if (!first) {
        if (peek() != ',') return fail_peek(ErrorCode::expected_list_comma_or_end);
        ++i_;
        skip_whitespace();
        // After a comma another value is due, so the end of input is reported as a missing value,
        // not as an open list.
        if (at_end()) return fail_peek(ErrorCode::eof_while_parsing_value);
        if (peek() == ']') return fail_peek(ErrorCode::trailing_comma);
      }
      first = false;
      auto item = parse_value();
      if (!item) return item;
      items.push_back(std::move(*item));
    }
    ++i_;
    // Gives the level back so that siblings do not use up the budget. Error paths skip this,
    // because they end the whole parse.
    ++depth_left_;
    return finish(Value::array(std::move(items)), begin);
  }

  Result parse_object(Position begin) {
    if (auto ok = enter(); !ok) return std::unexpected(ok.error());
    Value::Object members;
    bool first = true;
    while (true) {
      skip_whitespace();
      if (at_end()) return fail_peek(ErrorCode::eof_while_parsing_object);
      if (peek() == '}') break;
      if (!first) {
        if (peek() != ',') return fail_peek(ErrorCode::expected_object_comma_or_end);
        ++i_;
        skip_whitespace();
        if (at_end()) return fail_peek(ErrorCode::eof_while_parsing_value);
        if (peek() == '}') return fail_peek(ErrorCode::trailing_comma);
      }
      first = false;
      if (peek() != '"') return fail_peek(ErrorCode::key_must_be_a_string);
      ++i_;
      Member member;
      if (auto ok = parse_string(member.key); !ok) return std::unexpected(ok.error());
      // Recorded before any white space is skipped, so a duplicate-key error points at the key's
      // closing quote.
      member.key_end = consumed_position();
      skip_whitespace();
      if (at_end()) return fail_peek(ErrorCode::eof_while_parsing_object);
      if (peek() != ':') return fail_peek(ErrorCode::expected_colon);
      ++i_;
      auto value = parse_value();
      if (!value) return value;
      member.value = std::move(*value);
      // Repeated keys are kept in document order; rejecting them is left to the decoding step.
      members.push_back(std::move(member));
    }
    ++i_;
    ++depth_left_;
    return finish(Value::object(std::move(members)), begin);
  }

  // Only a view, so the caller's text must stay alive during the parse.
  std::string_view text_;
  std::size_t i_ = 0;
  std::uint32_t line_ = 1;
  // Index of the current line's first byte, from which columns are computed.
  std::size_t line_start_ = 0;
  // Levels still available, lowered on entering an array or object and raised again on leaving it.
  std::uint32_t depth_left_;
};

}  // namespace

std::expected<Value, Error> parse(std::string_view text, ParseOptions options) {
  return Parser(text, options).run();
}

}  // namespace kelvanto::base::json
