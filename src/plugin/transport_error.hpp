// The error of every JSON-RPC transport operation, with its display text.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>

namespace kavo::plugin {

class TransportError {
 public:
  enum class Kind { Io, Serialize, Closed, Timeout, Rpc };

  [[nodiscard]] static TransportError io(std::error_code error);
  [[nodiscard]] static TransportError serialize(std::string text);
  [[nodiscard]] static TransportError closed() { return TransportError(Kind::Closed); }
  [[nodiscard]] static TransportError timeout() { return TransportError(Kind::Timeout); }
  [[nodiscard]] static TransportError rpc(std::int64_t code, std::string message,
                                          std::optional<nlohmann::json> data);

  Kind kind() const { return kind_; }
  // Rpc: the reply's error object (data is carried, never shown).
  std::int64_t code() const { return code_; }
  const std::string& rpc_message() const { return text_; }
  const std::optional<nlohmann::json>& data() const { return data_; }

  // "io error: {}", "serialize error: {}", "transport closed", "request timed out",
  // "rpc error {code}: {message}".
  [[nodiscard]] std::string message() const;

 private:
  explicit TransportError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string text_;  // Io, Serialize: the cause's text; Rpc: the message
  std::int64_t code_ = 0;
  std::optional<nlohmann::json> data_;
};

// The text of an operating-system error as the transport and the process layer's
// callers show it: "Broken pipe (os error 32)".
[[nodiscard]] std::string io_error_text(std::error_code error);

}  // namespace kavo::plugin
