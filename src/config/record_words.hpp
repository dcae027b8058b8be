// Small reading helpers shared by the agent, tool and pipeline readers:
// enumeration words and YAML-string checks on top of the record reader.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "util/yaml/record_reader.hpp"

namespace kavo::config {

// "`a` or `b`" for two words, "one of `a`, `b`, `c`" for more.
std::string expected_words(std::span<const std::string_view> words);

// Reads a scalar naming one of `words` (matched exactly) into its index; any
// other word is "unknown variant `w`, expected ...", and a collection is an
// invalid type expecting `enum_name` (e.g. "enum StepContextMode").
[[nodiscard]] util::YamlStatus read_word(util::YamlRecordReader& reader, util::YamlNodeId node,
                                         std::span<const std::string_view> words,
                                         std::string_view enum_name, std::size_t& index);

// True when the node is a YAML string: a quoted or block scalar, or a plain one
// that the typing table does not read as null, boolean or number.
bool is_yaml_string(const util::YamlRecordReader& reader, util::YamlNodeId node);

}  // namespace kavo::config
