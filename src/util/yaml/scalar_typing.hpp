// The one typing table for plain YAML scalars, used wherever a YAML value
// needs a type (plugin entries, tool parameters, step arguments) and by the
// record reader's integer and boolean fields. It is the YAML 1.2 core schema:
//
//   null     ""  ~  null  Null  NULL
//   boolean  true  True  TRUE  false  False  FALSE        (not yes/no/on/off)
//   integer  [-+]?[0-9]+        decimal, so 010 is 10
//            0o[0-7]+           octal
//            0x[0-9a-fA-F]+     hexadecimal
//   float    [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
//            [-+]?(\.inf|\.Inf|\.INF)   \.nan|\.NaN|\.NAN
//   text     everything else
//
// A decimal integer beyond the 64-bit range is a float (it has no exact
// representation); an octal or hexadecimal one beyond 64 bits is text.
// Quoted and block scalars are always text and never go through this table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kavo::util {

struct YamlScalarType {
  enum class Kind { Null, Bool, Int, UInt, Float, String };
  Kind kind = Kind::String;
  bool boolean = false;
  std::int64_t integer = 0;     // Kind::Int
  std::uint64_t unsigned_ = 0;  // Kind::UInt (positive values beyond int64)
  double floating = 0;          // Kind::Float
};

YamlScalarType type_plain_scalar(std::string_view text);

// A float as an error message shows it: always with a decimal point or exponent
// ("1.0", "1e+20"), "inf", "-inf" or "NaN".
std::string format_yaml_float(double value);

}  // namespace kavo::util
