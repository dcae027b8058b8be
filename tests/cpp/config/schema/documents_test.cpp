/*
 * Pins the JSON Schema documents that schema_document builds for the project, agent, pipeline and
 * tool kinds. Selected subschemas are compared as compact text, then each whole document is
 * checked for its top-level keys, definition names and unsigned bounds. Further tests cover how
 * paragraphs of long descriptions are joined, which kind names are refused, and that building a
 * document twice gives the same text. The exact comparisons rely on the JSON library keeping
 * object keys sorted, so expected texts list keys in alphabetical order.
 */
#include "config/schema/documents.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "util/json/pretty_text.hpp"

namespace kavo::config {
namespace {

using nlohmann::json;

json document(std::string_view kind) {
  // An unknown kind is recorded as a failure, but the function still has to return a value, which
  // rules out a fatal ASSERT. The null document returned then makes a later lookup by pointer
  // throw, which ends that test.
  auto doc = schema_document(kind);
  EXPECT_TRUE(doc.has_value()) << kind;
  return doc ? *doc : json();
}

// The compact text of the schema at `pointer`, with its own description left out
// when `drop_description` is set (the descriptions are checked on their own).
std::string shape(const json& doc, const char* pointer, bool drop_description) {
  // Works on a copy, so removing the description leaves the caller's document untouched. A pointer
  // that leads nowhere throws, so a renamed field fails the test instead of comparing as empty.
  json schema = doc.at(json::json_pointer(pointer));
  // Erasing by key throws on anything but an object, and some pointers lead to arrays such as
  // `required`. Only the outermost description goes: the PipelineStep row still expects the
  // descriptions of `ask` and `channel` inside it.
  if (drop_description && schema.is_object()) schema.erase("description");
  return schema.dump();
}

// The rows pin how a field's default and optionality show in its schema. A plain record is wrapped
// in `allOf` with its default beside it, an optional record becomes `anyOf` with null, and an
// optional scalar lists "null" as a second type. To add a row, write the expected text without
// spaces and with sorted keys.
TEST(SchemaDocuments, ShapesOfFieldsAndDefinitions) {
  struct Case {
    const char* kind;
    const char* pointer;
    bool drop_description;
    const char* compact;
  };
  const Case cases[] = {
      {"project", "/properties/defaults", false,
       R"({"allOf":[{"$ref":"#/definitions/DefaultsConfig"}],"default":{"max_iterations":10,"timeout_secs":30}})"},
      {"project", "/properties/policy", false,
       R"({"allOf":[{"$ref":"#/definitions/PolicyConfig"}],"default":{"allow":[],"deny":[],"enabled":false,"require_approval":[]}})"},
      {"project", "/properties/contracts", false,
       R"({"allOf":[{"$ref":"#/definitions/ContractsConfig"}],"default":{"file_write":{"allowed_dirs":[],"deny_patterns":[]},"rate_limit":{"shell_commands_per_minute":0,"web_requests_per_minute":0}}})"},
      {"project", "/properties/llm", false,
       R"({"anyOf":[{"$ref":"#/definitions/LlmConfig"},{"type":"null"}],"default":null})"},
      {"project", "/properties/variables", false,
       R"({"additionalProperties":{"type":"string"},"default":{},"type":"object"})"},
      {"project", "/properties/mcp_servers", true,
       R"({"default":[],"items":{"$ref":"#/definitions/McpServerConfig"},"type":"array"})"},
      {"project", "/properties/connectors", true, R"({"default":[],"items":true,"type":"array"})"},
      {"project", "/properties/schema_version", true,
       R"({"default":null,"type":["string","null"]})"},
      {"project", "/definitions/ContextWindowConfig/properties/forget_after_turns", true,
       R"({"default":null,"format":"uint","minimum":0.0,"type":["integer","null"]})"},
      {"project", "/definitions/McpRestartConfig/properties/backoff_secs", true,
       R"({"default":null,"items":{"format":"uint64","minimum":0.0,"type":"integer"},"type":["array","null"]})"},
      {"project", "/definitions/RuntimeConfig/properties/context", true,
       R"({"allOf":[{"$ref":"#/definitions/ContextWindowConfig"}],"default":{"forget_after_turns":null,"hard_cap_chars":600000,"min_tail_turns":4,"observation_window":10,"soft_cap_chars":400000}})"},
      {"project", "/definitions/LlmConfig", false,
       R"({"description":"LLM provider configuration.","properties":{"api_key":{"default":null,"type":["string","null"]},"base_url":{"default":null,"type":["string","null"]},"model":{"type":"string"},"provider":{"type":"string"}},"required":["model","provider"],"type":"object"})"},
      {"project", "/definitions/LangfuseConfig/required", false, R"(["public_key","secret_key"])"},
      {"project", "/definitions/McpServerConfig/required", false, R"(["command","name"])"},
      {"project", "/definitions/McpServerConfig/properties/requires_approval", true,
       R"({"default":null,"type":["boolean","null"]})"},
      {"agent", "/properties/policy", false,
       R"({"anyOf":[{"$ref":"#/definitions/PolicyConfig"},{"type":"null"}],"default":null})"},
      {"agent", "/properties/tools", false,
       R"({"default":[],"items":{"type":"string"},"type":"array"})"},
      {"tool", "/definitions/HttpMethod", false,
       R"({"enum":["GET","POST","PUT","PATCH","DELETE"],"type":"string"})"},
      {"tool", "/definitions/ImplementationConfig/oneOf/0", true,
       R"({"properties":{"body_template":{"default":null,"type":["string","null"]},"headers":{"additionalProperties":{"type":"string"},"default":{},"type":"object"},"kind":{"enum":["http"],"type":"string"},"method":{"$ref":"#/definitions/HttpMethod"},"url":{"type":"string"}},"required":["kind","method","url"],"type":"object"})"},
      {"tool", "/definitions/ImplementationConfig/oneOf/1/properties/kind", false,
       R"({"enum":["shell"],"type":"string"})"},
      {"tool", "/definitions/ImplementationConfig/oneOf/1/required", false,
       R"(["command_template","kind"])"},
      {"tool", "/properties/parameters", false,
       R"({"description":"JSON Schema for the tool's parameters (sent to the LLM)."})"},
      {"tool", "/properties/implementation", true,
       R"({"allOf":[{"$ref":"#/definitions/ImplementationConfig"}]})"},
      {"pipeline", "/definitions/PipelineStep", true,
       R"({"properties":{"agent":{"type":["string","null"]},"args":true,"ask":{"description":"`ask:` step body — a templated reasoning prompt (ADR-0042).","type":["string","null"]},"channel":{"description":"Optional answering channel for an `ask:` step (ADR-0042). Only meaningful alongside `ask:`; defaults to the connected caller under `kavo mcp serve`.","type":["string","null"]},"context":{"anyOf":[{"$ref":"#/definitions/StepContextConfig"},{"type":"null"}]},"depends_on":{"items":{"type":"string"},"type":"array"},"id":{"type":"string"},"task":{"type":["string","null"]},"tool":{"type":["string","null"]},"when":{"type":["string","null"]}},"required":["id"],"type":"object"})"},
      {"pipeline", "/definitions/StepContextMode/oneOf/0", false,
       R"({"description":"Default. ContextBuilder reads the full sub-stream — ADR-0016 §4 behaviour, suited to conversational steps.","enum":["inherit"],"type":"string"})"},
      {"pipeline", "/definitions/StepContextConfig/properties/mode", false,
       R"({"allOf":[{"$ref":"#/definitions/StepContextMode"}],"default":"inherit"})"},
      {"pipeline", "/definitions/McpExposeMode/oneOf/0", false,
       R"({"enum":["sync"],"type":"string"})"},
      {"pipeline", "/definitions/McpExposeMode/oneOf/1/enum", false, R"(["async"])"},
      {"pipeline", "/definitions/McpExpose/properties/mode", true,
       R"({"allOf":[{"$ref":"#/definitions/McpExposeMode"}],"default":"sync"})"},
      {"pipeline", "/definitions/PipelineOutput", true,
       R"({"anyOf":[{"$ref":"#/definitions/StepOutput"},{"$ref":"#/definitions/AnyOfOutput"}]})"},
      {"pipeline", "/definitions/PipelineInputType", true,
       R"({"enum":["string","integer","number","boolean","object","array"],"type":"string"})"},
      {"pipeline", "/definitions/PipelineInput/properties/type", false,
       R"({"allOf":[{"$ref":"#/definitions/PipelineInputType"}],"default":"string"})"},
      {"pipeline", "/properties/steps", false,
       R"({"items":{"$ref":"#/definitions/PipelineStep"},"type":"array"})"},
      {"pipeline", "/properties/expose", true,
       R"({"anyOf":[{"$ref":"#/definitions/PipelineExpose"},{"type":"null"}],"default":null})"},
  };
  // The document is built anew for each row, so no row can depend on what an earlier one did.
  for (const Case& c : cases) {
    EXPECT_EQ(shape(document(c.kind), c.pointer, c.drop_description), c.compact)
        << c.kind << " " << c.pointer;
  }
}

// Definition names are compared as a complete list, so adding or removing a record type in a
// schema must be matched here.
TEST(SchemaDocuments, TopLevelOfEachKind) {
  struct Case {
    const char* kind;
    const char* title;
    std::vector<std::string> definitions;
    const char* required;
    // The number of `minimum` entries expected in the whole document, including those inside
    // definitions. It must change whenever an unsigned field is added or removed.
    std::size_t minimum_count;
  };
  const Case cases[] = {
      {"project",
       "ProjectConfig",
       {"ContextWindowConfig", "ContractsConfig", "DefaultsConfig", "FileWriteContract",
        "LangfuseConfig", "LlmConfig", "McpRestartConfig", "McpServerConfig", "PolicyConfig",
        "RateLimitConfig", "RuntimeConfig", "ServicesConfig", "ShellConfig"},
       R"(["name"])",
       17},
      {"agent", "AgentConfig", {"PolicyConfig"}, R"(["name"])", 2},
      {"pipeline",
       "PipelineConfig",
       {"AnyOfOutput", "McpExpose", "McpExposeMode", "PipelineExpose", "PipelineInput",
        "PipelineInputType", "PipelineOutput", "PipelineStep", "StepContextConfig",
        "StepContextMode", "StepOutput"},
       R"(["name","steps"])",
       0},
      {"tool",
       "ToolConfig",
       {"HttpMethod", "ImplementationConfig"},
       R"(["description","implementation","name","parameters"])",
       1},
  };
  for (const Case& c : cases) {
    const json doc = document(c.kind);
    std::vector<std::string> keys;
    for (const auto& [key, value] : doc.items()) keys.push_back(key);
    // The exact list also catches an extra top-level key. "$schema" comes first because the dollar
    // sign sorts before letters.
    EXPECT_EQ(keys, (std::vector<std::string>{"$schema", "definitions", "description", "properties",
                                              "required", "title", "type"}))
        << c.kind;
    EXPECT_EQ(doc["$schema"], "http://json-schema.org/draft-07/schema#");
    EXPECT_EQ(doc["title"], c.title);
    EXPECT_EQ(doc["type"], "object");
    // Comparing the dumped array checks order as well as content; the names are expected
    // alphabetically, not in the order a user would write them.
    EXPECT_EQ(doc["required"].dump(), c.required) << c.kind;
    std::vector<std::string> names;
    for (const auto& [name, value] : doc["definitions"].items()) names.push_back(name);
    EXPECT_EQ(names, c.definitions) << c.kind;
    // Every unsigned bound is the floating-point 0.0, never the integer 0.
    const std::string text = util::json_value_pretty_text(doc);
    std::size_t count = 0;
    for (std::size_t at = text.find("\"minimum\": "); at != std::string::npos;
         at = text.find("\"minimum\": ", at + 1)) {
      // The searched key with its quotes, colon and space is 11 characters, and "0.0" makes 14. An
      // integer bound would have a comma or a line break after its 0 and fail here.
      EXPECT_EQ(text.compare(at, 14, "\"minimum\": 0.0"), 0) << c.kind;
      ++count;
    }
    // Without the count, the loop above would pass on a document that had lost all its bounds. The
    // pipeline row expects 0 and so states that it has none.
    EXPECT_EQ(count, c.minimum_count) << c.kind;
    // Looks for a reference whose definition name is empty, which would show as a closing quote
    // right after the last slash.
    EXPECT_EQ(text.find("$ref\": \"#/definitions/\""), std::string::npos);
  }
}

// A paragraph must be a single line, with exactly one blank line between it and the next.
TEST(SchemaDocuments, ParagraphsJoinedByOneBlankLine) {
  const json project = document("project");
  const json tool = document("tool");
  const json pipeline = document("pipeline");
  struct Case {
    // A reference, not a copy: it points at one of the three documents above, which must outlive
    // the table.
    const json& doc;
    const char* pointer;
    std::size_t paragraphs;
    const char* first;
  };
  const Case cases[] = {
      {project, "/definitions/ShellConfig/description", 2,
       "Configuration for persistent shell sessions (ADR-0015 §6)."},
      {project, "/definitions/ContextWindowConfig/description", 2,
       "Context window management configuration (ADR-0016 §5)."},
      {project, "/properties/store/description", 3,
       "Override the event store backend (ADR-0012). Accepts:"},
      {tool, "/definitions/ImplementationConfig/oneOf/1/description", 5,
       "Shell command. Template resolution happens in two stages:"},
      {pipeline, "/definitions/PipelineOutput/description", 3,
       "Declares which step produces the final pipeline output."},
  };
  for (const Case& c : cases) {
    // The conversion to a string throws if the pointer leads to something other than text.
    const std::string text = c.doc.at(json::json_pointer(c.pointer));
    std::size_t joins = 0;
    for (std::size_t at = text.find("\n\n"); at != std::string::npos;
         at = text.find("\n\n", at + 2)) {
      ++joins;
    }
    // Joins lie between paragraphs, so there is one fewer of them: three paragraphs have two
    // joins.
    EXPECT_EQ(joins + 1, c.paragraphs) << c.pointer;
    // Each join accounts for two newlines, so three paragraphs must hold exactly four. A line
    // break left inside a paragraph, or a third newline in a join, makes the total too high.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), static_cast<long>(2 * joins))
        << c.pointer;
    EXPECT_EQ(text.substr(0, text.find("\n\n")), c.first);
    EXPECT_NE(text.back(), '\n');
  }
  // The end of one list item and the start of the next must be separated by just a space, so list
  // items in a description run together within one paragraph.
  EXPECT_NE(tool.at(json::json_pointer("/definitions/ImplementationConfig/oneOf/1/description"))
                .get<std::string>()
                .find("not per call. - **Call time**"),
            std::string::npos);
}

TEST(SchemaDocuments, UnknownKindsAndRepeatability) {
  // Kinds are matched exactly: a capital letter, a plural, a trailing space or an empty name gives
  // no document.
  for (const char* kind : {"Project", "", "agents", "tool "}) {
    EXPECT_FALSE(schema_document(kind).has_value()) << kind;
  }
  for (std::string_view kind : kSchemaKinds) {
    // Two separate builds must give identical text, so output can't depend on anything left from
    // an earlier call. Dereferencing the result also requires that each listed kind has a
    // document.
    EXPECT_EQ(util::json_value_pretty_text(*schema_document(kind)),
              util::json_value_pretty_text(*schema_document(kind)));
  }
}

}  // namespace
}  // namespace kavo::config
