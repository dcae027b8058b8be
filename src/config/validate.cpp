/*
 * Checks a loaded pipeline against its agents, its tools and its own step ids, and stops at the
 * first fault. validate_pipeline builds a PipelineChecker, which indexes the step ids and then
 * runs its checks in a fixed order: unique ids, then kind, depends_on and `when:` for each step in
 * file order, and last the pipeline output. The collect_step_refs overloads pull step ids out of
 * text or a YAML tree, and the checks compare those ids with the step's depends_on and with the
 * index. Conditions are only parsed for syntax here, through evaluate_when, whose true or false
 * result is ignored.
 */
#include "config/validate.hpp"

#include <algorithm>
#include <unordered_set>

#include "config/when_expr.hpp"

namespace kavo::config {
namespace {

constexpr std::string_view kMcpPrefix = "mcp__";
// A reference is this opening, a step id, kRefSuffix and a closing brace, as in
// `${steps.build.output}`. The fault messages spell the same form out by hand, so a change here
// has to be repeated there.
constexpr std::string_view kRefOpen = "${steps.";
constexpr std::string_view kRefSuffix = ".output";
// The `{id}` and `{step}` placeholders are replaced by fill.
constexpr const char* kAddToDependsOn = "add `{id}` to step `{step}`'s depends_on list";
constexpr const char* kWhenGrammarHint =
    "grammar: VALUE (==|!=) VALUE (&&|\\|\\| VALUE (==|!=) VALUE)*, values are bare tokens or "
    "single-quoted strings (ADR-0028)";

bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// An empty list gives an empty string, so a hint such as "available agents: " then ends after its
// label.
std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

// Ids in order of first appearance; the set keeps a text with many distinct
// references linear.
struct RefCollector {
  std::vector<std::string> ids;
  std::unordered_set<std::string> seen;

  void add(std::string_view id) {
    if (seen.emplace(id).second) ids.emplace_back(id);
  }
};

// Appends to refs instead of returning a list, so that collect_from_value can share one collector,
// and its duplicate check, across a whole tree.
void collect_from_text(std::string_view text, RefCollector& refs) {
  // The opening alone takes 8 bytes, so a shorter text has no room for it and a closing brace.
  if (text.size() < 9) return;
  std::size_t at = text.find(kRefOpen);
  while (at != std::string_view::npos) {
    const std::size_t inner_start = at + kRefOpen.size();
    const std::size_t close = text.find('}', inner_start);
    // Without a closing brace here there is none further on either.
    if (close == std::string_view::npos) return;
    const std::string_view inner = text.substr(inner_start, close - inner_start);
    // The strict comparison drops an empty id: `${steps..output}` has the inner text `.output`, 7
    // bytes, no longer than the suffix. In `${steps.build.output}` the inner text has 12 bytes,
    // and cutting 7 leaves `build`. Other text after the opening, such as `${steps.build.status}`,
    // is passed over without a fault.
    if (inner.size() > kRefSuffix.size() && inner.ends_with(kRefSuffix)) {
      refs.add(inner.substr(0, inner.size() - kRefSuffix.size()));
    }
    at = text.find(kRefOpen, close + 1);
  }
}

// Walks the tree depth first, in document order, which gives the ids their order of first
// appearance.
void collect_from_value(const util::YamlValue& value, RefCollector& refs) {
  if (const auto* text = value.as_string()) {
    collect_from_text(*text, refs);
  } else if (const auto* sequence = value.as_sequence()) {
    for (const auto& element : *sequence) collect_from_value(element, refs);
  } else if (const auto* mapping = value.as_mapping()) {
    for (const auto& entry : *mapping) {
      collect_from_value(entry.key, refs);
      collect_from_value(entry.value, refs);
    }
  }
  // Numbers, booleans, nulls and tagged values hold no references.
}

// Takes the template by value and edits that copy. Each search resumes behind the inserted value,
// so an id that itself contains `{id}` cannot make the loop run forever.
std::string fill(std::string text, std::string_view id, std::string_view step) {
  auto replace = [&text](std::string_view placeholder, std::string_view value) {
    for (std::size_t at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size())) {
      text.replace(at, placeholder.size(), value);
    }
  };
  replace("{id}", id);
  replace("{step}", step);
  return text;
}

// The state of one validate_pipeline call.
class PipelineChecker {
 public:
  // Keeps references to all three arguments, so they must outlive the checker. The step index is
  // built here because the checks look up ids of later steps too, not just of those already
  // visited.
  PipelineChecker(const PipelineConfig& pipeline, const AgentMap& agents, const KnownTools& known)
      : pipeline_(pipeline),
        agents_(agents),
        known_(known),
        file_("pipelines/" + pipeline.name + ".yml") {
    for (const auto& step : pipeline.steps) {
      if (step_set_.insert(step.id).second) step_ids_.push_back(step.id);
    }
  }

  // The order decides which fault is reported when a pipeline has several. Ids come first because
  // the later checks look steps up by id alone, and check_when relies on check_depends_on having
  // passed for the same step.
  std::expected<void, ConfigError> run() {
    if (auto result = check_unique_ids(); !result) return result;
    for (const auto& step : pipeline_.steps) {
      if (auto result = check_kind(step); !result) return result;
      if (auto result = check_depends_on(step); !result) return result;
      if (auto result = check_when(step); !result) return result;
    }
    return check_output();
  }

 private:
  // The checks build their errors here, so that each one carries the pipeline's file name.
  std::unexpected<ConfigError> fault(std::string message, std::string hint) const {
    return std::unexpected(ConfigError::validation(std::move(message), std::move(hint), file_));
  }
  std::string available_steps() const { return "available steps: " + join(step_ids_); }
  bool is_step(std::string_view id) const { return step_set_.contains(std::string(id)); }

  // A step's depends_on as a set, so that a step with many references and a long
  // depends_on list stays linear; empty when there is nothing to look up.
  static std::unordered_set<std::string_view> depends_on_set(const PipelineStep& step,
                                                             const std::vector<std::string>& ids) {
    if (ids.empty()) return {};
    // The views point into step.depends_on, so the set must not outlive the step.
    return {step.depends_on.begin(), step.depends_on.end()};
  }

  // A repeated id would make the second step silently never run.
  std::expected<void, ConfigError> check_unique_ids() const {
    std::unordered_set<std::string_view> seen;
    for (const auto& step : pipeline_.steps) {
      if (!seen.insert(step.id).second) {
        return fault("duplicate step id `" + step.id + "`",
                     "step ids must be unique within a pipeline");
      }
    }
    return {};
  }

  // Agent and tool names are looked up first; a tool step's args and an ask step's prompt then go
  // on to check_refs.
  std::expected<void, ConfigError> check_kind(const PipelineStep& step) const {
    if (const auto* agent = std::get_if<AgentStep>(&step.kind)) {
      if (agents_.contains(agent->agent)) return {};
      std::vector<std::string> names;
      // AgentMap is an ordered map, so the hint lists the names sorted.
      for (const auto& [name, config] : agents_) names.push_back(name);
      return fault("step `" + step.id + "` references unknown agent `" + agent->agent + "`",
                   "available agents: " + join(names));
    }
    if (const auto* tool = std::get_if<ToolStep>(&step.kind)) {
      if (!is_known_tool(known_, tool->tool)) {
        return fault("tool step `" + step.id + "` references unknown tool `" + tool->tool + "`",
                     "known tools: " + join(known_tool_names(known_)));
      }
      // The two phrases become part of the message, for example "tool step `deploy` references
      // `${steps.build.output}` in args but `build` is not in depends_on".
      return check_refs(step, collect_step_refs(tool->args), "tool step", " in args but ", true);
    }
    // What is neither an agent nor a tool step is taken to be an ask step. std::get throws
    // std::bad_variant_access for another alternative, so a new step kind needs its own branch
    // above this line.
    const auto& ask = std::get<AskStep>(step.kind);
    return check_refs(step, collect_step_refs(ask.ask), "ask step", " in its prompt but ", false);
  }

  // References in a tool's args or an ask prompt: each id must be waited for and
  // must exist, in that order. A tool's args may read the tool step itself; a
  // prompt cannot read the answer it asks for, so an ask step gets no such pass.
  std::expected<void, ConfigError> check_refs(const PipelineStep& step,
                                              const std::vector<std::string>& ids,
                                              std::string_view what, std::string_view where,
                                              bool may_read_itself) const {
    const auto waits_for = depends_on_set(step, ids);
    for (const auto& id : ids) {
      // Skips both tests below, so a tool step need not list itself in depends_on.
      if (may_read_itself && id == step.id) continue;
      const std::string ref = "`${steps." + id + ".output}`";
      if (!waits_for.contains(id)) {
        return fault(std::string(what) + " `" + step.id + "` references " + ref +
                         std::string(where) + "`" + id + "` is not in depends_on",
                     fill(kAddToDependsOn, id, step.id));
      }
      // Reached only for an id that depends_on lists but no step has. As check_kind runs before
      // check_depends_on, the fault then names the reference and not the depends_on entry.
      if (!is_step(id)) {
        return fault(std::string(what) + " `" + step.id + "` references unknown step " + ref,
                     available_steps());
      }
    }
    return {};
  }

  std::expected<void, ConfigError> check_depends_on(const PipelineStep& step) const {
    for (const auto& entry : step.depends_on) {
      if (!is_step(entry)) {
        return fault("step `" + step.id + "` depends on unknown step `" + entry + "`",
                     available_steps());
      }
    }
    return {};
  }

  std::expected<void, ConfigError> check_when(const PipelineStep& step) const {
    if (!step.when) return {};
    // Tested before parsing, so even a condition without references, such as `a == a`, is refused
    // on a step that waits for nothing.
    if (step.depends_on.empty()) {
      return fault("step `" + step.id +
                       "` has `when:` but no `depends_on` \u2014 nothing has happened yet to "
                       "branch on",
                   "either remove `when:` or add the steps it reads from to `depends_on`");
    }
    // Parsed as written, placeholders included, only to report syntax faults.
    if (auto parsed = evaluate_when(*step.when); !parsed) {
      return fault(
          "step `" + step.id + "` has invalid `when:` expression: " + parsed.error().message(),
          kWhenGrammarHint);
    }
    // Works on the raw condition text, so references inside single quotes are found as well.
    const auto ids = collect_step_refs(*step.when);
    const auto waits_for = depends_on_set(step, ids);
    for (const auto& id : ids) {
      const std::string ref = "`${steps." + id + ".output}`";
      // Existence comes first here, unlike in check_refs. The entries of depends_on are already
      // known to be steps, so with the tests swapped an unknown id would be reported as missing
      // from depends_on, with a hint to add it.
      if (!is_step(id)) {
        return fault("step `" + step.id + "` `when:` references unknown step " + ref,
                     available_steps());
      }
      if (!waits_for.contains(id)) {
        return fault("step `" + step.id + "` `when:` references " + ref + " but `" + id +
                         "` is not in depends_on \u2014 would race against an unrelated branch",
                     fill(kAddToDependsOn, id, step.id));
      }
    }
    return {};
  }

  // A pipeline without an output passes. Otherwise the output names either one step or an `any_of`
  // list, and each name must be a step of this pipeline.
  std::expected<void, ConfigError> check_output() const {
    if (!pipeline_.output) return {};
    if (const auto* single = std::get_if<StepOutput>(&*pipeline_.output)) {
      if (is_step(single->step)) return {};
      return fault("output references unknown step `" + single->step + "`", available_steps());
    }
    const auto& candidates = std::get<AnyOfOutput>(*pipeline_.output).any_of;
    if (candidates.empty()) {
      return fault("output `any_of:` must list at least one step",
                   "add the candidate terminal steps in priority order");
    }
    std::unordered_set<std::string_view> seen;
    for (const auto& candidate : candidates) {
      if (!is_step(candidate)) {
        return fault("output `any_of:` references unknown step `" + candidate + "`",
                     available_steps());
      }
      // Comes after the existence test, so an unknown step listed twice is reported as unknown and
      // not as a repeat.
      if (!seen.insert(candidate).second) {
        return fault("output `any_of:` lists `" + candidate + "` more than once",
                     "ordered-first-wins makes duplicates unreachable; remove the repeat");
      }
    }
    return {};
  }

  const PipelineConfig& pipeline_;
  const AgentMap& agents_;
  const KnownTools& known_;
  // For a pipeline named `deploy` this is "pipelines/deploy.yml".
  std::string file_;
  std::unordered_set<std::string> step_set_;
  std::vector<std::string> step_ids_;  // each id once, in file order
};

}  // namespace

// Tries exact matches in the built-in, declared and Python names first, and only then the MCP
// form, where the server must be listed but the tool part is not checked.
bool is_known_tool(const KnownTools& known, std::string_view name) {
  if (std::find(kBuiltinToolNames.begin(), kBuiltinToolNames.end(), name) !=
      kBuiltinToolNames.end()) {
    return true;
  }
  if (contains(known.declared_tools, name) || contains(known.python_tools, name)) return true;
  if (!name.starts_with(kMcpPrefix)) return false;
  const std::string_view rest = name.substr(kMcpPrefix.size());
  // The first `__` ends the server name: `mcp__files__read` leaves `files__read`, the separator is
  // at 5 and `files` is looked up. A name without a second `__`, such as `mcp__files`, is unknown.
  const std::size_t separator = rest.find("__");
  return separator != std::string_view::npos &&
         contains(known.mcp_servers, rest.substr(0, separator));
}

// The lists are joined as they are, so a name found in two of them appears twice. MCP servers
// appear by bare name, without the `mcp__` prefix.
std::vector<std::string> known_tool_names(const KnownTools& known) {
  std::vector<std::string> names(kBuiltinToolNames.begin(), kBuiltinToolNames.end());
  names.insert(names.end(), known.declared_tools.begin(), known.declared_tools.end());
  names.insert(names.end(), known.python_tools.begin(), known.python_tools.end());
  names.insert(names.end(), known.mcp_servers.begin(), known.mcp_servers.end());
  return names;
}

std::vector<std::string> collect_step_refs(std::string_view text) {
  RefCollector refs;
  collect_from_text(text, refs);
  // The explicit move is needed because a member of a local object is not moved on return by
  // itself; without it the vector would be copied.
  return std::move(refs.ids);
}

std::vector<std::string> collect_step_refs(const util::YamlValue& value) {
  RefCollector refs;
  collect_from_value(value, refs);
  return std::move(refs.ids);
}

std::expected<void, ConfigError> validate_pipeline(const PipelineConfig& pipeline,
                                                   const AgentMap& agents,
                                                   const KnownTools& known) {
  // The checker is a temporary, so the references it holds are used only during this call.
  return PipelineChecker(pipeline, agents, known).run();
}

}  // namespace kavo::config
