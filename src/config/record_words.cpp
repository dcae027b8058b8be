/*
 * Matches scalars against fixed word lists and words the message for a mismatch; the string check
 * simply forwards to the record reader.
 */
#include "config/record_words.hpp"

#include "util/yaml/scalar_typing.hpp"

namespace kavo::config {

std::string expected_words(std::span<const std::string_view> words) {
  // Exactly two words take the "or" form; a single word still reads "one of `a`".
  if (words.size() == 2) {
    return "`" + std::string(words[0]) + "` or `" + std::string(words[1]) + "`";
  }
  std::string out = "one of ";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ", ";
    out += "`" + std::string(words[i]) + "`";
  }
  return out;
}

util::YamlStatus read_word(util::YamlRecordReader& reader, util::YamlNodeId node,
                           std::span<const std::string_view> words, std::string_view enum_name,
                           std::size_t& index) {
  const util::YamlNode& n = reader.node(node);
  // Rejects collections first, so the comparison below runs on scalar text alone.
  if (n.kind != util::YamlNodeKind::Scalar) return reader.invalid_type(node, enum_name);
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == n.text) {
      // Written only on a match; after an error the caller's `index` keeps its old value.
      index = i;
      return {};
    }
  }
  return reader.error_at(node,
                         "unknown variant `" + n.text + "`, expected " + expected_words(words));
}

bool is_yaml_string(const util::YamlRecordReader& reader, util::YamlNodeId node) {
  return reader.is_string(node);
}

}  // namespace kavo::config
