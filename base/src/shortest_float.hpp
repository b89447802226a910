#pragma once

#include <string>

namespace kelvanto::base {

// How the exponent form is written: `bare` as serde_json and ryu do ("1e-7", "1.5e300");
// `yaml` with a dot in the mantissa and a signed exponent ("1.0e-7", "1.5e+300"), which YAML 1.1
// readers need to see a float and YAML 1.2 readers accept too.
enum class ExponentStyle { bare, yaml };

// Appends the shortest digits that read back to `x` at its own precision, laid out like ryu:
// plain decimals within a window of magnitudes (doubles up to 16 integer digits and down to
// 0.00001, floats 13 and 0.000001), whole values with ".0", the exponent form outside.
// `x` must be finite.
void append_shortest(std::string& out, double x, ExponentStyle style);
void append_shortest(std::string& out, float x, ExponentStyle style);

}  // namespace kelvanto::base
