// The scaffold's file templates, compiled into the program from
// src/cli/scaffold/templates/ (paths relative to that folder).
#pragma once

#include <span>
#include <string_view>

namespace kavo::cli {

struct EmbeddedTemplate {
  std::string_view path;
  std::string_view text;
};

// Every template, sorted by path.
std::span<const EmbeddedTemplate> embedded_templates();

// The template at `path`; empty for a path that is not one.
std::string_view scaffold_template(std::string_view path);

}  // namespace kavo::cli
