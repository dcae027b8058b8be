// Compiles a template's tokens into its statement tree, checking tags, filter and
// test names and their arguments, and the nesting limit.
#pragma once

#include <expected>
#include <string_view>

#include "util/template/template_ast.hpp"

namespace kavo::util::template_impl {

// Tags, parentheses, brackets and operands nested deeper than this fail to compile,
// so that compiling and rendering never run out of stack.
inline constexpr std::size_t kMaxNesting = 64;

[[nodiscard]] std::expected<CompiledTemplate, TemplateError> compile_template(
    std::string_view source);

}  // namespace kavo::util::template_impl
