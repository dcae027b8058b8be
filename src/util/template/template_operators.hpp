// The operators of template expressions on values: arithmetic, ordering and
// membership. Each throws FunctionFailure with the engine's message when its
// operands do not fit.
#pragma once

#include <string_view>

#include "util/template/template_functions.hpp"
#include "util/template/template_value.hpp"

namespace kavo::util::template_impl {

// op is one of + - * / // %.
TemplateValue arithmetic(std::string_view op, const TemplateValue& a, const TemplateValue& b);
TemplateValue negate(const TemplateValue& a);

// op is one of == != < <= > >= in notin.
bool compare(std::string_view op, const TemplateValue& a, const TemplateValue& b);

// Ordering for sort, min and max: numbers by value, texts bytewise.
std::strong_ordering order(const TemplateValue& a, const TemplateValue& b);

}  // namespace kavo::util::template_impl
