/*
 * Builds an error's full text from its stored parts, skipping an empty path, absent mark or empty
 * context.
 */
#include "util/yaml/error.hpp"

namespace kavo::util {

std::string YamlError::to_string() const {
  std::string text;
  if (!path_.empty()) {
    text += path_;
    text += ": ";
  }
  text += message_;
  if (mark_ && kind_ != Kind::AliasBudget) {
    text += " at line ";
    text += std::to_string(mark_->line + 1);
    text += " column ";
    text += std::to_string(mark_->column + 1);
  }
  if (!context_.empty()) {
    text += ", ";
    text += context_;
  }
  return text;
}

}  // namespace kavo::util
