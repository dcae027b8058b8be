/*
 * Turns a YamlValue tree into a YamlDocument, the same node form that parsing yields. A recursive
 * lambda gives each value a slot in nodes_, parents before their children, and returns its id; a
 * collection then lists its children's ids as one run in children_.
 */
#include <string>
#include <vector>

#include "util/yaml/document.hpp"
#include "util/yaml/scalar_typing.hpp"
#include "util/yaml/value.hpp"

namespace kavo::util {
namespace {

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

// Undoes the short form values keep their core tags in ("!!int").
std::string full_tag(const std::string& tag) {
  // The record reader compares tags in the long form, so !!int becomes tag:yaml.org,2002:int,
  // while a tag such as !x stays as it is.
  if (tag.starts_with("!!")) return std::string(kCoreTagPrefix) + tag.substr(2);
  return tag;
}

}  // namespace

YamlDocument YamlDocument::from_value(const YamlValue& root) {
  YamlDocument doc;
  // Children of one collection must sit together in `children_`, so each
  // collection's children are made first and their ids appended afterwards.
  auto add = [&doc](auto& self, const YamlValue& value, std::string tag) -> YamlNodeId {
    YamlNode node;
    node.tag = std::move(tag);
    // Later steps go through this index, not a reference, because the recursive calls append to
    // nodes_ and may move its elements.
    const auto id = static_cast<YamlNodeId>(doc.nodes_.size());
    doc.nodes_.push_back(node);
    std::vector<YamlNodeId> children;
    switch (value.kind()) {
      case YamlValue::Kind::Null:
        doc.nodes_[id].text = "~";
        return id;
      case YamlValue::Kind::Bool:
        doc.nodes_[id].text = *value.as_bool() ? "true" : "false";
        return id;
      case YamlValue::Kind::Int:
        doc.nodes_[id].text = std::to_string(*value.as_int());
        return id;
      case YamlValue::Kind::UInt:
        doc.nodes_[id].text = std::to_string(*value.as_uint());
        return id;
      case YamlValue::Kind::Float:
        doc.nodes_[id].text = format_yaml_float(*value.as_float());
        return id;
      case YamlValue::Kind::String:
        doc.nodes_[id].text = *value.as_string();
        // The quoted style keeps a string such as 42 or ~ from being typed as a number or null
        // when read.
        doc.nodes_[id].style = YamlScalarStyle::DoubleQuoted;
        return id;
      case YamlValue::Kind::Tagged: {
        const YamlTagged& tagged = *value.as_tagged();
        // The tagged node takes this slot's place: drop the placeholder.
        doc.nodes_.pop_back();
        return self(self, tagged.value, full_tag(tagged.tag));
      }
      case YamlValue::Kind::Sequence:
        doc.nodes_[id].kind = YamlNodeKind::Sequence;
        for (const YamlValue& item : *value.as_sequence()) {
          children.push_back(self(self, item, std::string()));
        }
        break;
      case YamlValue::Kind::Mapping:
        doc.nodes_[id].kind = YamlNodeKind::Mapping;
        for (const YamlMapEntry& entry : *value.as_mapping()) {
          children.push_back(self(self, entry.key, std::string()));
          children.push_back(self(self, entry.value, std::string()));
        }
        break;
    }
    // Taken after the recursion, since nested collections append their runs first. For [[1, 2], 3]
    // the inner run is ids 2, 3 at offset 0 and the outer run is ids 1, 4 at offset 2.
    doc.nodes_[id].first_child = static_cast<std::uint32_t>(doc.children_.size());
    doc.nodes_[id].child_count = static_cast<std::uint32_t>(children.size());
    doc.children_.insert(doc.children_.end(), children.begin(), children.end());
    return id;
  };
  doc.root_ = add(add, root, std::string());
  return doc;
}

}  // namespace kavo::util
