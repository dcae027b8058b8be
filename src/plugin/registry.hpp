// The plugin registry: one factory per `type:` word, and the walk over one
// section of project.yml (`connectors:`, `outputs:` or `approvals:`) that turns
// its raw YAML entries into plugin instances. Factories are registered by code,
// never by configuration; one registry is made each time a section is built.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/plugin_config_error.hpp"
#include "util/yaml/value.hpp"

namespace kavo::plugin {

// Turns one section entry into an instance of the section's kind `T`.
template <typename T>
class PluginFactory {
 public:
  virtual ~PluginFactory() = default;
  // The `type:` word this factory serves.
  [[nodiscard]] virtual std::string_view type_name() const = 0;
  // `name` is the entry's name, `entry` the whole entry (`type` and `name`
  // included). An error is a text explaining what is wrong with the entry.
  [[nodiscard]] virtual std::expected<std::unique_ptr<T>, std::string> build(
      std::string name, util::YamlValue entry) const = 0;
  // The keys of `entry` that its build does not read, by their path in the
  // entry ("retry.max_attempts"), never `type`; so that a misspelt key can be
  // named instead of passing in silence. A factory that does not say names none.
  [[nodiscard]] virtual std::vector<std::string> unknown_keys(const util::YamlValue& entry) const {
    (void)entry;
    return {};
  }
};

template <typename T>
using PluginFactoryPtr = std::shared_ptr<const PluginFactory<T>>;

// One built entry of a section, not started yet.
template <typename T>
struct BuiltPlugin {
  std::string name;
  std::string plugin_type;
  std::unique_ptr<T> instance;
};

// An entry's type word and name (its `name` when that is text, else the type
// word), or the error of steps 1 to 4 of the walk: what the section's build
// names an entry by, for whoever looks at the entries before it.
struct EntryHead {
  std::string type_word;
  std::string name;
};
std::expected<EntryHead, PluginConfigError> read_entry_head(const util::YamlValue& entry);

namespace detail {
[[noreturn]] void duplicate_registration(std::string_view type_word);
}  // namespace detail

template <typename T>
class PluginRegistry {
 public:
  PluginRegistry() = default;

  // A second factory for one word is a programming error: the process stops.
  void register_plugin(PluginFactoryPtr<T> factory) {
    std::string word(factory->type_name());
    auto [at, inserted] = factories_.try_emplace(word, std::move(factory));
    if (!inserted) detail::duplicate_registration(word);
  }

  // Builds the entries in order; the first error ends the walk and drops what
  // was built (nothing has been started).
  [[nodiscard]] std::expected<std::vector<BuiltPlugin<T>>, PluginConfigError> build_section(
      const std::vector<util::YamlValue>& entries) const {
    std::vector<BuiltPlugin<T>> built;
    for (const auto& entry : entries) {
      auto head = read_entry_head(entry);
      if (!head) return std::unexpected(std::move(head.error()));
      auto factory = factories_.find(head->type_word);
      if (factory == factories_.end()) {
        return std::unexpected(PluginConfigError::unknown_type(head->type_word));
      }
      auto instance = factory->second->build(head->name, entry);
      if (!instance) {
        return std::unexpected(PluginConfigError::invalid_config(head->name, head->type_word,
                                                                 std::move(instance.error())));
      }
      // The name is checked only after the build, so a faulty entry under a
      // repeated name reports its own fault first.
      for (const auto& earlier : built) {
        if (earlier.name == head->name) {
          return std::unexpected(PluginConfigError::duplicate_name(head->name));
        }
      }
      built.push_back({std::move(head->name), std::move(head->type_word), std::move(*instance)});
    }
    return built;
  }

  // The keys of the section's entries that no build reads, each by its
  // entry's place in the section named `section`: "connectors[0].pipline". An
  // entry the build would refuse for its head (no mapping, no factory for its
  // type) names none: the build says what is wrong with it.
  [[nodiscard]] std::vector<std::string> unknown_keys(
      std::string_view section, const std::vector<util::YamlValue>& entries) const {
    std::vector<std::string> keys;
    for (std::size_t index = 0; index < entries.size(); ++index) {
      auto head = read_entry_head(entries[index]);
      if (!head) continue;
      auto factory = factories_.find(head->type_word);
      if (factory == factories_.end()) continue;
      const std::string place = std::string(section) + "[" + std::to_string(index) + "].";
      for (const auto& key : factory->second->unknown_keys(entries[index])) {
        keys.push_back(place + key);
      }
    }
    return keys;
  }

 private:
  std::map<std::string, PluginFactoryPtr<T>, std::less<>> factories_;
};

template <typename T>
void register_plugin(PluginRegistry<T>& registry, PluginFactoryPtr<T> factory) {
  registry.register_plugin(std::move(factory));
}

}  // namespace kavo::plugin
