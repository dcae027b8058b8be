/*
 * Turns an `LlmError` into one display string: a fixed prefix per kind, then the stored text, with
 * the status included only for `Api`.
 */
#include "llm/llm_error.hpp"

namespace kavo::llm {

std::string LlmError::message() const {
  switch (kind_) {
    case Kind::Http:
      return "HTTP request failed: " + text_;
    case Kind::Api:
      return "API error (status " + std::to_string(status_) + "): " + text_;
    case Kind::Config:
      return "invalid LLM config: " + text_;
    case Kind::Serialization:
      return "serialization error: " + text_;
  }
  // Reached only when `kind_` holds none of the four enumerators; it also gives every path a
  // return value.
  return text_;
}

}  // namespace kavo::llm
