/*
 * Finds an embedded template by comparing the given path with each entry's exact path.
 */
#include "cli/scaffold/templates.hpp"

namespace kavo::cli {

std::string_view scaffold_template(std::string_view path) {
  for (const EmbeddedTemplate& entry : embedded_templates()) {
    if (entry.path == path) return entry.text;
  }
  return {};
}

}  // namespace kavo::cli
