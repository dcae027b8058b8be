// The filters and tests a template may name. Each has a fixed list of
// parameters after its subject; the compiler checks names and arguments, so a
// template that compiled never meets an unknown filter. A function that cannot
// take its input throws FunctionFailure with a message in the engine's words;
// the renderer adds the position.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "util/template/template_value.hpp"

namespace kavo::util::template_impl {

struct FunctionFailure {
  std::string message;
};

// Arguments in parameter order; an argument not given is undefined.
using Arguments = std::span<const TemplateValue>;

using FilterFn = TemplateValue (*)(const TemplateValue& subject, Arguments args);
using TestFn = bool (*)(const TemplateValue& subject, Arguments args);

struct FilterSpec {
  std::string_view name;
  std::span<const std::string_view> params;
  std::size_t required;
  FilterFn fn;
  // Only `default` looks at an undefined subject; every other filter refuses it.
  bool takes_undefined = false;
};

struct TestSpec {
  std::string_view name;
  std::span<const std::string_view> params;
  std::size_t required;
  TestFn fn;
};

const FilterSpec* find_filter(std::string_view name);
const TestSpec* find_test(std::string_view name);

// Applies a filter or test chosen at render time (by `map`, `select`, ...): the
// arguments are positional; a wrong name or count is a FunctionFailure.
TemplateValue apply_filter_by_name(std::string_view name, const TemplateValue& subject,
                                   std::span<const TemplateValue> args);
bool apply_test_by_name(std::string_view name, const TemplateValue& subject,
                        std::span<const TemplateValue> args);

[[noreturn]] void fail(std::string message);

}  // namespace kavo::util::template_impl
