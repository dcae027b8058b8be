// Renders a compiled template with a context map (its keys are the template's
// variables).
#pragma once

#include <expected>
#include <string>

#include "util/template/template_ast.hpp"
#include "util/template/template_budget.hpp"

namespace kavo::util::template_impl {

// Appends the rendered text to `out`; on failure `out` holds a partial text.
// A render that crosses the budget fails with a message naming the limit.
[[nodiscard]] std::expected<void, TemplateError> render_template(const CompiledTemplate& compiled,
                                                                 const TemplateValue& context,
                                                                 std::string& out,
                                                                 const TemplateBudget& budget);

}  // namespace kavo::util::template_impl
