/*
 * Tests the two stages of the webhook configuration. Reading turns a YAML entry into a typed
 * config and reports missing fields and wrong types. Checking then takes a config that was read
 * and refuses values that are well typed but not allowed. Both tables compare exact messages, and
 * the second requires reading to succeed first, so an error can't come from the wrong stage.
 */
#include <gtest/gtest.h>

#include "connectors/http_inbound_config.hpp"
#include "entry_yaml.hpp"

namespace kavo::connectors {
namespace {

using testing::entry_yaml;

// The smallest accepted `extract` block. Its closing line feed lets a test append further
// top-level keys directly.
constexpr const char* kExtract = "extract: {stream_id: $.chat, content: $.text}\n";

TEST(HttpInboundConfig, Defaults) {
  auto config = read_http_inbound_config(entry_yaml(std::string("port: 8080\n") + kExtract));
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->host, "127.0.0.1");
  EXPECT_EQ(config->port, 8080);
  EXPECT_EQ(config->path, "/");
  EXPECT_TRUE(std::holds_alternative<AuthNone>(config->auth));
  EXPECT_EQ(config->pipeline_input, "message");
  EXPECT_EQ(config->extract.stream_id, "$.chat");
  // The correlation id path is optional and stays unset when the entry leaves it out.
  EXPECT_FALSE(config->extract.correlation_id);
  // The defaults pass together: no sender check is allowed because the default host is a loopback
  // address.
  EXPECT_TRUE(check_http_inbound_config(*config));
}

TEST(HttpInboundConfig, ReadingErrors) {
  // Values are not converted between types: a quoted '8080' is no port and 12345 is no token.
  // Numbers must fit 16 unsigned bits, so 70000 (above 65535) and -1 are refused. An error inside
  // a block starts with its path, such as `auth.type`, while a missing top-level field has no
  // prefix. `auth` must be a mapping with a `type`, so plain `none` fails.
  const std::pair<std::string, const char*> cases[] = {
      {"port: '8080'\n" + std::string(kExtract), "port: invalid type: string, expected u16"},
      {"port: 70000\n" + std::string(kExtract), "port: invalid value: integer, expected u16"},
      {"port: -1\n" + std::string(kExtract), "port: invalid value: integer, expected u16"},
      {kExtract, "missing field `port`"},
      {"port: 1", "missing field `extract`"},
      {"port: 1\nextract: {stream_id: $.a}", "extract: missing field `content`"},
      {"port: 1\nauth: {token: x}\n" + std::string(kExtract), "auth: missing field `type`"},
      {"port: 1\nauth: {type: basic}\n" + std::string(kExtract),
       "auth.type: unknown variant `basic`, expected one of `none`, `bearer`, `hmac`"},
      {"port: 1\nauth: {type: bearer}\n" + std::string(kExtract), "auth: missing field `token`"},
      {"port: 1\nauth: {type: hmac, secret: s}\n" + std::string(kExtract),
       "auth: missing field `header`"},
      {"port: 1\nauth: none\n" + std::string(kExtract),
       "auth: invalid type: string, expected internally tagged enum AuthConfig"},
      {"port: 1\nauth: {type: bearer, token: 12345}\n" + std::string(kExtract),
       "auth.token: invalid type: integer, expected a string"},
  };
  for (const auto& [yaml, message] : cases) {
    auto config = read_http_inbound_config(entry_yaml(yaml));
    // Fatal, because `config.error()` may only be read when there is no config.
    ASSERT_FALSE(config) << yaml;
    EXPECT_EQ(config.error(), message) << yaml;
  }
}

TEST(HttpInboundConfig, SafetyChecks) {
  const std::pair<std::string, const char*> cases[] = {
      {"path: ''", "http_inbound: path must begin with '/'"},
      {"path: hook", "http_inbound: path must begin with '/'"},
      {"auth: {type: bearer, token: ''}", "http_inbound: auth token must not be empty"},
      {"auth: {type: hmac, header: X-Sig, secret: ''}",
       "http_inbound: auth secret must not be empty"},
      {"host: 0.0.0.0", "http_inbound: auth 'none' is only allowed on a loopback host"},
      {"host: 192.168.1.4\nauth: {type: none}",
       "http_inbound: auth 'none' is only allowed on a loopback host"},
      {"host: '[::ffff:127.0.0.1]'",
       "http_inbound: auth 'none' is only allowed on a loopback host"},
      {"host: '[::]'", "http_inbound: auth 'none' is only allowed on a loopback host"},
      {"host: 127.0.0.2", ""},
      {"host: '[::1]'", ""},
      {"host: localhost", ""},
      {"host: 0.0.0.0\nauth: {type: bearer, token: t}", ""},
      {"path: /hooks/in", ""},
  };
  for (const auto& [extra, message] : cases) {
    // `extra` follows the line feed that ends `kExtract`, so its keys land at the top level of the
    // entry.
    auto config = read_http_inbound_config(entry_yaml("port: 1\n" + std::string(kExtract) + extra));
    ASSERT_TRUE(config) << extra << ": " << config.error();
    auto checked = check_http_inbound_config(*config);
    // One comparison serves both outcomes: a passed check is turned into the text that the
    // accepted rows expect.
    EXPECT_EQ(checked ? "" : checked.error(), message) << extra;
  }
}

}  // namespace
}  // namespace kavo::connectors
