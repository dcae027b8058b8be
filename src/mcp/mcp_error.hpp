// The error of every MCP client connection operation, with its display text.
#pragma once

#include <string>
#include <system_error>
#include <variant>

#include "plugin/transport_error.hpp"

namespace kavo::mcp {

class McpError {
 public:
  enum class Kind { Transport, Spawn, MissingStdio, ServerConfigInvalid, MalformedResponse };

  [[nodiscard]] static McpError transport(plugin::TransportError error);
  [[nodiscard]] static McpError spawn(std::error_code error);
  [[nodiscard]] static McpError missing_stdio();
  [[nodiscard]] static McpError server_config_invalid(std::string text);
  [[nodiscard]] static McpError malformed_response(std::string text);

  Kind kind() const { return kind_; }
  // Transport only.
  const plugin::TransportError* transport_error() const {
    return std::get_if<plugin::TransportError>(&detail_);
  }
  // Spawn: the I/O error's text; ServerConfigInvalid, MalformedResponse: the text.
  const std::string& text() const;

  // "transport: {}", "spawn failed: {}", "server missing stdio handles",
  // "server config invalid: {}", "malformed server response: {}".
  [[nodiscard]] std::string message() const;

 private:
  McpError(Kind kind, std::variant<std::string, plugin::TransportError> detail)
      : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::variant<std::string, plugin::TransportError> detail_;
};

}  // namespace kavo::mcp
