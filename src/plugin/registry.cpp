/*
 * Holds the parts of the registry that do not depend on the plugin kind. Both walks in
 * PluginRegistry call read_entry_head on an entry before looking up its factory, so a malformed
 * head is found before any factory sees it. Failures travel back as PluginConfigError values,
 * whose text is put together only when message() is called. A repeated registration instead ends
 * the process.
 */
#include "plugin/registry.hpp"

namespace kavo::plugin {

PluginConfigError PluginConfigError::unknown_type(std::string type_word) {
  PluginConfigError e(Kind::UnknownType);
  e.name_ = std::move(type_word);
  return e;
}

PluginConfigError PluginConfigError::duplicate_name(std::string name) {
  PluginConfigError e(Kind::DuplicateName);
  e.name_ = std::move(name);
  return e;
}

PluginConfigError PluginConfigError::invalid_config(std::string name, std::string plugin_type,
                                                    std::string source) {
  PluginConfigError e(Kind::InvalidConfig);
  e.name_ = std::move(name);
  e.plugin_type_ = std::move(plugin_type);
  e.source_ = std::move(source);
  return e;
}

std::string PluginConfigError::message() const {
  switch (kind_) {
    case Kind::NotMapping:
      return "plugin entry must be a YAML mapping";
    case Kind::MissingType:
      return "plugin entry is missing the 'type' discriminator";
    case Kind::TypeNotString:
      return "plugin entry 'type' must be a string";
    case Kind::UnknownType:
      return "unknown plugin type '" + name_ + "'";
    case Kind::DuplicateName:
      return "duplicate plugin name '" + name_ + "' in section";
    case Kind::InvalidConfig:
      return "invalid config for '" + name_ + "' (type '" + plugin_type_ + "'): " + source_;
  }
  return {};
}

namespace detail {

void duplicate_registration(std::string_view type_word) {
  // A string_view need not end in a null byte, so the length is passed as the precision.
  std::fprintf(stderr, "plugin type '%.*s' registered twice\n", static_cast<int>(type_word.size()),
               type_word.data());
  // Flushed first because abort need not write out buffered streams.
  std::fflush(stderr);
  std::abort();
}

}  // namespace detail

std::expected<EntryHead, PluginConfigError> read_entry_head(const util::YamlValue& entry) {
  if (!entry.is_mapping()) return std::unexpected(PluginConfigError::not_mapping());
  const util::YamlValue* type = entry.find("type");
  if (!type) return std::unexpected(PluginConfigError::missing_type());
  const std::string* word = type->untagged().as_string();
  if (!word) return std::unexpected(PluginConfigError::type_not_string());
  // The name starts as the type word, so two entries of one type without a text name get the same
  // name, and build_section refuses the second as a duplicate.
  EntryHead head{*word, *word};
  // A name that is not text (a number, say) is passed over for the type word.
  if (const util::YamlValue* name = entry.find("name")) {
    if (const std::string* text = name->untagged().as_string()) head.name = *text;
  }
  return head;
}

}  // namespace kavo::plugin
