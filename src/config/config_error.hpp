// The one error of every configuration operation. Entry points show it through
// `message()` alone; the other fields (OS error, YAML reader message, source and
// span, validation hint) are kept for callers that want a fuller diagnostic.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "util/yaml/error.hpp"

namespace kavo::config {

// The exact text handed to the YAML reader (after load-time substitution),
// shared so that copies of an error stay cheap.
struct SourceText {
  std::string name;
  std::string text;
};

// Byte offset and length into SourceText::text.
struct TextSpan {
  std::size_t offset = 0;
  std::size_t length = 0;
  friend bool operator==(const TextSpan&, const TextSpan&) = default;
};

// Where a YAML error points in `text`. `mark` holds 0-based line and column as
// the reader counts them; without one the span covers the first byte, if any.
TextSpan yaml_error_span(std::string_view text, std::optional<util::YamlMark> mark);

class [[nodiscard]] ConfigError {
 public:
  struct ReadFile {
    std::string path;
    std::error_code source;
  };
  struct InvalidYaml {
    std::string path;
    std::string message;
    std::shared_ptr<const SourceText> source;
    TextSpan span;
  };
  struct Validation {
    std::string message;
    std::string hint;
    std::string file;
  };
  struct UnresolvedTemplate {
    std::string var;
    std::string file;
  };
  struct Cycle {
    std::string pipeline;
    std::vector<std::string> steps;
  };
  struct Duplicate {
    std::string kind;
    std::string name;
    std::string first;
    std::string second;
  };
  struct UnsupportedStore {
    std::string url;
  };
  using Variant = std::variant<ReadFile, InvalidYaml, Validation, UnresolvedTemplate, Cycle,
                               Duplicate, UnsupportedStore>;

  template <typename V>
    requires std::is_constructible_v<Variant, V&&>
  ConfigError(V&& value) : value_(std::forward<V>(value)) {}

  static ConfigError read_file(std::string_view path, std::error_code source);
  // Builds InvalidYaml from the reader's error: message = its full text, span
  // from its position (if any) within the parsed text.
  static ConfigError invalid_yaml(std::string_view path, std::string_view parsed_text,
                                  const util::YamlError& error);
  // InvalidYaml for a fault found outside the YAML reader, in `text` at `span`.
  static ConfigError invalid_yaml_at(std::string_view path, std::string_view text,
                                     std::string message, TextSpan span);
  static ConfigError validation(std::string message, std::string hint, std::string file);
  static ConfigError unresolved_template(std::string var, std::string file);
  static ConfigError cycle(std::string pipeline, std::vector<std::string> steps);
  static ConfigError duplicate(std::string kind, std::string name, std::string first,
                               std::string second);
  static ConfigError unsupported_store(std::string url);

  // The one-line text every entry point shows.
  std::string message() const;
  // What the one line leaves out, for a person fixing the file: the YAML
  // reader's own message with its line and column, the system's reason a file
  // could not be read, a validation error's hint. None for the other kinds.
  std::optional<std::string> detail() const;

  const Variant& value() const { return value_; }
  template <typename V>
  bool is() const {
    return std::holds_alternative<V>(value_);
  }
  template <typename V>
  const V* get_if() const {
    return std::get_if<V>(&value_);
  }

 private:
  Variant value_;
};

}  // namespace kavo::config
