#include "cli/project_warnings.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string_view>
#include <variant>

#include "connectors/on_names.hpp"
#include "events/event_kind.hpp"
#include "util/text/escape_controls.hpp"

namespace kavo::cli {
namespace {

// The channels kavo starts of its own: the terminal (`kavo run` with no
// `approvals:` or `--approval terminal`) and the client's under `mcp serve`.
constexpr std::string_view kOwnChannels[] = {"terminal", "mcp_elicitation"};

std::string code_span(std::string_view text) {
  return "`" + util::escape_controls(text, util::Newline::Replace) + "`";
}

void warn_unused_models(const config::LoadedProject& project, std::vector<std::string>& lines) {
  const auto& llm = project.config.llm;
  for (const auto& [name, agent] : project.agents) {
    if (!agent.model || (llm && *agent.model == llm->model)) continue;
    std::string line =
        "warning: agent " + code_span(name) + " asks for model " + code_span(*agent.model);
    if (llm) {
      line += "; every agent uses `llm.model` (" + code_span(llm->model) + ")";
    } else {
      line += ", which is not used: the project has no `llm:` section";
    }
    lines.push_back(std::move(line));
  }
}

// Each entry's name is its `name`, or its type word where it gives none; an
// entry without a type fails the channels' start and defines nothing.
std::vector<std::string> defined_channels(const config::ProjectConfig& config) {
  std::vector<std::string> names;
  for (const auto& entry : config.approvals) {
    const util::YamlValue* type = entry.find("type");
    const std::string* word = type ? type->untagged().as_string() : nullptr;
    if (word == nullptr) continue;
    const util::YamlValue* name = entry.find("name");
    const std::string* text = name ? name->untagged().as_string() : nullptr;
    names.push_back(text ? *text : *word);
  }
  return names;
}

std::string listing(const std::vector<std::string>& names) {
  if (names.empty()) return "none";
  std::string text;
  for (const auto& name : names) {
    if (!text.empty()) text += ", ";
    text += util::escape_controls(name, util::Newline::Replace);
  }
  return text;
}

void warn_unknown_channels(const config::LoadedProject& project, std::vector<std::string>& lines) {
  const auto defined = defined_channels(project.config);
  auto unknown = [&](const std::optional<std::string>& channel) {
    if (!channel) return false;
    if (std::ranges::find(kOwnChannels, *channel) != std::end(kOwnChannels)) return false;
    return std::ranges::find(defined, *channel) == defined.end();
  };
  auto warn = [&](std::string asker, const std::string& channel) {
    lines.push_back("warning: " + asker + " asks approval channel " + code_span(channel) +
                    ", which no `approvals:` entry defines (defined: " + listing(defined) + ")");
  };
  if (unknown(project.config.default_approval_channel)) {
    warn("`default_approval_channel`", *project.config.default_approval_channel);
  }
  for (const auto& [name, pipeline] : project.pipelines) {
    if (unknown(pipeline.approval_channel)) {
      warn("pipeline " + code_span(name), *pipeline.approval_channel);
    }
  }
}

// Only two reasoning channels exist: the terminal's under `run` and `resume`,
// and the client's under `mcp serve`. An `approvals:` entry answers approvals
// alone, so a step naming one waits out its timeout like any other name.
constexpr std::string_view kAnsweredAskChannels[] = {"terminal", "mcp_reasoning"};

void warn_unanswered_asks(const config::LoadedProject& project, std::vector<std::string>& lines) {
  for (const auto& [name, pipeline] : project.pipelines) {
    for (const auto& step : pipeline.steps) {
      const auto* ask = std::get_if<config::AskStep>(&step.kind);
      if (ask == nullptr || !ask->channel) continue;
      if (std::ranges::find(kAnsweredAskChannels, *ask->channel) !=
          std::end(kAnsweredAskChannels)) {
        continue;
      }
      lines.push_back("warning: ask step " + code_span(step.id) + " of pipeline " +
                      code_span(name) + " names channel " + code_span(*ask->channel) +
                      ", which no kavo command answers (`terminal` under `kavo run` and "
                      "`kavo resume`, `mcp_reasoning` under `kavo mcp serve`)");
    }
  }
}

// An output drops every event whose kind tag is not among its normalised `on`
// names, so a name that normalises to no kind is never matched.
void warn_unheard_on_names(const config::LoadedProject& project, std::vector<std::string>& lines) {
  for (const auto& [output, on] : connectors::output_on_names(project.config.outputs)) {
    std::set<std::string_view> said;
    for (const auto& name : on) {
      const std::string normal = connectors::normalise_on_name(name);
      if (events::kind_index_from_tag(normal) || !said.insert(name).second) continue;
      lines.push_back("warning: output " + code_span(output) + " listens for " + code_span(name) +
                      " (" + code_span(normal) + "), which is no event kind");
    }
  }
}

}  // namespace

std::vector<std::string> project_warnings(const config::LoadedProject& project) {
  std::vector<std::string> lines;
  warn_unused_models(project, lines);
  warn_unknown_channels(project, lines);
  warn_unanswered_asks(project, lines);
  warn_unheard_on_names(project, lines);
  return lines;
}

}  // namespace kavo::cli
