/*
 * Builds the kinds of configuration error and turns them into text. Each factory wraps one struct
 * of the variant, message() words whichever kind is held, and detail() gives the extra text that
 * some kinds carry. For YAML errors the reader's line and column are also converted to a byte
 * offset, kept together with a copy of the text it refers to.
 */
#include "config/config_error.hpp"

#include <algorithm>

namespace kavo::config {

namespace {

// Joins several lambdas into one callable, from which std::visit picks the overload for the kind
// held. A kind added to the variant without a lambda here does not compile.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

// Steps a, b and c give "a -> b -> c"; an empty list gives an empty string.
std::string join_steps(const std::vector<std::string>& steps) {
  std::string out;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (i > 0) out += " -> ";
    out += steps[i];
  }
  return out;
}

}  // namespace

TextSpan yaml_error_span(std::string_view text, std::optional<util::YamlMark> mark) {
  if (!mark) return TextSpan{0, text.empty() ? 0u : 1u};
  // Lines are measured without their terminator ("\n" or "\r\n") and each
  // earlier line adds one for its break, so in a CRLF text the offset of line n
  // falls n bytes short; the column is added as the reader counted it.
  std::size_t sum = 0;
  std::size_t line_start = 0;
  std::size_t line = 0;
  while (line_start < text.size()) {
    std::size_t newline = text.find('\n', line_start);
    std::size_t line_end = newline == std::string_view::npos ? text.size() : newline;
    std::size_t length = line_end - line_start;
    // The length check keeps the look back at the previous byte inside this line; for an empty
    // first line it would otherwise reach before the text.
    if (newline != std::string_view::npos && length > 0 && text[line_end - 1] == '\r') --length;
    if (line == mark->line) {
      sum += mark->column;
      break;
    }
    sum += length + 1;
    // A mark beyond the last line ends here with one break too many counted: for "ab" the sum is
    // 3, which the clamp below brings back to 2.
    if (newline == std::string_view::npos) break;
    line_start = newline + 1;
    ++line;
  }
  // An empty text has no byte to cover, wherever the reader says it is.
  return TextSpan{std::min(sum, text.size()), text.empty() ? 0u : 1u};
}

ConfigError ConfigError::read_file(std::string_view path, std::error_code source) {
  return ReadFile{std::string(path), source};
}

// `parsed_text` has to be the very text the reader was given, because the mark counts lines and
// columns in it; the file's text before substitution could put the span elsewhere.
ConfigError ConfigError::invalid_yaml(std::string_view path, std::string_view parsed_text,
                                      const util::YamlError& error) {
  InvalidYaml value;
  value.message = error.to_string();
  value.source =
      std::make_shared<const SourceText>(SourceText{std::string(path), std::string(parsed_text)});
  value.span = yaml_error_span(parsed_text, error.mark());
  value.path = std::string(path);
  return value;
}

// The span is stored as given, without a clamp, so the caller must measure it in bytes of this
// same `text`.
ConfigError ConfigError::invalid_yaml_at(std::string_view path, std::string_view text,
                                         std::string message, TextSpan span) {
  InvalidYaml value;
  value.message = std::move(message);
  value.source =
      std::make_shared<const SourceText>(SourceText{std::string(path), std::string(text)});
  value.span = span;
  value.path = std::string(path);
  return value;
}

ConfigError ConfigError::validation(std::string message, std::string hint, std::string file) {
  return Validation{std::move(message), std::move(hint), std::move(file)};
}

ConfigError ConfigError::unresolved_template(std::string var, std::string file) {
  return UnresolvedTemplate{std::move(var), std::move(file)};
}

ConfigError ConfigError::cycle(std::string pipeline, std::vector<std::string> steps) {
  return Cycle{std::move(pipeline), std::move(steps)};
}

ConfigError ConfigError::duplicate(std::string kind, std::string name, std::string first,
                                   std::string second) {
  return Duplicate{std::move(kind), std::move(name), std::move(first), std::move(second)};
}

ConfigError ConfigError::unsupported_store(std::string url) {
  return UnsupportedStore{std::move(url)};
}

std::string ConfigError::message() const {
  return std::visit(
      Overloaded{
          [](const ReadFile& e) { return "failed to read config file: " + e.path; },
          [](const InvalidYaml& e) { return "invalid YAML in " + e.path; },
          [](const Validation& e) { return "validation error in " + e.file + ": " + e.message; },
          [](const UnresolvedTemplate& e) {
            return "unresolved template variable `${" + e.var + "}` in " + e.file;
          },
          [](const Cycle& e) {
            return "cycle detected in pipeline `" + e.pipeline + "` steps: " + join_steps(e.steps);
          },
          [](const Duplicate& e) {
            return "duplicate " + e.kind + " name `" + e.name + "`: defined in both " + e.first +
                   " and " + e.second;
          },
          [](const UnsupportedStore& e) {
            return "unsupported store URL `" + e.url + "` in project.yml";
          },
      },
      value_);
}

std::optional<std::string> ConfigError::detail() const {
  if (const auto* e = get_if<InvalidYaml>()) return e->message;
  if (const auto* e = get_if<ReadFile>()) {
    // An error code of 0 tests false and would read as success, so it yields no detail.
    if (e->source) return e->source.message();
    return std::nullopt;
  }
  if (const auto* e = get_if<Validation>()) {
    // An empty hint falls through to none, so callers never get an empty detail from a validation
    // error.
    if (!e->hint.empty()) return e->hint;
  }
  return std::nullopt;
}

}  // namespace kavo::config
