// A parsed command line as one compact JSON line, for the probe and the parser
// tests: {"no_venv":..,"command":"mcp probe","args":{fields in record order}}.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/cli.hpp"
#include "util/json/writer.hpp"

namespace kavo::test_support {

// Handed to a record's static `fields`, which calls it with a field's name and value; the static
// type of the value picks the overload. The writer is held by reference, so it has to outlive the
// call.
struct CliFieldWriter {
  util::JsonWriter& json;

  void operator()(std::string_view name, bool value) const { json.key(name).boolean(value); }
  void operator()(std::string_view name, const std::string& value) const {
    json.key(name).string(value);
  }
  void operator()(std::string_view name, const std::optional<std::string>& value) const {
    json.key(name).optional_string(value);
  }
  void operator()(std::string_view name, const std::optional<std::filesystem::path>& value) const {
    // The key is written in both cases, so an unset path appears as null and the field is never
    // left out.
    json.key(name);
    if (value) {
      json.string(value->native());
    } else {
      json.null();
    }
  }
  void operator()(std::string_view name, std::uint64_t value) const {
    json.key(name).number(value);
  }
  void operator()(std::string_view name, const std::vector<std::string>& values) const {
    json.key(name).begin_array();
    for (const std::string& value : values) json.string(value);
    json.end_array();
  }
};

inline std::string cli_json(const cli::Cli& parsed) {
  util::JsonWriter json;
  json.begin_object().key("no_venv").boolean(parsed.no_venv);
  json.key("command").string(cli::command_words(parsed.command)).key("args");
  // `record` is deduced as a const reference; decay_t strips that down to the plain type, on which
  // the static `fields` can be named.
  const auto write = [&](const auto& record) {
    json.begin_object();
    std::decay_t<decltype(record)>::fields(record, CliFieldWriter{json});
    json.end_object();
  };
  // Mcp holds a second variant with the actual subcommand, so that one is visited and "args" shows
  // the subcommand's own fields.
  if (const auto* mcp = std::get_if<cli::Mcp>(&parsed.command)) {
    std::visit(write, mcp->command);
  } else {
    std::visit(write, parsed.command);
  }
  json.end_object();
  return std::move(json).take();
}

}  // namespace kavo::test_support
