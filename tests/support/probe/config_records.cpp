// Probe subcommands for the agent, tool and pipeline records, the when-language,
// DAG levels and the project loader.
#include <iostream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "config/agent.hpp"
#include "config/config_error.hpp"
#include "config/dag.hpp"
#include "config/loader.hpp"
#include "config/pipeline.hpp"
#include "config/tool.hpp"
#include "config/when_expr.hpp"
#include "probe.hpp"

namespace kavo::probe {
namespace {

using Json = nlohmann::ordered_json;

// An absent optional becomes JSON null, not a missing key, so a record prints the same keys
// whether or not a field was set. T must convert to Json by itself; nested structs go through the
// overload that takes a converter.
template <typename T>
Json optional_json(const std::optional<T>& value) {
  // Parentheses matter here: with nlohmann, brace-initialising from a single value can yield a
  // one-element array instead of the value.
  return value ? Json(*value) : Json(nullptr);
}

// For types with no JSON conversion of their own. The converter runs only when a value is present,
// so it never has to handle the empty case.
template <typename T, typename F>
Json optional_json(const std::optional<T>& value, F&& to_json) {
  return value ? to_json(*value) : Json(nullptr);
}

// Sorted keys, as the value's own JSON form has them.
Json sorted_json(const nlohmann::json& value) {
  // nlohmann::json holds object keys in sorted order and the ordered Json keeps the order it
  // parses, so the trip through text carries the sorting over: {"b":1,"a":2} comes out as
  // {"a":2,"b":1}. Invalid UTF-8 is replaced in the dump, where the default handler would throw.
  return Json::parse(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Json policy_json(const config::PolicyConfig& p) {
  // Json keeps insertion order, so the order of the entries here is the order printed. The same
  // holds for the other record builders, and moving an entry changes the probe's output.
  return Json{{"enabled", p.enabled},
              {"allow", p.allow},
              {"deny", p.deny},
              {"require_approval", p.require_approval}};
}

Json agent_json(const config::AgentConfig& a) {
  return Json{{"name", a.name},
              {"description", optional_json(a.description)},
              {"model", optional_json(a.model)},
              {"system_prompt", optional_json(a.system_prompt)},
              {"tools", a.tools},
              {"max_iterations", optional_json(a.max_iterations)},
              {"timeout_secs", optional_json(a.timeout_secs)},
              {"policy", optional_json(a.policy, policy_json)}};
}

// Indexed by the numeric value of the HTTP method enum, with no bounds check. The names must stay
// in enumerator order starting from 0, and a new enumerator needs its name here too.
constexpr const char* kMethodNames[] = {"GET", "POST", "PUT", "PATCH", "DELETE"};

// The result is an object with a single key naming the variant alternative, "Http" or "Shell",
// with that alternative's fields beneath it.
Json implementation_json(const config::ImplementationConfig& implementation) {
  if (const auto* http = std::get_if<config::HttpImplementation>(&implementation.value)) {
    // Starting from an explicit object makes an empty header list print as {}; a default Json
    // would print as null.
    Json headers = Json::object();
    for (const auto& [name, value] : http->headers) headers[name] = value;
    return Json{{"Http", Json{{"method", kMethodNames[static_cast<int>(http->method)]},
                              {"url", http->url},
                              {"headers", headers},
                              {"body_template", optional_json(http->body_template)}}}};
  }
  // Whatever is not HTTP is taken to be shell. With a further alternative in the variant, std::get
  // would throw std::bad_variant_access, so add a branch before this line.
  const auto& shell = std::get<config::ShellImplementation>(implementation.value);
  return Json{{"Shell", Json{{"command_template", shell.command_template},
                             {"timeout_secs", optional_json(shell.timeout_secs)}}}};
}

Json tool_json(const config::ToolConfig& t) {
  // The parameters are free-form JSON and go through sorted_json, while the fixed keys around them
  // keep the order written here.
  return Json{{"name", t.name},
              {"description", t.description},
              {"parameters", sorted_json(t.parameters)},
              {"requires_approval", optional_json(t.requires_approval)},
              {"no_resume", optional_json(t.no_resume)},
              {"implementation", implementation_json(t.implementation)}};
}

// Indexed by the input type's enum value, like the method names: 0 gives "string", 4 gives
// "object". The two mode tables that follow work the same way.
constexpr const char* kInputTypeNames[] = {"string",  "integer", "number",
                                           "boolean", "object",  "array"};
constexpr const char* kContextModeNames[] = {"inherit", "fresh"};
constexpr const char* kExposeModeNames[] = {"sync", "async"};

Json step_kind_json(const config::StepKind& kind) {
  if (const auto* agent = std::get_if<config::AgentStep>(&kind)) {
    return Json{{"Agent", Json{{"agent", agent->agent}, {"task", agent->task}}}};
  }
  if (const auto* tool = std::get_if<config::ToolStep>(&kind)) {
    // The arguments are held as a YAML value, so they are converted to JSON first and then sorted;
    // the key order in the pipeline file does not show in the output.
    return Json{{"Tool", Json{{"tool", tool->tool},
                              {"args", sorted_json(util::yaml_to_json(tool->args))}}}};
  }
  // Reached only when the step is neither an agent nor a tool step; std::get throws if the variant
  // holds anything but an AskStep.
  const auto& ask = std::get<config::AskStep>(kind);
  return Json{{"Ask", Json{{"ask", ask.ask}, {"channel", optional_json(ask.channel)}}}};
}

Json step_json(const config::PipelineStep& s) {
  // The condition is printed as the record holds it and is not evaluated; the when commands do
  // that.
  return Json{{"id", s.id},
              {"depends_on", s.depends_on},
              {"when", optional_json(s.when)},
              {"context",
               optional_json(s.context,
                             [](const config::StepContextConfig& c) {
                               return Json{{"mode", kContextModeNames[static_cast<int>(c.mode)]}};
                             })},
              {"kind", step_kind_json(s.kind)}};
}

Json output_json(const config::PipelineOutput& output) {
  if (const auto* single = std::get_if<config::StepOutput>(&output)) {
    return Json{{"StepOutput", Json{{"step", single->step}}}};
  }
  return Json{{"AnyOfOutput", Json{{"any_of", std::get<config::AnyOfOutput>(output).any_of}}}};
}

// Two levels of absence stay distinct: an expose block without mcp prints {"mcp": null}, while a
// pipeline without the block prints null for "expose" itself.
Json expose_json(const config::PipelineExpose& e) {
  return Json{{"mcp", optional_json(e.mcp, [](const config::McpExpose& m) {
                 return Json{{"name", optional_json(m.name)},
                             {"description", optional_json(m.description)},
                             {"mode", kExposeModeNames[static_cast<int>(m.mode)]}};
               })}};
}

Json pipeline_json(const config::PipelineConfig& p) {
  // Created as an array so that a pipeline without inputs prints [], not null; the steps are
  // handled alike.
  Json inputs = Json::array();
  for (const auto& input : p.inputs) {
    inputs.push_back(Json{{"name", input.name},
                          {"type", kInputTypeNames[static_cast<int>(input.type)]},
                          {"required", input.required},
                          {"description", optional_json(input.description)}});
  }
  Json steps = Json::array();
  // Steps appear in the order the record lists them, not in dependency order; levels_command shows
  // the latter.
  for (const auto& step : p.steps) steps.push_back(step_json(step));
  return Json{{"name", p.name},
              {"description", optional_json(p.description)},
              {"inputs", inputs},
              {"steps", steps},
              {"output", optional_json(p.output, output_json)},
              {"approval_channel", optional_json(p.approval_channel)},
              {"expose", optional_json(p.expose, expose_json)}};
}

int print_json(const Json& json) {
  // An indent of -1 keeps the whole record on one line, and the replace handler keeps a string
  // with invalid UTF-8 from throwing.
  std::cout << json.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
  return 0;
}

// The one-line text, then the fields a fuller diagnostic would show: the
// reader's message (and, for single record files, its span) or the hint.
int print_config_error(const config::ConfigError& error, bool with_span) {
  // Diagnostics go to standard error, so standard output carries only results.
  std::cerr << error.message() << "\n";
  if (const auto* yaml = error.get_if<config::ConfigError::InvalidYaml>()) {
    std::cerr << "message: " << yaml->message << "\n";
    if (with_span) std::cerr << "span: " << yaml->span.offset << " " << yaml->span.length << "\n";
  }
  if (const auto* validation = error.get_if<config::ConfigError::Validation>()) {
    std::cerr << "message: " << validation->message << "\n"
              << "hint: " << validation->hint << "\n";
  }
  return 1;
}

// Reads one record file as written (no template substitution) and prints it.
template <typename Read, typename ToJson>
int record_command(std::span<const std::string> args, const char* usage, const Read& read,
                   const ToJson& to_json) {
  if (args.size() != 1) return usage_error(usage);
  const std::string& path = args[0];
  const auto text = read_file(path);
  // A failed read is wrapped as a ConfigError so that it is reported in the same form as a YAML
  // error.
  if (!text) return print_config_error(config::ConfigError::read_file(path, text.error()), true);
  auto record = read(*text, nullptr);
  if (!record)
    return print_config_error(config::ConfigError::invalid_yaml(path, *text, record.error()), true);
  return print_json(to_json(*record));
}

int agent_command(std::span<const std::string> args) {
  return record_command(args, "agent FILE", config::read_agent_config, agent_json);
}

int tool_command(std::span<const std::string> args) {
  return record_command(args, "tool FILE", config::read_tool_config, tool_json);
}

int pipeline_command(std::span<const std::string> args) {
  return record_command(args, "pipeline FILE", config::read_pipeline_config, pipeline_json);
}

int levels_command(std::span<const std::string> args) {
  if (args.size() != 1) return usage_error("levels FILE");
  // Unlike pipeline_command, this goes through the loader's own entry point, so loading errors
  // surface before the levels are computed.
  auto pipeline = config::load_pipeline_file(args[0], {});
  if (!pipeline) return fail(pipeline.error().message());
  auto levels = config::dag_levels(*pipeline);
  if (!levels) return fail(levels.error().message());
  for (const auto& level : *levels) {
    std::string line;
    // The separator is added only once the line has text, so a level holding b and c prints as "b,
    // c".
    for (const auto& id : level) line += (line.empty() ? "" : ", ") + id;
    std::cout << line << "\n";
  }
  return 0;
}

// Names come out in the map's iteration order. An empty map gives an empty string, which leaves
// just the label on the line that load_command prints.
template <typename Map>
std::string joined_names(const Map& map) {
  std::string out;
  for (const auto& [name, record] : map) out += (out.empty() ? "" : ", ") + name;
  return out;
}

int load_command(std::span<const std::string> args) {
  if (args.size() != 1) return usage_error("load DIR");
  auto project = config::load_project(args[0]);
  if (!project) return print_config_error(project.error(), false);
  // Nothing is printed until the whole project has loaded, so a failure never follows an "ok".
  std::cout << "ok\n"
            << "agents: " << joined_names(project->agents) << "\n"
            << "pipelines: " << joined_names(project->pipelines) << "\n"
            << "tools: " << joined_names(project->tools) << "\n";
  return 0;
}

int agent_of_command(std::span<const std::string> args) {
  if (args.size() != 2) return usage_error("agent-of DIR NAME");
  auto project = config::load_project(args[0]);
  if (!project) return print_config_error(project.error(), false);
  // Looks up the agent as the loader holds it, by exact name, whereas agent_command reads a single
  // file without loading a project.
  auto it = project->agents.find(args[1]);
  if (it == project->agents.end()) return fail("no agent `" + args[1] + "` in the project");
  return print_json(agent_json(it->second));
}

// A condition that evaluates to false is still a successful run and returns 0; only an expression
// that cannot be parsed goes through fail.
int print_when_result(const std::expected<bool, config::WhenParseError>& result) {
  if (!result) return fail(result.error().message());
  std::cout << (*result ? "true" : "false") << "\n";
  return 0;
}

int when_command(std::span<const std::string> args) {
  if (args.size() != 1) return usage_error("when EXPR");
  return print_when_result(config::evaluate_when(args[0]));
}

// Each NAME=VALUE fills "${NAME}" inside the condition's value tokens.
int when_filled_command(std::span<const std::string> args) {
  constexpr const char* kUsage = "when-filled EXPR NAME=VALUE...";
  // EXPR alone is accepted: with no values, the filler hands each token back unchanged.
  if (args.empty()) return usage_error(kUsage);
  std::map<std::string, std::string> values;
  for (const auto& arg : args.subspan(1)) {
    // Splits at the first '=', so a value may itself contain one: "A=x=y" maps "${A}" to "x=y". A
    // repeated name keeps its last value.
    const auto eq = arg.find('=');
    if (eq == std::string::npos) return usage_error(kUsage);
    values["${" + arg.substr(0, eq) + "}"] = arg.substr(eq + 1);
  }
  // Captures the map by reference, so the filler must not outlive this call. It makes a single
  // pass over the token from left to right.
  config::WhenValueFiller fill = [&values](std::string_view token) {
    std::string out;
    std::size_t at = 0;
    while (at < token.size()) {
      bool replaced = false;
      if (token[at] == '$') {
        // As long as no name contains '}', no placeholder is a prefix of another, so at most one
        // can match here and the map's order does not matter.
        for (const auto& [placeholder, value] : values) {
          if (token.substr(at, placeholder.size()) == placeholder) {
            out += value;
            // Moves past the placeholder without rescanning the inserted text: with A=${B}, the
            // token "${A}" becomes the literal "${B}" even if B is given too.
            at += placeholder.size();
            replaced = true;
            break;
          }
        }
      }
      // A lone '$' or an unknown placeholder is copied through one character at a time.
      if (!replaced) out += token[at++];
    }
    return out;
  };
  return print_when_result(config::evaluate_when_filled(args[0], fill));
}

// The usage text in these registrations repeats the one each command passes to usage_error, so
// change both together.
KAVO_PROBE_COMMAND("agent", "agent FILE", agent_command);
KAVO_PROBE_COMMAND("tool", "tool FILE", tool_command);
KAVO_PROBE_COMMAND("pipeline", "pipeline FILE", pipeline_command);
KAVO_PROBE_COMMAND("levels", "levels FILE", levels_command);
KAVO_PROBE_COMMAND("load", "load DIR", load_command);
KAVO_PROBE_COMMAND("agent-of", "agent-of DIR NAME", agent_of_command);
KAVO_PROBE_COMMAND("when", "when EXPR", when_command);
KAVO_PROBE_COMMAND("when-filled", "when-filled EXPR NAME=VALUE...", when_filled_command);

}  // namespace
}  // namespace kavo::probe
