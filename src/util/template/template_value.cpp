#include "util/template/template_value.hpp"

#include <cmath>

#include "util/json/float_text.hpp"
#include "util/json/writer.hpp"
#include "util/template/template_number.hpp"

namespace kavo::util {
namespace template_impl {

Wide wide_of(const TemplateValue& value) {
  if (auto* i = value.as_i64()) return *i;
  if (auto* u = value.as_u64()) return static_cast<Wide>(*u);
  return 0;
}

double double_of(const TemplateValue& value) {
  if (auto* d = value.as_double()) return *d;
  if (auto* i = value.as_i64()) return static_cast<double>(*i);
  if (auto* u = value.as_u64()) return static_cast<double>(*u);
  return 0.0;
}

std::optional<TemplateValue> integer_value(Wide value) {
  if (value >= INT64_MIN && value <= INT64_MAX)
    return TemplateValue(static_cast<std::int64_t>(value));
  if (value >= 0 && value <= static_cast<Wide>(UINT64_MAX))
    return TemplateValue(static_cast<std::uint64_t>(value));
  return std::nullopt;
}

namespace {

std::partial_ordering compare_wide_double(Wide a, double d) {
  if (std::isnan(d)) return std::partial_ordering::unordered;
  if (d >= 0x1p126) return std::partial_ordering::less;
  if (d < -0x1p126) return std::partial_ordering::greater;
  const double floor = std::floor(d);
  const Wide whole = static_cast<Wide>(floor);
  if (a < whole) return std::partial_ordering::less;
  if (a > whole) return std::partial_ordering::greater;
  return d > floor ? std::partial_ordering::less : std::partial_ordering::equivalent;
}

}  // namespace

std::partial_ordering compare_numbers(const TemplateValue& a, const TemplateValue& b) {
  const bool a_float = a.kind() == TemplateValue::Kind::float64;
  const bool b_float = b.kind() == TemplateValue::Kind::float64;
  if (a_float && b_float) return *a.as_double() <=> *b.as_double();
  if (!a_float && !b_float) return wide_of(a) <=> wide_of(b);
  if (b_float) return compare_wide_double(wide_of(a), *b.as_double());
  return 0 <=> compare_wide_double(wide_of(b), *a.as_double());
}

}  // namespace template_impl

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
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
        if (i->first != j->first || !template_equal(i->second, j->second)) return false;
      return true;
    }
    default:
      return false;
  }
}

namespace {

bool write_json(JsonWriter& out, const TemplateValue& value) {
  switch (value.kind()) {
    case TemplateValue::Kind::undefined:
      return false;
    case TemplateValue::Kind::none:
      out.null();
      return true;
    case TemplateValue::Kind::boolean:
      out.boolean(*value.as_bool());
      return true;
    case TemplateValue::Kind::i64:
      out.number(*value.as_i64());
      return true;
    case TemplateValue::Kind::u64:
      out.number(*value.as_u64());
      return true;
    case TemplateValue::Kind::float64:
      out.raw(double_json_text(*value.as_double()));
      return true;
    case TemplateValue::Kind::text:
      out.string(*value.as_text());
      return true;
    case TemplateValue::Kind::list:
      out.begin_array();
      for (const auto& item : *value.as_list())
        if (!write_json(out, item)) return false;
      out.end_array();
      return true;
    case TemplateValue::Kind::map:
      out.begin_object();
      for (const auto& [key, item] : *value.as_map()) {
        out.key(key);
        if (!write_json(out, item)) return false;
      }
      out.end_object();
      return true;
  }
  return false;
}

}  // namespace

bool append_template_json(std::string& out, const TemplateValue& value) {
  switch (value.kind()) {
    case TemplateValue::Kind::text:
      append_json_string(out, *value.as_text());
      return true;
    default: {
      JsonWriter writer(16);
      if (!write_json(writer, value)) return false;
      out += writer.text();
      return true;
    }
  }
}

bool append_template_printed(std::string& out, const TemplateValue& value) {
  switch (value.kind()) {
    case TemplateValue::Kind::undefined:
      return true;
    case TemplateValue::Kind::none:
      out += "none";
      return true;
    case TemplateValue::Kind::boolean:
      out += *value.as_bool() ? "true" : "false";
      return true;
    case TemplateValue::Kind::i64:
      out += std::to_string(*value.as_i64());
      return true;
    case TemplateValue::Kind::u64:
      out += std::to_string(*value.as_u64());
      return true;
    case TemplateValue::Kind::float64:
      out += double_json_text(*value.as_double());
      return true;
    case TemplateValue::Kind::text:
      out += *value.as_text();
      return true;
    case TemplateValue::Kind::list:
    case TemplateValue::Kind::map: {
      std::string json;
      if (!append_template_json(json, value)) return false;
      out += json;
      return true;
    }
  }
  return true;
}

}  // namespace kavo::util
