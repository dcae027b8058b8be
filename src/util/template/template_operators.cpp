/*
 * Evaluates arithmetic, ordering and membership on template values. arithmetic() checks its
 * operands, then works in exact 128-bit integers when both are integers and in doubles otherwise;
 * out-of-range results fail instead of wrapping or becoming infinite. compare() hands equality to
 * template_equal, membership to contains() and the rest to order().
 */
#include "util/template/template_operators.hpp"

#include <cmath>
#include <string>

#include "util/template/template_number.hpp"

namespace kavo::util::template_impl {
namespace {

void need_numbers(const TemplateValue& a, const TemplateValue& b) {
  if (a.is_undefined() || b.is_undefined()) fail("arithmetic on an undefined value");
  if (!a.is_number() || !b.is_number())
    fail("arithmetic needs numbers, got " + std::string(template_kind_name(a.kind())) + " and " +
         std::string(template_kind_name(b.kind())));
}

// 9223372036854775807 + 1 still fits as unsigned; 18446744073709551615 + 1 fails.
TemplateValue checked_integer(Wide value) {
  auto out = integer_value(value);
  if (!out) fail("integer overflow");
  return *out;
}

TemplateValue checked_float(double value) {
  // Refuses NaN as well as infinity, which order() relies on.
  if (!std::isfinite(value)) fail("float overflow");
  return TemplateValue(value);
}

TemplateValue integer_arithmetic(std::string_view op, Wide a, Wide b) {
  Wide out = 0;
  if (op == "+") return checked_integer(a + b);
  if (op == "-") return checked_integer(a - b);
  if (op == "*") {
    // Sums of 64-bit operands fit in 128 bits, but a product of two large unsigned values can pass
    // the signed 128-bit range.
    if (__builtin_mul_overflow(a, b, &out)) fail("integer overflow");
    return checked_integer(out);
  }
  if (b == 0) fail("division by zero");
  // "/" gives a float even for integers: 7 / 2 is 3.5.
  if (op == "/") return checked_float(static_cast<double>(a) / static_cast<double>(b));
  // C++ truncates towards zero: -7 by 2 gives -3 and remainder -1, which the step below turns into
  // -4 and 1.
  Wide quotient = a / b;
  Wide remainder = a % b;
  // Floor division and a remainder with the divisor's sign.
  if (remainder != 0 && ((remainder < 0) != (b < 0))) {
    --quotient;
    remainder += b;
  }
  return checked_integer(op == "//" ? quotient : remainder);
}

TemplateValue float_arithmetic(std::string_view op, double a, double b) {
  if (op == "+") return checked_float(a + b);
  if (op == "-") return checked_float(a - b);
  if (op == "*") return checked_float(a * b);
  if (b == 0.0) fail("division by zero");
  if (op == "/") return checked_float(a / b);
  if (op == "//") return checked_float(std::floor(a / b));
  double remainder = std::fmod(a, b);
  // fmod keeps the dividend's sign: -7.5 % 2.0 gives -1.5, and adding 2.0 makes it 0.5.
  if (remainder != 0.0 && ((remainder < 0) != (b < 0))) remainder += b;
  return checked_float(remainder);
}

}  // namespace

TemplateValue arithmetic(std::string_view op, const TemplateValue& a, const TemplateValue& b) {
  need_numbers(a, b);
  if (a.is_integer() && b.is_integer()) return integer_arithmetic(op, wide_of(a), wide_of(b));
  return float_arithmetic(op, double_of(a), double_of(b));
}

TemplateValue negate(const TemplateValue& a) {
  need_numbers(a, a);
  // Widening first lets the unsigned 9223372036854775808 become the smallest signed 64-bit value.
  if (a.is_integer()) return checked_integer(-wide_of(a));
  return TemplateValue(-*a.as_double());
}

std::strong_ordering order(const TemplateValue& a, const TemplateValue& b) {
  if (a.is_undefined() || b.is_undefined()) fail("comparison of an undefined value");
  if (a.is_number() && b.is_number()) {
    // An unordered result would count as equal below; NaN is the only way to get one.
    const auto result = compare_numbers(a, b);
    return result == std::partial_ordering::less      ? std::strong_ordering::less
           : result == std::partial_ordering::greater ? std::strong_ordering::greater
                                                      : std::strong_ordering::equal;
  }
  if (a.as_text() && b.as_text()) return a.as_text()->compare(*b.as_text()) <=> 0;
  fail("cannot order " + std::string(template_kind_name(a.kind())) + " and " +
       std::string(template_kind_name(b.kind())) + " values");
}

namespace {

bool contains(const TemplateValue& container, const TemplateValue& needle) {
  // An undefined container holds nothing, so "in" is false and "notin" true, without a failure.
  if (container.is_undefined()) return false;
  if (const auto* text = container.as_text()) {
    if (!needle.as_text())
      fail("'in' on text needs text on the left, got " +
           std::string(template_kind_name(needle.kind())));
    return text->find(*needle.as_text()) != std::string::npos;
  }
  if (const auto* list = container.as_list()) {
    for (const auto& item : *list)
      if (template_equal(item, needle)) return true;
    return false;
  }
  // A needle that is not text is simply absent from a map, whereas a text container refuses it.
  if (const auto* map = container.as_map())
    return needle.as_text() && map->find(*needle.as_text()) != map->end();
  fail("'in' needs text, a list or a map on the right, got " +
       std::string(template_kind_name(container.kind())));
}

}  // namespace

bool compare(std::string_view op, const TemplateValue& a, const TemplateValue& b) {
  if (op == "==") return template_equal(a, b);
  if (op == "!=") return !template_equal(a, b);
  // The operands swap: the container stands on the right of "in".
  if (op == "in") return contains(b, a);
  if (op == "notin") return !contains(b, a);
  const auto result = order(a, b);
  if (op == "<") return result < 0;
  if (op == "<=") return result <= 0;
  if (op == ">") return result > 0;
  return result >= 0;
}

}  // namespace kavo::util::template_impl
