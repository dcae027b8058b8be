// The five built-in tools as the catalogue offers them, and how each call's
// arguments become an intention. Extractors never reject a call: a missing or
// mistyped argument becomes the empty text, which the executor refuses with its
// own message.
#include <optional>
#include <string>

#include "engine/tools/catalog.hpp"
#include "llm/tool_arguments.hpp"

namespace kavo::engine::tools {
namespace {

using nlohmann::json;

// The pointers are borrowed: the callers below pass string literals, and schema copies the texts
// into the JSON, so nothing refers to a Param afterwards.
struct Param {
  const char* name;
  const char* type;
  const char* description;
};

// {"properties":{...},"required":[...],"type":"object"}; object keys sort themselves.
json schema(std::initializer_list<Param> params, std::initializer_list<const char*> required) {
  // Started as an explicit object because a default-constructed json is null: an empty parameter
  // list still gives {} here, and the explicit array below still gives [] when nothing is
  // required.
  json properties = json::object();
  for (const auto& p : params) {
    properties[p.name] = json{{"description", p.description}, {"type", p.type}};
  }
  json names = json::array();
  for (const char* name : required) names.push_back(name);
  return json{
      {"properties", std::move(properties)}, {"required", std::move(names)}, {"type", "object"}};
}

// The parsed arguments when they are a JSON object.
std::optional<json> object_of(std::string_view arguments) {
  auto value = llm::parse_tool_arguments(arguments);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

// Absent arguments, a missing name and a value of another type all end as the empty text. Nothing
// is converted: {"path": 5} gives "" and not "5", so a caller cannot tell a mistyped value from
// one sent empty.
std::string text_member(const std::optional<json>& args, const char* name) {
  if (!args) return {};
  const auto it = args->find(name);
  // The type is tested before the read because get<std::string> throws on a value that is not a
  // string.
  if (it == args->end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Only a non-negative whole number gets through: 30 gives 30, while -5, 30.5 and "30" give
// nullopt, as does a missing member.
std::optional<std::uint64_t> timeout_member(const std::optional<json>& args) {
  if (!args) return std::nullopt;
  const auto it = args->find("timeout_secs");
  if (it == args->end()) return std::nullopt;
  // Tested first because is_number_integer is also true for unsigned values; a number above the
  // int64_t maximum would otherwise be read as signed and change its value.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return std::nullopt;
}

Intention shell_intention(std::string_view arguments) {
  const auto args = object_of(arguments);
  return ExecuteShellCommand{.command = text_member(args, "command"),
                             .timeout_secs = timeout_member(args)};
}

Intention write_file_intention(std::string_view arguments) {
  const auto args = object_of(arguments);
  return WriteFile{.path = text_member(args, "path"), .content = text_member(args, "content")};
}

Intention read_file_intention(std::string_view arguments) {
  return ReadFile{.path = text_member(object_of(arguments), "path")};
}

Intention write_memory_intention(std::string_view arguments) {
  const auto args = object_of(arguments);
  return WriteMemory{.key = text_member(args, "key"), .content = text_member(args, "content")};
}

Intention spawn_intention(std::string_view arguments) {
  const auto args = object_of(arguments);
  return SpawnSubAgent{.name = text_member(args, "name"), .task = text_member(args, "task")};
}

}  // namespace

// Each parameter name stands in the schema and again as the key its extractor reads. Renaming it
// in one place alone would make the extractor see a missing argument and pass on an empty text or
// no timeout.
ToolCatalog builtin_tool_catalog() {
  ToolCatalog catalog;
  // timeout_secs stays out of the required list, matching an extractor that accepts its absence;
  // no default is filled in here, so the intention then carries nullopt.
  catalog.register_builtin("execute_shell_command", "Execute a shell command on the host",
                           schema({{"command", "string", "The shell command to run"},
                                   {"timeout_secs", "integer", "Timeout in seconds (default 30)"}},
                                  {"command"}),
                           shell_intention);
  catalog.register_builtin("write_file", "Write content to a file",
                           schema({{"path", "string", "Relative path from project root"},
                                   {"content", "string", "File content to write"}},
                                  {"path", "content"}),
                           write_file_intention);
  catalog.register_builtin(
      "read_file", "Read a file's contents",
      schema({{"path", "string", "Relative path from project root"}}, {"path"}),
      read_file_intention);
  catalog.register_builtin(
      "write_memory", "Store a key-value pair in the agent's memory",
      schema({{"key", "string", "Memory key"}, {"content", "string", "Content to store"}},
             {"key", "content"}),
      write_memory_intention);
  catalog.register_builtin("spawn_sub_agent", "Spawn a sub-agent to handle a subtask",
                           schema({{"name", "string", "Sub-agent name"},
                                   {"task", "string", "Task description for the sub-agent"}},
                                  {"name", "task"}),
                           spawn_intention);
  return catalog;
}

}  // namespace kavo::engine::tools
