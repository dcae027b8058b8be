// The configuration records of the local inbound connectors (cron, stdin,
// file_read), read from a whole `connectors:` entry. Keys the record does not
// name (`type` among them) are ignored.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/yaml/value.hpp"

namespace kavo::connectors {

struct CronConfig {
  std::optional<std::string> name;
  std::string cron;
  std::optional<std::string> stream_id;
  // Fixed message text of every tick; the older way of giving the input.
  std::optional<std::string> content;
  // Pipeline inputs of every tick; empty counts as not given.
  std::map<std::string, std::string> inputs;
  std::optional<std::string> pipeline;
  std::string pipeline_input = "message";
};

struct StdinConfig {
  std::optional<std::string> name;
  std::optional<std::string> stream_id;
  std::optional<std::string> pipeline;
  std::string pipeline_input = "message";
};

enum class FileReadMode { Lines, Whole };

struct FileReadConfig {
  std::optional<std::string> name;
  std::string path;
  FileReadMode mode = FileReadMode::Lines;
  std::optional<std::string> stream_id;
  std::optional<std::string> pipeline;
  std::string pipeline_input = "message";
};

// Each yields the reader's message on failure ("missing field `cron`").
[[nodiscard]] std::expected<CronConfig, std::string> read_cron_config(
    const util::YamlValue& entry, std::vector<std::string>* unknown_keys = nullptr);
[[nodiscard]] std::expected<StdinConfig, std::string> read_stdin_config(
    const util::YamlValue& entry, std::vector<std::string>* unknown_keys = nullptr);
[[nodiscard]] std::expected<FileReadConfig, std::string> read_file_read_config(
    const util::YamlValue& entry, std::vector<std::string>* unknown_keys = nullptr);

}  // namespace kavo::connectors
