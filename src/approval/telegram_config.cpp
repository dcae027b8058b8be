/*
 * Turns one YAML entry into a checked TelegramChannelConfig or an error text. The loop takes the
 * pairs in their order, skips keys it does not know and passes each value to a typed reader, so
 * the first bad value ends the read. Missing keys are looked for only after the loop, and the form
 * of callback_path and api_base_url comes last, defaults included.
 */
#include "approval/telegram_config.hpp"

#include <array>
#include <set>
#include <string_view>

#include "util/yaml/value_describe.hpp"

namespace kavo::approval {
namespace {

using util::YamlValue;

constexpr std::string_view kRecord = "struct TelegramChannelConfig";

std::expected<std::string, std::string> read_text(const YamlValue& value) {
  if (const std::string* text = value.untagged().as_string()) return *text;
  return std::unexpected(util::yaml_invalid_type(value, "a string"));
}

// Null gives an empty optional, the same as leaving the key out; a number or a list is still an
// error.
std::expected<std::optional<std::string>, std::string> read_optional_text(const YamlValue& value) {
  if (value.untagged().is_null()) return std::optional<std::string>();
  auto text = read_text(value);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

std::expected<std::int64_t, std::string> read_i64(const YamlValue& value) {
  const YamlValue& v = value.untagged();
  if (const std::int64_t* number = v.as_int()) return *number;
  // An integer held as unsigned, say 9223372036854775808 (one above the i64 maximum), is reported
  // with its value and not as a wrong type.
  if (const std::uint64_t* big = v.as_uint()) {
    return std::unexpected("invalid value: integer `" + std::to_string(*big) + "`, expected i64");
  }
  return std::unexpected(util::yaml_invalid_type(value, "i64"));
}

bool is_http_url_without_query(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    return false;
  }
  if (rest.empty() || rest.front() == '/') return false;  // no host
  return url.find_first_of("?# \t\r\n") == std::string_view::npos;
}

}  // namespace

std::expected<TelegramChannelConfig, std::string> read_telegram_channel_config(
    const YamlValue& entry) {
  const util::YamlMapping* mapping = entry.untagged().as_mapping();
  if (mapping == nullptr) return std::unexpected(util::yaml_invalid_type(entry, kRecord));
  TelegramChannelConfig config;
  std::set<std::string> seen;
  // Flags record presence because the values cannot: an untouched chat_id is 0 and an untouched
  // bot_token is empty, and either could also have been given.
  bool has_token = false;
  bool has_chat = false;
  bool has_bind = false;
  for (const auto& [key_value, value] : *mapping) {
    const std::string* key = key_value.untagged().as_string();
    if (key == nullptr) continue;  // not a field of ours
    static constexpr std::array<std::string_view, 7> kFields = {
        "name", "bot_token", "chat_id", "bind", "callback_path", "secret_token", "api_base_url"};
    bool known = false;
    for (auto field : kFields) known = known || field == *key;
    // Skipped before the duplicate check, so an unknown key may appear twice without an error.
    if (!known) continue;
    if (!seen.insert(*key).second) return std::unexpected("duplicate field `" + *key + "`");
    std::string error;
    // A return inside the lambda would not leave the function, so a failure is parked in `error`
    // and tested once after the branches.
    auto take_text = [&](std::string& out) {
      auto text = read_text(value);
      if (text) {
        out = std::move(*text);
      } else {
        error = std::move(text.error());
      }
    };
    if (*key == "name" || *key == "secret_token") {
      auto text = read_optional_text(value);
      if (!text) return std::unexpected(std::move(text.error()));
      (*key == "name" ? config.name : config.secret_token) = std::move(*text);
    } else if (*key == "bot_token") {
      take_text(config.bot_token);
      has_token = true;
    } else if (*key == "chat_id") {
      auto number = read_i64(value);
      if (!number) return std::unexpected(std::move(number.error()));
      config.chat_id = *number;
      has_chat = true;
    } else if (*key == "bind") {
      take_text(config.bind);
      has_bind = true;
    } else if (*key == "callback_path") {
      take_text(config.callback_path);
    } else {
      take_text(config.api_base_url);
    }
    if (!error.empty()) return std::unexpected(std::move(error));
  }
  if (!has_token) return std::unexpected("missing field `bot_token`");
  if (!has_chat) return std::unexpected("missing field `chat_id`");
  if (!has_bind) return std::unexpected("missing field `bind`");
  if (!config.callback_path.starts_with('/')) {
    return std::unexpected("callback_path must begin with '/'");
  }
  if (!is_http_url_without_query(config.api_base_url)) {
    return std::unexpected("api_base_url must be an http:// or https:// URL without query");
  }
  // Done so that users of the config need only test whether the optional is set.
  if (config.secret_token && config.secret_token->empty()) config.secret_token.reset();
  return config;
}

}  // namespace kavo::approval
