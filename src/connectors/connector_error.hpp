// Why a connector or output could not be started.
#pragma once

#include <string>

namespace kavo::connectors {

class ConnectorError {
 public:
  enum class Kind { InvalidConfiguration, BindFailed, Internal };

  static ConnectorError invalid_configuration(std::string text) {
    return ConnectorError(Kind::InvalidConfiguration, std::move(text), {});
  }
  // `address` is where the listener was to be bound, `io` the I/O error's text.
  static ConnectorError bind_failed(std::string address, std::string io) {
    return ConnectorError(Kind::BindFailed, std::move(address), std::move(io));
  }
  static ConnectorError internal(std::string text) {
    return ConnectorError(Kind::Internal, std::move(text), {});
  }

  Kind kind() const { return kind_; }
  [[nodiscard]] std::string message() const {
    switch (kind_) {
      case Kind::InvalidConfiguration:
        return "invalid configuration: " + first_;
      case Kind::BindFailed:
        return "failed to bind listener on " + first_ + ": " + second_;
      case Kind::Internal:
        return "internal error: " + first_;
    }
    return {};
  }

 private:
  ConnectorError(Kind kind, std::string first, std::string second)
      : kind_(kind), first_(std::move(first)), second_(std::move(second)) {}
  Kind kind_;
  std::string first_;
  std::string second_;
};

}  // namespace kavo::connectors
