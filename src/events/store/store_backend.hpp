// Where the event log lives: the resolved form of the project's `store` setting.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "config/config_error.hpp"

namespace kavo::events::store {

class StoreBackend {
 public:
  struct Sqlite {
    std::filesystem::path path;
    friend bool operator==(const Sqlite&, const Sqlite&) = default;
  };
  // Recognised so that the setting is not refused as unknown, but never opened.
  struct Postgres {
    std::string url;
    friend bool operator==(const Postgres&, const Postgres&) = default;
  };
  using Variant = std::variant<Sqlite, Postgres>;

  StoreBackend(Sqlite sqlite) : value_(std::move(sqlite)) {}
  StoreBackend(Postgres postgres) : value_(std::move(postgres)) {}

  const Variant& value() const { return value_; }
  const Sqlite* sqlite() const { return std::get_if<Sqlite>(&value_); }
  const Postgres* postgres() const { return std::get_if<Postgres>(&value_); }

  // `Sqlite { path: "..." }` or `Postgres { url: "..." }`, the URL without its
  // user information so that no password reaches a message.
  std::string debug_string() const;

  friend bool operator==(const StoreBackend&, const StoreBackend&) = default;

 private:
  Variant value_;
};

// The URL with everything between "//" (or the start, when there is none) and
// the last "@" removed, "@" included; text without "@" is returned unchanged.
std::string mask_user_info(std::string_view url);

// Resolves the `store` setting of project.yml under the project root: absent,
// blank or "sqlite" is <root>/.kavo/events.db; "sqlite:PATH" is PATH (relative
// to the root unless absolute); a postgres:// or postgresql:// URL is recognised;
// anything else is ConfigError::UnsupportedStore. Touches no file.
[[nodiscard]] std::expected<StoreBackend, config::ConfigError> resolve_store_backend(
    const std::optional<std::string>& setting, const std::filesystem::path& root);

}  // namespace kavo::events::store
