// The one error of the template engine: a compile error (from TemplateEnv::add)
// or a render error (from TemplateEnv::render). The message names the construct
// and its position ("unknown filter (line 1, column 22)") in the engine's own
// words and never quotes the template's text or a value: messages end up in
// build errors and stored events, and templates may hold secrets.
#pragma once

#include <cstdint>
#include <string>

namespace kavo::util {

struct TemplatePosition {
  std::uint32_t line = 1;
  std::uint32_t column = 1;  // in characters, from 1
};

class TemplateError {
 public:
  TemplateError() = default;
  explicit TemplateError(std::string message) : message_(std::move(message)) {}
  TemplateError(std::string_view what, TemplatePosition at);

  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

}  // namespace kavo::util
