/*
 * Builds transport errors and turns them into display text. The cause of an Io error is reduced to
 * text on creation, so the error_code itself cannot be recovered later.
 */
#include "plugin/transport_error.hpp"

namespace kavo::plugin {

TransportError TransportError::io(std::error_code error) {
  TransportError out(Kind::Io);
  out.text_ = io_error_text(error);
  return out;
}

TransportError TransportError::serialize(std::string text) {
  TransportError out(Kind::Serialize);
  out.text_ = std::move(text);
  return out;
}

TransportError TransportError::rpc(std::int64_t code, std::string message,
                                   std::optional<nlohmann::json> data) {
  TransportError out(Kind::Rpc);
  out.code_ = code;
  out.text_ = std::move(message);
  out.data_ = std::move(data);
  return out;
}

std::string TransportError::message() const {
  switch (kind_) {
    case Kind::Io:
      return "io error: " + text_;
    case Kind::Serialize:
      return "serialize error: " + text_;
    case Kind::Closed:
      return "transport closed";
    case Kind::Timeout:
      return "request timed out";
    case Kind::Rpc:
      // Code -32601 with the text "Method not found" gives "rpc error -32601: Method not found".
      return "rpc error " + std::to_string(code_) + ": " + text_;
  }
  return {};
}

std::string io_error_text(std::error_code error) {
  // The number is added only for these two categories, since other categories number their errors
  // in their own way. The generic one is needed too: write_locked reports a closed writer through
  // std::errc::broken_pipe, which belongs to it.
  if (error.category() == std::system_category() || error.category() == std::generic_category())
    return error.message() + " (os error " + std::to_string(error.value()) + ")";
  return error.message();
}

}  // namespace kavo::plugin
