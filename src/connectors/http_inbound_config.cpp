/*
 * Decodes a webhook entry from YAML into HttpInboundConfig, then judges the values in a separate
 * step. read_http_inbound_config walks the mapping and dispatches on each field's index in a
 * table, passing port, auth and extract to readers of their own; a failed read returns its text
 * instead of a configuration. check_http_inbound_config looks at a finished configuration for
 * rules that go beyond types, so it belongs after a successful read and before the settings are
 * used. Tables and switches go together: reordering one without the other stores values in the
 * wrong member.
 */
#include "connectors/http_inbound_config.hpp"

#include <array>

#include "config/record_words.hpp"
#include "connectors/plugin_record.hpp"
#include "util/http_server/http_server.hpp"

namespace kavo::connectors {
namespace {

using util::YamlField;
using util::YamlNodeId;
using util::YamlRecordReader;
using util::YamlStatus;

// Accepts an unquoted integer from 0 to 65535 and writes out only then. 8080 is stored; 70000 fits
// read_u64 but fails the range test; a quoted "8080" is a string and gets the type error.
YamlStatus read_port(YamlRecordReader& r, YamlNodeId node, std::uint16_t& out) {
  std::uint64_t value = 0;
  const util::YamlNode& n = r.node(node);
  if (n.kind != util::YamlNodeKind::Scalar || r.is_string(node)) return r.invalid_type(node, "u16");
  // Failures of read_u64 are told apart by the start of their text, so rewording that message
  // there would turn range errors into type errors.
  if (auto status = r.read_u64(node, value); !status) {
    // Negative and oversized integers read as out of range for u16 too.
    if (status.error().message().starts_with("invalid value")) {
      return r.error_at(node, "invalid value: integer, expected u16");
    }
    return r.invalid_type(node, "u16");
  }
  if (value > 65535) return r.error_at(node, "invalid value: integer, expected u16");
  out = static_cast<std::uint16_t>(value);
  return {};
}

YamlStatus read_extract(YamlRecordReader& r, YamlNodeId node, ExtractConfig& out) {
  static constexpr std::array<YamlField, 4> kFields = {
      {{"stream_id", true}, {"content", true}, {"user"}, {"correlation_id"}}};
  return r.read_record(node, "struct ExtractConfig", kFields,
                       [&](std::size_t field, YamlNodeId v) -> YamlStatus {
                         // The user key is entry 2 of kFields and so arrives as field 2; default
                         // takes the remaining index, 3.
                         switch (field) {
                           case 0:
                             return r.read_text(v, out.stream_id);
                           case 1:
                             return r.read_text(v, out.content);
                           case 2:
                             return r.read_optional_text(v, out.user);
                           default:
                             return r.read_optional_text(v, out.correlation_id);
                         }
                       });
}

// Goes over the mapping twice: first to find `type`, wherever it stands among the keys, then as
// the variant it names. So `token` may come before `type`.
YamlStatus read_auth(YamlRecordReader& r, YamlNodeId node, AuthConfig& out) {
  static constexpr std::array<std::string_view, 3> kVariants = {"none", "bearer", "hmac"};
  const YamlNodeId id = r.document().resolve(node);
  if (r.node(id).kind != util::YamlNodeKind::Mapping) {
    return r.invalid_type(id, "internally tagged enum AuthConfig");
  }
  std::optional<YamlNodeId> type;
  auto children = r.document().children(id);
  // Keys and values alternate in children: with two pairs, the keys sit at 0 and 2 and their
  // values at 1 and 3.
  for (std::size_t i = 0; i + 1 < children.size(); i += 2) {
    const util::YamlNode& key = r.node(children[i]);
    if (key.kind != util::YamlNodeKind::Scalar || key.text != "type") continue;
    // The none variant never reaches read_record, so a repeated `type` has to be caught here.
    if (type) return r.error_at(children[i], "duplicate field `type`");
    type = children[i + 1];
  }
  if (!type) return r.error_at(id, "missing field `type`");
  std::size_t variant = 0;
  {
    // The scope lasts for this block only, so `type` is the entered key just while its value is
    // read.
    auto scope = r.enter_key("type");
    if (auto status = config::read_word(r, *type, kVariants, "variant identifier", variant);
        !status) {
      return status;
    }
  }
  if (variant == 0) {
    // Nothing but `type` is read; any other key is noted as one no field takes.
    for (std::size_t i = 0; i + 1 < children.size(); i += 2) {
      const util::YamlNode& key = r.node(children[i]);
      // With type none and a token key beside it, token is noted and the result is still AuthNone.
      if (key.kind == util::YamlNodeKind::Scalar && key.text != "type")
        r.note_unknown_key(key.text);
    }
    out = AuthNone{};
    return {};
  }
  if (variant == 1) {
    // The `type` key is listed though already read, so that read_record knows it; the callback
    // then ignores its value.
    static constexpr std::array<YamlField, 2> kFields = {{{"type"}, {"token", true}}};
    AuthBearer bearer;
    auto status = r.read_record(id, "struct variant AuthConfig::Bearer", kFields,
                                [&](std::size_t field, YamlNodeId v) -> YamlStatus {
                                  if (field == 0) return {};
                                  return r.read_text(v, bearer.token);
                                });
    // The result is assigned only after the whole record was read, so a failed read leaves the
    // caller's value as it was.
    if (status) out = std::move(bearer);
    return status;
  }
  // Variants 0 and 1 have returned by now, so this is index 2, hmac.
  static constexpr std::array<YamlField, 4> kFields = {
      {{"type"}, {"header", true}, {"secret", true}, {"prefix"}}};
  AuthHmac hmac;
  auto status = r.read_record(id, "struct variant AuthConfig::Hmac", kFields,
                              [&](std::size_t field, YamlNodeId v) -> YamlStatus {
                                switch (field) {
                                  case 0:
                                    return {};
                                  case 1:
                                    return r.read_text(v, hmac.header);
                                  case 2:
                                    return r.read_text(v, hmac.secret);
                                  default:
                                    return r.read_optional_text(v, hmac.prefix);
                                }
                              });
  if (status) out = std::move(hmac);
  return status;
}

}  // namespace

std::expected<HttpInboundConfig, std::string> read_http_inbound_config(
    const util::YamlValue& entry, std::vector<std::string>* unknown_keys) {
  static constexpr std::array<YamlField, 8> kFields = {{{"name"},
                                                        {"host"},
                                                        {"port", true},
                                                        {"path"},
                                                        {"auth"},
                                                        {"extract", true},
                                                        {"pipeline"},
                                                        {"pipeline_input"}}};
  HttpInboundConfig config;
  auto status = read_plugin_entry(entry, unknown_keys, [&](YamlRecordReader& r, YamlNodeId root) {
    return r.read_record(root, "struct HttpInboundConfig", kFields,
                         [&](std::size_t field, YamlNodeId v) -> YamlStatus {
                           switch (field) {
                             case 0:
                               return r.read_optional_text(v, config.name);
                             case 1:
                               return r.read_text(v, config.host);
                             case 2:
                               return read_port(r, v, config.port);
                             case 3:
                               return r.read_text(v, config.path);
                             case 4:
                               return read_auth(r, v, config.auth);
                             case 5:
                               return read_extract(r, v, config.extract);
                             case 6:
                               return r.read_optional_text(v, config.pipeline);
                             default:
                               return r.read_text(v, config.pipeline_input);
                           }
                         });
  });
  if (!status) return std::unexpected(std::move(status.error()));
  return config;
}

// Stops at the first rule broken, in the order path, token, secret, host.
std::expected<void, std::string> check_http_inbound_config(const HttpInboundConfig& config) {
  if (config.path.empty() || config.path.front() != '/') {
    return std::unexpected(std::string("http_inbound: path must begin with '/'"));
  }
  if (const auto* bearer = std::get_if<AuthBearer>(&config.auth); bearer && bearer->token.empty()) {
    return std::unexpected(std::string("http_inbound: auth token must not be empty"));
  }
  if (const auto* hmac = std::get_if<AuthHmac>(&config.auth); hmac && hmac->secret.empty()) {
    return std::unexpected(std::string("http_inbound: auth secret must not be empty"));
  }
  // A host that is no IP literal is left to the start, which refuses it. An
  // IPv4-mapped 127.x address is refused: it reaches loopback only where the
  // host maps it.
  const auto address = util::parse_socket_address(config.host + ":0");
  if (std::holds_alternative<AuthNone>(config.auth) && address && !address->is_loopback()) {
    return std::unexpected(
        std::string("http_inbound: auth 'none' is only allowed on a loopback host"));
  }
  return {};
}

}  // namespace kavo::connectors
