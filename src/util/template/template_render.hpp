// Renders a compiled template with a context map (its keys are the template's
// variables).
#pragma once

#include <expected>
#include <string>

#include "util/template/template_ast.hpp"

namespace kavo::util::template_impl {

// Appends the rendered text to `out`; on failure `out` holds a partial text.
[[nodiscard]] std::expected<void, TemplateError> render_template(const CompiledTemplate& compiled,
                                                                 const TemplateValue& context,
                                                                 std::string& out);

}  // namespace kavo::util::template_impl
