/*
 * Builds the error values and their display text. Each factory pairs a kind with the matching
 * detail, and the readers rely on that pairing: a transport error object for Transport, a string
 * for the rest.
 */
#include "mcp/mcp_error.hpp"

namespace kavo::mcp {

McpError McpError::transport(plugin::TransportError error) {
  return McpError(Kind::Transport, std::move(error));
}

McpError McpError::spawn(std::error_code error) {
  return McpError(Kind::Spawn, plugin::io_error_text(error));
}

McpError McpError::missing_stdio() {
  return McpError(Kind::MissingStdio, std::string());
}

McpError McpError::server_config_invalid(std::string text) {
  return McpError(Kind::ServerConfigInvalid, std::move(text));
}

McpError McpError::malformed_response(std::string text) {
  return McpError(Kind::MalformedResponse, std::move(text));
}

const std::string& McpError::text() const {
  // Being static, this empty string lets a Transport error return a reference that stays valid.
  static const std::string none;
  const auto* text = std::get_if<std::string>(&detail_);
  return text ? *text : none;
}

std::string McpError::message() const {
  switch (kind_) {
    case Kind::Transport:
      // The pointer is not null here, because only transport() sets this kind.
      return "transport: " + transport_error()->message();
    case Kind::Spawn:
      return "spawn failed: " + text();
    case Kind::MissingStdio:
      return "server missing stdio handles";
    case Kind::ServerConfigInvalid:
      return "server config invalid: " + text();
    case Kind::MalformedResponse:
      return "malformed server response: " + text();
  }
  return {};
}

}  // namespace kavo::mcp
