// The configuration records of the local outputs (stdout, file_append), read
// from a whole `outputs:` entry. Keys the record does not name are ignored.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "util/yaml/value.hpp"

namespace kavo::connectors {

struct StdoutConfig {
  std::optional<std::string> name;
  std::vector<std::string> on;
  std::string template_text;
  bool newline = true;
};

struct FileAppendConfig {
  std::optional<std::string> name;
  std::string path;
  std::vector<std::string> on;
  std::string template_text;
  bool newline = true;
};

// Each yields the reader's message on failure ("missing field `path`").
[[nodiscard]] std::expected<StdoutConfig, std::string> read_stdout_config(
    const util::YamlValue& entry, std::vector<std::string>* unknown_keys = nullptr);
[[nodiscard]] std::expected<FileAppendConfig, std::string> read_file_append_config(
    const util::YamlValue& entry, std::vector<std::string>* unknown_keys = nullptr);

}  // namespace kavo::connectors
