/*
 * Turns JSON into an OutputResolutionVia along two routes, one from the reader's text and one from
 * an already parsed value. Both first find the form, and both keep whatever stands beside it as
 * parsed values. They then meet in via_from_members for objects and via_from_items for arrays,
 * which decide what each form requires, so a rule changed there holds for both routes. The routes
 * differ in how the form is spelled: a parsed value may give it as a number, while text goes
 * through the variant name reader.
 */
#include "events/output_via_read.hpp"

#include <span>
#include <vector>

#include "util/json/messages.hpp"
#include "util/json/read_rules.hpp"

namespace kavo::events {

namespace msg = util::json_messages;
using util::JsonReader;
using util::JsonReadError;
using util::JsonResult;
using util::JsonValue;

namespace {

constexpr std::string_view kExpectVia = "internally tagged enum OutputResolutionVia";
constexpr std::string_view kExpectAnyOfArray =
    "struct variant OutputResolutionVia::AnyOf with 1 element";
constexpr std::string_view kFormKey = "form";
constexpr std::string_view kSkippedKey = "skipped";

enum class Form { Step, AnyOf };

// Shared by both routes, so its error carries no place in the text; form_from_text adds that with
// r.fix.
JsonResult<Form> form_named(std::string_view name) {
  if (name == "step") return Form::Step;
  if (name == "any_of") return Form::AnyOf;
  return std::unexpected(
      JsonReadError(msg::unknown_variant(name, msg::one_of({"step", "any_of"}))));
}

JsonResult<Form> form_from_text(JsonReader& r) {
  auto name = util::json_read::read_variant_name(r);
  if (!name) return std::unexpected(std::move(name.error()));
  auto form = form_named(*name);
  if (!form) return std::unexpected(r.fix(std::move(form.error())));
  return form;
}

// A parsed value also names the form by its index.
JsonResult<Form> form_from_value(const JsonValue& v) {
  if (const auto* name = v.as_string()) return form_named(*name);
  const auto* n = v.as_number();
  // A number of another kind, such as a negative one, falls through to the type error at the end.
  if (n && n->kind == util::JsonNumber::Kind::Unsigned) {
    // The numbers follow the order step, any_of. An index of 2 or more is an invalid value, not an
    // invalid type.
    if (n->u == 0) return Form::Step;
    if (n->u == 1) return Form::AnyOf;
    return std::unexpected(
        JsonReadError(msg::invalid_value(n->describe(), "variant index 0 <= i < 2")));
  }
  return std::unexpected(
      JsonReadError(msg::invalid_type(v.describe(), msg::kExpectVariantIdentifier)));
}

JsonResult<std::vector<std::string>> skipped_from(const JsonValue& v) {
  return util::json_read::sequence_from(v, util::json_read::string_from);
}

// The variant from the keys that stood beside "form".
JsonResult<OutputResolutionVia> via_from_members(Form form,
                                                 std::span<const JsonValue::Member> members) {
  // The step form ignores the other members without looking at them, so "form": "step" beside
  // "skipped": 3 still gives a step.
  if (form == Form::Step) return OutputResolutionVia::step();
  // Points into members, so nothing is copied while the search goes on. Being set also marks the
  // key as seen, which is how a second "skipped" is caught before either list is converted.
  const JsonValue* skipped = nullptr;
  for (const auto& [key, value] : members) {
    if (key != kSkippedKey) continue;
    if (skipped) return std::unexpected(JsonReadError(msg::duplicate_field(kSkippedKey)));
    skipped = &value;
  }
  if (!skipped) return std::unexpected(JsonReadError(msg::missing_field(kSkippedKey)));
  auto ids = skipped_from(*skipped);
  if (!ids) return std::unexpected(std::move(ids.error()));
  return OutputResolutionVia::any_of(std::move(*ids));
}

// The variant from the items that followed the form in the array form.
JsonResult<OutputResolutionVia> via_from_items(Form form, std::span<const JsonValue> rest) {
  // Unlike the object form, an array for step may hold nothing more: ["step", 1] leaves one item
  // in rest and fails with length 1.
  if (form == Form::Step) {
    if (!rest.empty())
      return std::unexpected(
          JsonReadError(msg::invalid_length(rest.size(), msg::elements_in_sequence(0))));
    return OutputResolutionVia::step();
  }
  // Lengths here leave out the form itself, so ["any_of"] is reported as length 0.
  if (rest.empty())
    return std::unexpected(JsonReadError(msg::invalid_length(0, kExpectAnyOfArray)));
  // The list is converted before surplus items are counted. In ["any_of", 3, 4] the error is
  // therefore about the 3, while ["any_of", [], 4] fails with length 2.
  auto ids = skipped_from(rest.front());
  if (!ids) return std::unexpected(std::move(ids.error()));
  if (rest.size() > 1)
    return std::unexpected(
        JsonReadError(msg::invalid_length(rest.size(), msg::elements_in_sequence(1))));
  return OutputResolutionVia::any_of(std::move(*ids));
}

// Object form: "form" once, every other member kept as a parsed value.
JsonResult<void> object_body(JsonReader& r, std::optional<Form>& form, JsonValue::Object& others) {
  bool first = true;
  for (;;) {
    auto key = r.next_key(first);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    if (**key == kFormKey) {
      // Refused before the second form's value is read, even if it repeats the same name.
      if (form) return std::unexpected(JsonReadError(msg::duplicate_field(kFormKey)));
      if (auto colon = r.parse_colon(); !colon) return colon;
      auto read = form_from_text(r);
      if (!read) return std::unexpected(std::move(read.error()));
      form = *read;
      continue;
    }
    // The stored member needs its own copy of the name, taken before the reader moves on to the
    // value.
    std::string name(**key);
    if (auto colon = r.parse_colon(); !colon) return colon;
    auto value = util::parse_json_value(r);
    if (!value) return std::unexpected(std::move(value.error()));
    // Repeated names are kept as they come, which lets via_from_members notice a duplicate
    // "skipped". Members are held because "form" may come last.
    others.emplace_back(std::move(name), std::move(*value));
  }
  if (!form) return std::unexpected(JsonReadError(msg::missing_field(kFormKey)));
  return {};
}

// The form must be the first element, since nothing else marks it; an empty array counts as a
// missing "form". Later elements are gathered without a limit and counted in via_from_items.
JsonResult<void> array_body(JsonReader& r, std::optional<Form>& form, JsonValue::Array& rest) {
  bool first = true;
  auto more = r.next_element(first);
  if (!more) return std::unexpected(std::move(more.error()));
  if (!*more) return std::unexpected(JsonReadError(msg::missing_field(kFormKey)));
  auto read = form_from_text(r);
  if (!read) return std::unexpected(std::move(read.error()));
  form = *read;
  for (;;) {
    more = r.next_element(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
    auto value = util::parse_json_value(r);
    if (!value) return std::unexpected(std::move(value.error()));
    rest.push_back(std::move(*value));
  }
}

}  // namespace

JsonResult<OutputResolutionVia> read_output_via(JsonReader& r) {
  const int c = r.skip_whitespace();
  // End of input takes this branch too, as -1 is neither bracket.
  if (c != '{' && c != '[') return std::unexpected(r.any_invalid_type(kExpectVia));
  if (auto depth = r.enter_nested(); !depth) return std::unexpected(std::move(depth.error()));
  r.eat();
  // A body that succeeds has set form, which is why it is dereferenced below without a check. Only
  // one of others and rest is filled, depending on the bracket.
  std::optional<Form> form;
  JsonValue::Object others;
  JsonValue::Array rest;
  auto body = c == '{' ? object_body(r, form, others) : array_body(r, form, rest);
  r.leave_nested();
  if (!body) {
    if (c == '{') {
      r.settle_after_object_error();
    } else {
      r.settle_after_array_error();
    }
    return std::unexpected(r.fix(std::move(body.error())));
  }
  // The closing bracket is checked before the variant is built, so broken syntax is reported ahead
  // of a missing or unfit "skipped".
  auto end = c == '{' ? r.end_object() : r.end_array();
  if (!end) return std::unexpected(std::move(end.error()));
  // Left unplaced: the enclosing payload reports these behind its own value.
  return c == '{' ? via_from_members(*form, others) : via_from_items(*form, rest);
}

// Mirrors read_output_via on a parsed value. Its errors carry no place in the text.
JsonResult<OutputResolutionVia> output_via_from(const JsonValue& v) {
  if (const auto* members = v.as_object()) {
    std::optional<Form> form;
    JsonValue::Object others;
    for (const auto& member : *members) {
      if (member.first != kFormKey) {
        // Copied, because the value being read is const and stays with the caller.
        others.push_back(member);
        continue;
      }
      if (form) return std::unexpected(JsonReadError(msg::duplicate_field(kFormKey)));
      auto read = form_from_value(member.second);
      if (!read) return std::unexpected(std::move(read.error()));
      form = *read;
    }
    if (!form) return std::unexpected(JsonReadError(msg::missing_field(kFormKey)));
    return via_from_members(*form, others);
  }
  if (const auto* items = v.as_array()) {
    if (items->empty()) return std::unexpected(JsonReadError(msg::missing_field(kFormKey)));
    auto form = form_from_value(items->front());
    if (!form) return std::unexpected(std::move(form.error()));
    // The front exists because empty arrays were turned away above, so dropping one item is within
    // bounds. The lengths counted later match those of the text route.
    return via_from_items(*form, std::span<const JsonValue>(*items).subspan(1));
  }
  return std::unexpected(JsonReadError(msg::invalid_type(v.describe(), kExpectVia)));
}

}  // namespace kavo::events
