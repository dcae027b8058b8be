/*
 * Reads the text of a pipeline file into a PipelineConfig. One function per record hands the YAML
 * reader a table of field names and a callback; the reader calls back with a field's index in that
 * table and its value node, and the callback fills the matching member, going down into nested
 * records the same way. Steps take a detour through a raw form, so that the shape rules see all
 * their keys at once. `output:` is taken apart by hand, because it may have one of two shapes.
 */
#include "config/pipeline_reader.hpp"

#include "config/record_words.hpp"

namespace kavo::config {
namespace {

using util::YamlField;
using util::YamlNodeId;
using util::YamlNodeKind;
using util::YamlRecordReader;
using util::YamlStatus;

// A word's index in `words` is cast to the enumerator, so the list must keep the enum's
// declaration order: "number" is at index 2, which is PipelineInputType::Number. `out` keeps its
// value when the word is refused.
template <typename Enum>
YamlStatus read_enum(YamlRecordReader& reader, YamlNodeId node,
                     std::span<const std::string_view> words, std::string_view name, Enum& out) {
  std::size_t index = 0;
  if (auto status = read_word(reader, node, words, name, index); !status) return status;
  out = static_cast<Enum>(index);
  return {};
}

YamlStatus read_input(YamlRecordReader& reader, YamlNodeId node, PipelineInput& out) {
  static constexpr YamlField kFields[] = {{"name", true}, {"type"}, {"required"}, {"description"}};
  return reader.read_record(
      node, "struct PipelineInput", kFields, [&](std::size_t field, YamlNodeId value) {
        // The case numbers are positions in kFields, so moving a field means renumbering them: 2
        // is "required", and the default branch serves 3, "description".
        switch (field) {
          case 0:
            return reader.read_text(value, out.name);
          case 1:
            return read_enum(reader, value, kInputTypeWords, "enum PipelineInputType", out.type);
          case 2:
            return reader.read_bool(value, out.required);
          default:
            return reader.read_optional_text(value, out.description);
        }
      });
}

YamlStatus read_context(YamlRecordReader& reader, YamlNodeId node, StepContextConfig& out) {
  static constexpr YamlField kFields[] = {{"mode"}};
  return reader.read_record(
      node, "struct StepContextConfig", kFields, [&](std::size_t, YamlNodeId value) {
        return read_enum(reader, value, kContextModeWords, "enum StepContextMode", out.mode);
      });
}

// Each enumerator equals the position of its key in read_raw_step's kFields, so both lists change
// together; kDependsOn is 7, as "depends_on" is there. The enum is unscoped, so its names share
// the namespace with those of PipelineField and must differ from them.
enum StepField : std::size_t {
  kId,
  kAgent,
  kTask,
  kTool,
  kArgs,
  kAsk,
  kChannel,
  kDependsOn,
  kWhen,
  kContext,
};

// Accepts any mix of `agent`, `tool` and `ask`, even none; from_raw judges the combination
// afterwards.
YamlStatus read_raw_step(YamlRecordReader& reader, YamlNodeId node, PipelineStepRaw& out) {
  static constexpr YamlField kFields[] = {
      {"id", true}, {"agent"},   {"task"},       {"tool"}, {"args"},
      {"ask"},      {"channel"}, {"depends_on"}, {"when"}, {"context"},
  };
  return reader.read_record(
      node, "struct PipelineStepRaw", kFields, [&](std::size_t field, YamlNodeId value) {
        switch (static_cast<StepField>(field)) {
          case kId:
            return reader.read_text(value, out.id);
          case kAgent:
            return reader.read_optional_text(value, out.agent);
          case kTask:
            return reader.read_optional_text(value, out.task);
          case kTool:
            return reader.read_optional_text(value, out.tool);
          case kArgs:
            return reader.read_optional(value, out.args, [&](YamlNodeId n, util::YamlValue& v) {
              return reader.read_value(n, v);
            });
          case kAsk:
            return reader.read_optional_text(value, out.ask);
          case kChannel:
            return reader.read_optional_text(value, out.channel);
          case kDependsOn:
            return reader.read_text_list(value, out.depends_on);
          case kWhen:
            return reader.read_optional_text(value, out.when);
          case kContext:
            return reader.read_optional(
                value, out.context,
                [&](YamlNodeId n, StepContextConfig& v) { return read_context(reader, n, v); });
        }
        // Reached only by an index outside the enum, since each enumerator returns above. Leaving
        // out a default lets a compiler warn when a new enumerator is not handled.
        return YamlStatus{};
      });
}

// Each element is read and shaped before the next one, so the first faulty step
// in file order is the one reported.
YamlStatus read_step(YamlRecordReader& reader, YamlNodeId node, PipelineStep& out) {
  PipelineStepRaw raw;
  if (auto status = read_raw_step(reader, node, raw); !status) return status;
  auto step = PipelineStep::from_raw(std::move(raw));
  // A shape fault concerns the whole entry, not one key, so the error is placed at the step's own
  // node.
  if (!step) return reader.error_at(node, std::move(step.error()));
  out = std::move(*step);
  return {};
}

YamlStatus read_mcp_expose(YamlRecordReader& reader, YamlNodeId node, McpExpose& out) {
  static constexpr YamlField kFields[] = {{"name"}, {"description"}, {"mode"}};
  return reader.read_record(
      node, "struct McpExpose", kFields, [&](std::size_t field, YamlNodeId value) {
        switch (field) {
          case 0:
            return reader.read_optional_text(value, out.name);
          case 1:
            return reader.read_optional_text(value, out.description);
          default:
            return read_enum(reader, value, kExposeModeWords, "enum McpExposeMode", out.mode);
        }
      });
}

YamlStatus read_expose(YamlRecordReader& reader, YamlNodeId node, PipelineExpose& out) {
  static constexpr YamlField kFields[] = {{"mcp"}};
  return reader.read_record(
      node, "struct PipelineExpose", kFields, [&](std::size_t, YamlNodeId value) {
        return reader.read_optional(value, out.mcp, [&](YamlNodeId n, McpExpose& v) {
          return read_mcp_expose(reader, n, v);
        });
      });
}

// Follows the rule of StepField: the order is that of kFields in read_pipeline, where "steps" is
// at 3 like kSteps.
enum PipelineField : std::size_t {
  kName,
  kDescription,
  kInputs,
  kSteps,
  kOutput,
  kApprovalChannel,
  kExpose,
};

YamlStatus read_pipeline(YamlRecordReader& reader, YamlNodeId root, PipelineConfig& out) {
  static constexpr YamlField kFields[] = {
      {"name", true}, {"description"},      {"inputs"}, {"steps", true},
      {"output"},     {"approval_channel"}, {"expose"},
  };
  return reader.read_record(
      root, "struct PipelineConfig", kFields, [&](std::size_t field, YamlNodeId value) {
        switch (static_cast<PipelineField>(field)) {
          case kName:
            return reader.read_text(value, out.name);
          case kDescription:
            return reader.read_optional_text(value, out.description);
          case kInputs:
            return reader.read_list(value, out.inputs, [&](YamlNodeId n, PipelineInput& v) {
              return read_input(reader, n, v);
            });
          case kSteps:
            return reader.read_list(value, out.steps, [&](YamlNodeId n, PipelineStep& v) {
              return read_step(reader, n, v);
            });
          case kOutput:
            return read_pipeline_output(reader, value, out.output);
          case kApprovalChannel:
            return reader.read_optional_text(value, out.approval_channel);
          case kExpose:
            return reader.read_optional(value, out.expose, [&](YamlNodeId n, PipelineExpose& v) {
              return read_expose(reader, n, v);
            });
        }
        return YamlStatus{};
      });
}

YamlStatus read_yaml_string(YamlRecordReader& reader, YamlNodeId node, std::string& out) {
  if (!is_yaml_string(reader, node)) return reader.invalid_type(node, "a string");
  out = reader.node(node).text;
  return {};
}

}  // namespace

YamlStatus read_pipeline_output(YamlRecordReader& reader, YamlNodeId node,
                                std::optional<PipelineOutput>& out) {
  // Cleared first and set only on success, so after a null or a fault the caller holds no output
  // rather than an old one.
  out.reset();
  if (reader.is_null(node)) return {};
  // Read as a generic value first: its own faults (a repeated key) come first.
  util::YamlValue generic;
  if (auto status = reader.read_value(node, generic); !status) return status;
  const auto& document = reader.document();
  const YamlNodeId id = document.resolve(node);  // tags are looked through
  if (document.node(id).kind != YamlNodeKind::Mapping) {
    return reader.error_at(node, "`output:` must be a mapping");
  }
  std::optional<YamlNodeId> step;
  std::optional<YamlNodeId> any_of;
  std::string found_keys;
  const auto children = document.children(id);
  // Children alternate key and value, so for `{step: a, note: b}` i is 0 and then 2. Testing i + 1
  // keeps an empty mapping out of the loop and the value within range.
  for (std::size_t i = 0; i + 1 < children.size(); i += 2) {
    if (!is_yaml_string(reader, children[i])) continue;
    const std::string& key = reader.node(children[i]).text;
    if (key == "step") step = children[i + 1];
    if (key == "any_of") any_of = children[i + 1];
    if (!found_keys.empty()) found_keys += ", ";
    found_keys += key;
  }
  // Tested before either shape is read, so neither wins silently. Other keys beside a single
  // `step:` or `any_of:` do not matter here.
  if (step && any_of) {
    return reader.error_at(node, "`output:` cannot specify both `step:` and `any_of:` (ADR-0029)");
  }
  if (step) {
    // Held to the end of the block, so that faults in the value are reported under this key.
    auto scope = reader.enter_key("step");
    StepOutput value;
    if (auto status = read_yaml_string(reader, *step, value.step); !status) return status;
    out = std::move(value);
    return {};
  }
  if (any_of) {
    auto scope = reader.enter_key("any_of");
    const YamlNodeId list = document.resolve(*any_of);
    if (document.node(list).kind != YamlNodeKind::Sequence) {
      return reader.invalid_type(list, "a sequence");
    }
    AnyOfOutput value;
    // File order is kept, as it ranks the candidates. An empty sequence passes and gives no
    // candidates.
    for (YamlNodeId element : document.children(list)) {
      std::string candidate;
      if (auto status = read_yaml_string(reader, element, candidate); !status) return status;
      value.any_of.push_back(std::move(candidate));
    }
    out = std::move(value);
    return {};
  }
  // Neither key was found. `{steps: a}` ends with "found keys: [steps]" and an empty mapping with
  // "found keys: []".
  return reader.error_at(
      node, "`output:` must specify either `step:` or `any_of:`; found keys: [" + found_keys + "]");
}

std::expected<PipelineConfig, util::YamlError> read_pipeline_config(
    std::string_view text, std::vector<std::string>* unknown_keys) {
  // Filled in place by the callback and returned only on success, so a half-read pipeline never
  // leaves this function.
  PipelineConfig config;
  auto status = util::read_yaml_document(
      text,
      [&](YamlRecordReader& reader, YamlNodeId root) {
        return read_pipeline(reader, root, config);
      },
      {}, unknown_keys);
  if (!status) return std::unexpected(std::move(status.error()));
  return config;
}

}  // namespace kavo::config
