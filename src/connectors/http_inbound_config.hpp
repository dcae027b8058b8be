// The record of one `http_inbound` entry and the checks its factory makes
// before anything listens.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "util/yaml/value.hpp"

namespace kavo::connectors {

struct AuthNone {};
struct AuthBearer {
  std::string token;
};
struct AuthHmac {
  std::string header;
  std::string secret;
  std::optional<std::string> prefix;
};
using AuthConfig = std::variant<AuthNone, AuthBearer, AuthHmac>;

struct ExtractConfig {
  std::string stream_id;
  std::string content;
  std::optional<std::string> user;
  std::optional<std::string> correlation_id;
};

struct HttpInboundConfig {
  std::optional<std::string> name;
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::string path = "/";
  AuthConfig auth = AuthNone{};
  ExtractConfig extract;
  std::optional<std::string> pipeline;
  std::string pipeline_input = "message";
};

// The record, or the reader's message ("missing field `port`").
[[nodiscard]] std::expected<HttpInboundConfig, std::string> read_http_inbound_config(
    const util::YamlValue& entry, std::vector<std::string>* unknown_keys = nullptr);

// The checks that keep a webhook from listening open or on a path it can
// never serve; yields the text of the InvalidConfig error.
[[nodiscard]] std::expected<void, std::string> check_http_inbound_config(
    const HttpInboundConfig& config);

}  // namespace kavo::connectors
