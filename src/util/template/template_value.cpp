/*
 * Implements what template values need beyond storage: number conversion and ordering, truth,
 * equality and output as text. Numbers of different kinds meet in a wide signed integer type that
 * holds both 64-bit ranges, and equality builds on that ordering. Both printing functions write
 * through helpers that check the limit before each append. Lists and maps are handled by
 * recursion, so the depth of the calls follows the nesting of the value.
 */
#include "util/template/template_value.hpp"

#include <cmath>

#include "util/json/float_text.hpp"
#include "util/json/writer.hpp"
#include "util/template/template_number.hpp"

namespace kavo::util {
namespace template_impl {

// Gives 0 for a value that is no integer, so callers have to check the kind first when that
// matters.
Wide wide_of(const TemplateValue& value) {
  if (auto* i = value.as_i64()) return *i;
  if (auto* u = value.as_u64()) return static_cast<Wide>(*u);
  return 0;
}

// Integers beyond 2^53 may be rounded here, which is why compare_numbers does not go through this
// function.
double double_of(const TemplateValue& value) {
  if (auto* d = value.as_double()) return *d;
  if (auto* i = value.as_i64()) return static_cast<double>(*i);
  if (auto* u = value.as_u64()) return static_cast<double>(*u);
  return 0.0;
}

// Signed storage is preferred, and unsigned is used just for what lies above INT64_MAX: 5 becomes
// i64, 2^63 becomes u64, and 2^64 fits neither and gives nullopt.
std::optional<TemplateValue> integer_value(Wide value) {
  if (value >= INT64_MIN && value <= INT64_MAX)
    return TemplateValue(static_cast<std::int64_t>(value));
  if (value >= 0 && value <= static_cast<Wide>(UINT64_MAX))
    return TemplateValue(static_cast<std::uint64_t>(value));
  return std::nullopt;
}

namespace {

// Compares exactly instead of converting the integer to double: 2^53 + 1 would round to 2^53 and
// look equal to it, while here it is greater.
std::partial_ordering compare_wide_double(Wide a, double d) {
  // NaN has to leave first, since it would fail both range checks below and reach the cast.
  if (std::isnan(d)) return std::partial_ordering::unordered;
  // These bounds keep the cast to Wide within range. They settle the answer correctly because the
  // integers passed in come from 64-bit values, far smaller than 2^126.
  if (d >= 0x1p126) return std::partial_ordering::less;
  if (d < -0x1p126) return std::partial_ordering::greater;
  const double floor = std::floor(d);
  const Wide whole = static_cast<Wide>(floor);
  if (a < whole) return std::partial_ordering::less;
  if (a > whole) return std::partial_ordering::greater;
  // The whole parts are equal here, so a fraction left in d makes it the larger one: 2 against 2.5
  // has floor 2 and gives less. For -2 against -2.5 the floor is -3, and greater was already
  // returned above.
  return d > floor ? std::partial_ordering::less : std::partial_ordering::equivalent;
}

}  // namespace

std::partial_ordering compare_numbers(const TemplateValue& a, const TemplateValue& b) {
  const bool a_float = a.kind() == TemplateValue::Kind::float64;
  const bool b_float = b.kind() == TemplateValue::Kind::float64;
  if (a_float && b_float) return *a.as_double() <=> *b.as_double();
  if (!a_float && !b_float) return wide_of(a) <=> wide_of(b);
  if (b_float) return compare_wide_double(wide_of(a), *b.as_double());
  // The helper takes the integer first, so the operands are swapped and 0 <=> turns the result
  // round again: less becomes greater, and unordered stays unordered.
  return 0 <=> compare_wide_double(wide_of(b), *a.as_double());
}

}  // namespace template_impl

// The pointer leads into the shared map, so it is valid as long as some value still holds that
// map.
const TemplateValue* TemplateValue::find(std::string_view key) const {
  const Map* map = as_map();
  if (!map) return nullptr;
  auto it = map->find(key);
  return it == map->end() ? nullptr : &it->second;
}

std::string_view template_kind_name(TemplateValue::Kind kind) {
  switch (kind) {
    case TemplateValue::Kind::undefined:
      return "undefined";
    case TemplateValue::Kind::none:
      return "none";
    case TemplateValue::Kind::boolean:
      return "boolean";
    case TemplateValue::Kind::i64:
    case TemplateValue::Kind::u64:
      return "integer";
    case TemplateValue::Kind::float64:
      return "float";
    case TemplateValue::Kind::text:
      return "text";
    case TemplateValue::Kind::list:
      return "list";
    case TemplateValue::Kind::map:
      return "map";
  }
  return "value";
}

bool template_truthy(const TemplateValue& value) {
  switch (value.kind()) {
    case TemplateValue::Kind::undefined:
    case TemplateValue::Kind::none:
      return false;
    case TemplateValue::Kind::boolean:
      return *value.as_bool();
    case TemplateValue::Kind::i64:
      return *value.as_i64() != 0;
    case TemplateValue::Kind::u64:
      return *value.as_u64() != 0;
    // NaN differs from 0.0 and so counts as true; -0.0 counts as false.
    case TemplateValue::Kind::float64:
      return *value.as_double() != 0.0;
    case TemplateValue::Kind::text:
      return !value.as_text()->empty();
    case TemplateValue::Kind::list:
      return !value.as_list()->empty();
    case TemplateValue::Kind::map:
      return !value.as_map()->empty();
  }
  return false;
}

bool template_equal(const TemplateValue& a, const TemplateValue& b) {
  // Numbers come before the kind check because 1 may be stored as i64, u64 or float64. A NaN is
  // unequal even to itself, and so is a list holding one. Booleans are not numbers, so true does
  // not equal 1.
  if (a.is_number() && b.is_number())
    return template_impl::compare_numbers(a, b) == std::partial_ordering::equivalent;
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case TemplateValue::Kind::undefined:
    case TemplateValue::Kind::none:
      return true;
    case TemplateValue::Kind::boolean:
      return *a.as_bool() == *b.as_bool();
    case TemplateValue::Kind::text:
      return *a.as_text() == *b.as_text();
    case TemplateValue::Kind::list: {
      const auto& x = *a.as_list();
      const auto& y = *b.as_list();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!template_equal(x[i], y[i])) return false;
      return true;
    }
    case TemplateValue::Kind::map: {
      const auto& x = *a.as_map();
      const auto& y = *b.as_map();
      if (x.size() != y.size()) return false;
      // Both maps iterate in the same key order, so walking them in step pairs up equal keys. The
      // size check above keeps j from running past its end.
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
        if (i->first != j->first || !template_equal(i->second, j->second)) return false;
      return true;
    }
    default:
      return false;
  }
}

namespace {

// Appends `piece` when `out` then holds no more than `limit` bytes.
bool append_within(std::string& out, std::string_view piece, std::size_t limit) {
  // The first test protects the subtraction, which is unsigned and would wrap to a huge number if
  // out were already over the limit. With limit 10 and 8 bytes in out, a piece of 2 fits and one
  // of 3 does not.
  if (out.size() > limit || piece.size() > limit - out.size()) return false;
  out += piece;
  return true;
}

// A JSON string, measured before it is written.
bool append_json_string_within(std::string& out, std::string_view text, std::size_t limit) {
  const std::size_t size = json_string_size(text);
  if (out.size() > limit || size > limit - out.size()) return false;
  append_json_string(out, text);
  return true;
}

// On failure this leaves the part already written in out; append_template_json removes it. The
// limit applies to the whole of out, including what it held before the call, so it is passed
// unchanged to nested values.
TemplatePrint write_json(std::string& out, const TemplateValue& value, std::size_t limit) {
  constexpr TemplatePrint kOk = TemplatePrint::ok;
  constexpr TemplatePrint kTooLarge = TemplatePrint::too_large;
  const auto put = [&](std::string_view piece) {
    return append_within(out, piece, limit) ? kOk : kTooLarge;
  };
  switch (value.kind()) {
    case TemplateValue::Kind::undefined:
      return TemplatePrint::undefined;
    case TemplateValue::Kind::none:
      return put("null");
    case TemplateValue::Kind::boolean:
      return put(*value.as_bool() ? "true" : "false");
    case TemplateValue::Kind::i64:
      return put(std::to_string(*value.as_i64()));
    case TemplateValue::Kind::u64:
      return put(std::to_string(*value.as_u64()));
    case TemplateValue::Kind::float64:
      return put(double_json_text(*value.as_double()));
    case TemplateValue::Kind::text:
      return append_json_string_within(out, *value.as_text(), limit) ? kOk : kTooLarge;
    case TemplateValue::Kind::list: {
      if (put("[") != kOk) return kTooLarge;
      bool first = true;
      for (const auto& item : *value.as_list()) {
        if (!first && put(",") != kOk) return kTooLarge;
        first = false;
        // The nested result is passed up as it is, so that an undefined item is not reported as
        // too_large.
        if (const TemplatePrint written = write_json(out, item, limit); written != kOk)
          return written;
      }
      return put("]");
    }
    case TemplateValue::Kind::map: {
      if (put("{") != kOk) return kTooLarge;
      bool first = true;
      for (const auto& [key, item] : *value.as_map()) {
        if (!first && put(",") != kOk) return kTooLarge;
        first = false;
        if (!append_json_string_within(out, key, limit) || put(":") != kOk) return kTooLarge;
        if (const TemplatePrint written = write_json(out, item, limit); written != kOk)
          return written;
      }
      return put("}");
    }
  }
  return TemplatePrint::undefined;
}

}  // namespace

TemplatePrint append_template_json(std::string& out, const TemplateValue& value,
                                   std::size_t limit) {
  // Remembers the length so that a failed write can be cut back to exactly the caller's text.
  const std::size_t before = out.size();
  const TemplatePrint written = write_json(out, value, limit);
  if (written != TemplatePrint::ok) out.resize(before);
  return written;
}

// The kind of the outermost value picks the form. A text prints raw and none prints as "none", but
// inside a list they go through the JSON writer and come out quoted and as null.
TemplatePrint append_template_printed(std::string& out, const TemplateValue& value,
                                      std::size_t limit) {
  const auto put = [&](std::string_view piece) {
    return append_within(out, piece, limit) ? TemplatePrint::ok : TemplatePrint::too_large;
  };
  switch (value.kind()) {
    case TemplateValue::Kind::undefined:
      // A lone undefined value prints nothing and succeeds, while one inside a list or map makes
      // the JSON branch below return undefined.
      return TemplatePrint::ok;
    case TemplateValue::Kind::none:
      return put("none");
    case TemplateValue::Kind::boolean:
      return put(*value.as_bool() ? "true" : "false");
    case TemplateValue::Kind::text:
      return put(*value.as_text());
    case TemplateValue::Kind::i64:
    case TemplateValue::Kind::u64:
    case TemplateValue::Kind::float64:
    case TemplateValue::Kind::list:
    case TemplateValue::Kind::map:
      // Numbers print as in JSON.
      return append_template_json(out, value, limit);
  }
  return TemplatePrint::ok;
}

}  // namespace kavo::util
