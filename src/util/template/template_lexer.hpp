// Splits a template's source into text and the tokens of its tags. Comments
// vanish here, "raw" blocks become text, and the "-" trimming marks strip the
// white space beside them.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "util/template/template_error.hpp"

namespace kavo::util::template_impl {

enum class TokenKind {
  text,
  var_begin,    // {{
  var_end,      // }}
  block_begin,  // {%
  block_end,    // %}
  name,
  string,    // value holds the decoded text
  integer,   // value holds the digits
  floating,  // value holds the literal without underscores
  op,
  end,
};

struct Token {
  TokenKind kind;
  TemplatePosition position;
  std::string value;
};

// The tokens of `source`, which has already lost its final newline; the last
// token is `end`.
[[nodiscard]] std::expected<std::vector<Token>, TemplateError> tokenize(std::string_view source);

}  // namespace kavo::util::template_impl
