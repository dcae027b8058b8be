/*
 * Turns an intention into the names and JSON text that the orchestrator records. The index of the
 * held alternative picks a row in one table, which supplies both names, while serialize writes the
 * envelope and lets overload resolution on the held type choose the fields.
 */
#include "engine/tools/intention.hpp"

#include <array>
#include <type_traits>

#include "util/json/writer.hpp"

namespace kavo::engine::tools {
namespace {

struct KindNames {
  std::string_view type_name;
  std::string_view kind_tag;
};

// Rows must follow the order of the alternatives in IntentionKind, since the variant's index
// selects the row: WriteFile has index 1 and so gets "write_file". A surplus row does not compile,
// but a missing one leaves empty names at the end.
constexpr std::array<KindNames, std::variant_size_v<IntentionKind>> kNames = {{
    {"ExecuteShellCommand", "execute_shell_command"},
    {"WriteFile", "write_file"},
    {"ReadFile", "read_file"},
    {"WebSearch", "web_search"},
    {"WebScrape", "web_scrape"},
    {"WriteMemory", "write_memory"},
    {"SpawnSubAgent", "spawn_sub_agent"},
    {"CallCustomTool", "call_custom_tool"},
}};

void write_fields(util::JsonWriter& out, const ExecuteShellCommand& k) {
  out.key("command").string(k.command);
  out.key("timeout_secs").optional_number(k.timeout_secs);
}
void write_fields(util::JsonWriter& out, const WriteFile& k) {
  out.key("path").string(k.path);
  out.key("content").string(k.content);
}
void write_fields(util::JsonWriter& out, const ReadFile& k) {
  out.key("path").string(k.path);
}
void write_fields(util::JsonWriter& out, const WebSearch& k) {
  out.key("query").string(k.query);
}
void write_fields(util::JsonWriter& out, const WebScrape& k) {
  out.key("url").string(k.url);
}
void write_fields(util::JsonWriter& out, const WriteMemory& k) {
  out.key("key").string(k.key);
  out.key("content").string(k.content);
}
void write_fields(util::JsonWriter& out, const SpawnSubAgent& k) {
  out.key("name").string(k.name);
  out.key("task").string(k.task);
}
void write_fields(util::JsonWriter& out, const CallCustomTool& k) {
  out.key("tool_name").string(k.tool_name);
  // Goes out as a JSON string holding the call's text, not as a nested object.
  out.key("arguments").string(k.arguments);
}

}  // namespace

std::string_view Intention::type_name() const {
  return kNames[kind_.index()].type_name;
}

std::string_view Intention::kind_tag() const {
  return kNames[kind_.index()].kind_tag;
}

std::string serialize(const Intention& intention) {
  util::JsonWriter out;
  out.begin_object();
  out.key("type").string(intention.type_name());
  out.key("data").begin_object();
  // A new alternative without its own write_fields overload stops the build here.
  std::visit([&out](const auto& kind) { write_fields(out, kind); }, intention.kind());
  out.end_object();
  out.end_object();
  return std::move(out).take();
}

}  // namespace kavo::engine::tools
