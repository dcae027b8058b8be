// Number rules shared by the template operators, filters and tests: exact
// comparison across signed, unsigned and floating values, and integer results
// that become signed when they fit, unsigned when only that fits, and an
// overflow otherwise.
#pragma once

#include <compare>
#include <optional>

#include "util/template/template_value.hpp"

namespace kavo::util::template_impl {

using Wide = __int128;

// The value of an integer kind, widened.
Wide wide_of(const TemplateValue& value);

// The numeric value of a number as a double (integers may round).
double double_of(const TemplateValue& value);

// The integer as the narrowest of i64 and u64 that holds it; none on overflow.
std::optional<TemplateValue> integer_value(Wide value);

// Exact ordering of two numbers; unordered only for NaN, which templates never make.
std::partial_ordering compare_numbers(const TemplateValue& a, const TemplateValue& b);

}  // namespace kavo::util::template_impl
