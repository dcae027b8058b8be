// The error of a model call (and of the provider factory's configuration checks).
#pragma once

#include <cstdint>
#include <string>

namespace kavo::llm {

class LlmError {
 public:
  enum class Kind {
    Http,           // transport failure, time-out, or a request that cannot be built
    Api,            // the endpoint answered with a status outside 200..299
    Config,         // the provider cannot be configured as asked
    Serialization,  // a 2xx reply that cannot be read or decoded
  };

  static LlmError http(std::string text) { return {Kind::Http, 0, std::move(text)}; }
  static LlmError api(std::uint16_t status, std::string body) {
    return {Kind::Api, status, std::move(body)};
  }
  static LlmError config(std::string text) { return {Kind::Config, 0, std::move(text)}; }
  static LlmError serialization(std::string text) {
    return {Kind::Serialization, 0, std::move(text)};
  }

  Kind kind() const { return kind_; }
  // The HTTP status of an `Api` error; 0 for the others.
  std::uint16_t status() const { return status_; }
  // The reply body of an `Api` error; the description of the others.
  const std::string& text() const { return text_; }

  // "HTTP request failed: {}", "API error (status {}): {}", "invalid LLM config: {}",
  // "serialization error: {}".
  std::string message() const;

 private:
  LlmError(Kind kind, std::uint16_t status, std::string text)
      : kind_(kind), status_(status), text_(std::move(text)) {}

  Kind kind_;
  std::uint16_t status_;
  std::string text_;
};

}  // namespace kavo::llm
