// A plugin entry as the project loader keeps it: one YAML value.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "util/yaml/record_reader.hpp"
#include "util/yaml/value.hpp"

namespace kavo::connectors::testing {

inline util::YamlValue entry_yaml(std::string_view text) {
  util::YamlValue value;
  auto status = util::read_yaml_document(
      text,
      [&](util::YamlRecordReader& r, util::YamlNodeId root) { return r.read_value(root, value); });
  EXPECT_TRUE(status) << text << ": " << (status ? "" : status.error().to_string());
  return value;
}

}  // namespace kavo::connectors::testing
