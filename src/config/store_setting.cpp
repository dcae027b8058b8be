/*
 * Gets one value out of project.yml without building the project's configuration. The text is
 * parsed as written, and only if that fails is it filled and parsed again; then the top-level
 * `store` key is looked up and placeholders in its value are filled. `parsed` is kept equal to the
 * text behind the current document, because errors are reported against it.
 */
#include "config/store_setting.hpp"

#include <string_view>

#include "config/loader.hpp"
#include "config/template.hpp"
#include "util/yaml/document.hpp"

namespace kavo::config {
namespace {

using util::YamlDocument;
using util::YamlError;
using util::YamlNodeId;
using util::YamlNodeKind;

std::optional<YamlNodeId> store_node(const YamlDocument& doc) {
  const YamlNodeId root = doc.resolve(doc.root());
  if (doc.node(root).kind != YamlNodeKind::Mapping) return std::nullopt;
  const auto children = doc.children(root);
  // Children alternate key and value, so key 0 has its value at 1 and the next key is at 2. The
  // first match wins.
  for (std::size_t i = 0; i + 1 < children.size(); i += 2) {
    const auto& key = doc.node(doc.resolve(children[i]));
    if (key.kind == YamlNodeKind::Scalar && key.text == "store") {
      return doc.resolve(children[i + 1]);
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::optional<std::string>, ConfigError> read_store_setting(
    const std::filesystem::path& root) {
  const std::filesystem::path path = root / "project.yml";
  const std::string name = path.string();
  auto raw = read_config_file(path);
  if (!raw) return std::unexpected(std::move(raw.error()));

  // Placeholders elsewhere in the file stay unfilled, so their variables need
  // not be set. A text that only parses once they are filled (a placeholder
  // inside a flow collection) is read as a full load reads it.
  std::string parsed = *raw;
  auto doc = YamlDocument::parse(parsed);
  if (!doc) {
    // On this path an unset variable outside a comment line fails the call, even when `store` does
    // not use it.
    auto filled = substitute_env_templates(*raw, name);
    if (!filled) return std::unexpected(std::move(filled.error()));
    parsed = std::move(*filled);
    doc = YamlDocument::parse(parsed);
    if (!doc) return std::unexpected(ConfigError::invalid_yaml(name, parsed, doc.error()));
  }
  const YamlNodeId root_id = doc->resolve(doc->root());
  const auto& top = doc->node(root_id);
  // An empty top node passes; store_node then finds no mapping and the result is none, not an
  // error.
  if (top.kind != YamlNodeKind::Mapping && !util::is_yaml_empty(top)) {
    return std::unexpected(ConfigError::invalid_yaml(
        name, parsed,
        YamlError(YamlError::Kind::Message, "invalid type: expected struct ProjectConfig",
                  top.mark)));
  }
  auto node_id = store_node(*doc);
  if (!node_id) return std::optional<std::string>{};
  const auto& node = doc->node(*node_id);
  if (node.kind != YamlNodeKind::Scalar) {
    return std::unexpected(ConfigError::invalid_yaml(
        name, parsed,
        YamlError(YamlError::Kind::Message, "invalid type: expected a string", node.mark,
                  "store")));
  }
  // Tested before filling, so in a file that parsed as written, a variable whose value is the word
  // null still gives text.
  if (util::is_yaml_null(node)) return std::optional<std::string>{};
  auto value = substitute_env_templates(node.text, name);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<std::string>(std::move(*value));
}

}  // namespace kavo::config
