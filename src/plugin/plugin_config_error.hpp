// Why a plugin section entry could not be built. The caller puts the section's
// prefix ("connectors: ", "outputs: ", "approvals: ") before the text.
#pragma once

#include <string>

namespace kavo::plugin {

class PluginConfigError {
 public:
  enum class Kind {
    NotMapping,
    MissingType,
    TypeNotString,
    UnknownType,
    DuplicateName,
    InvalidConfig
  };

  static PluginConfigError not_mapping() { return PluginConfigError(Kind::NotMapping); }
  static PluginConfigError missing_type() { return PluginConfigError(Kind::MissingType); }
  static PluginConfigError type_not_string() { return PluginConfigError(Kind::TypeNotString); }
  static PluginConfigError unknown_type(std::string type_word);
  static PluginConfigError duplicate_name(std::string name);
  // `source` is the factory's own text.
  static PluginConfigError invalid_config(std::string name, std::string plugin_type,
                                          std::string source);

  Kind kind() const { return kind_; }
  [[nodiscard]] std::string message() const;

 private:
  explicit PluginConfigError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string name_;  // the type word for UnknownType
  std::string plugin_type_;
  std::string source_;
};

}  // namespace kavo::plugin
