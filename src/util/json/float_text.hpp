// JSON text of floating-point numbers in the shortest form that reads back as the
// same value. The temperature is a 32-bit float: widening it to double first would
// print 0.3f as 0.30000001192092896 where the endpoint must see 0.3.
#pragma once

#include <string>

namespace kavo::util {

// The shortest decimal text that reads back as the same 32-bit float, always with
// a fraction or an exponent (1 as "1.0", 1e20 as "1e20", 1e-7 as "1e-7"), and
// "null" for a value that is not finite.
[[nodiscard]] std::string float_json_text(float value);

// The same for a 64-bit value (numbers inside JSON values such as tool schemas).
[[nodiscard]] std::string double_json_text(double value);

}  // namespace kavo::util
