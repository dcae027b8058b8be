// The record of one `http_poll` entry and what its factory compiles from it
// once: the JSONPath expressions and the filters.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "connectors/connector_error.hpp"
#include "connectors/util.hpp"
#include "util/yaml/value.hpp"

namespace kavo::connectors {

struct PollExtract {
  std::string items;
  std::string stream_id;
  std::string content;
  std::optional<std::string> user;
};

struct CursorConfig {
  std::string param;
  std::string from_item;
  bool plus_one = false;
  bool persist = true;
};

struct HttpPollConfig {
  std::optional<std::string> name;
  std::string url;
  std::string method = "GET";
  std::map<std::string, std::string> headers;
  std::uint64_t interval_secs = 5;
  PollExtract extract;
  std::optional<CursorConfig> cursor;
  // The `filter:` mapping, in the order it was written.
  std::vector<std::pair<std::string, FilterRule>> filter;
  std::optional<std::string> pipeline;
  std::string pipeline_input = "message";
};

// The record, or the reader's message ("missing field `extract`").
[[nodiscard]] std::expected<HttpPollConfig, std::string> read_http_poll_config(
    const util::YamlValue& entry, std::vector<std::string>* unknown_keys = nullptr);

// Compiled once at build, shared read-only by the connector and its task.
struct CompiledPoll {
  CompiledPath items;
  CompiledPath stream_id;
  CompiledPath content;
  CompiledPath user;       // null when not given
  CompiledPath from_item;  // null without `cursor`
  std::vector<CompiledFilter> filters;
};

// The factory's checks after reading: the period, then every expression in
// the order items, stream_id, content, user, cursor.from_item, filters; the
// first failure is returned.
[[nodiscard]] std::expected<std::shared_ptr<const CompiledPoll>, ConnectorError> compile_http_poll(
    const HttpPollConfig& config);

}  // namespace kavo::connectors
