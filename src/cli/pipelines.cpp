/*
 * Renders a project's pipeline folder as a styled text listing. The command takes a sorted path
 * list from `list_pipeline_files`, loads each path with an empty variable map, and writes either a
 * block from `pipeline_block` or a skip notice, so one broken file does not end the listing. The
 * helpers only build strings; all writing goes through the `CommandOutput` handed in, and the
 * wrapper at the end is what ties it to the process's own streams.
 */
#include "cli/pipelines.hpp"

#include <algorithm>

#include "cli/commands.hpp"
#include "cli/setup.hpp"
#include "config/loader.hpp"
#include "util/text/escape_controls.hpp"

namespace kavo::cli {

namespace fs = std::filesystem;

namespace {

// Written whether or not the output is a terminal.
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

// An empty list gives an empty string, so callers that want a word such as "none" test for
// emptiness themselves.
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

std::string dim(std::string_view text) {
  return std::string(kDim) + std::string(text) + std::string(kReset);
}

// The label follows the alternative held in `kind`: agent `writer` gives "writer", tool `grep`
// gives "tool:grep", and an ask step with no channel gives "ask:caller". `Label` needs an overload
// for each kind of step, or the visit does not compile.
std::string step_label(const config::PipelineStep& step) {
  struct Label {
    std::string operator()(const config::AgentStep& s) const { return s.agent; }
    std::string operator()(const config::ToolStep& s) const { return "tool:" + s.tool; }
    std::string operator()(const config::AskStep& s) const {
      return "ask:" + s.channel.value_or("caller");
    }
  };
  return std::visit(Label{}, step.kind);
}

// Lines for the description and the output appear only when those are set; inputs and steps are
// always shown. A step `b` run by agent `writer` after `a` reads "· b (writer) ← [a]", leaving out
// the styling.
std::string pipeline_block(const config::PipelineConfig& pipeline) {
  std::string out = std::string(kBold) + pipeline.name + std::string(kReset) + "\n";
  if (pipeline.description) out += "  " + dim("description") + ": " + *pipeline.description + "\n";
  std::vector<std::string> inputs;
  for (const auto& input : pipeline.inputs) inputs.push_back(input.name);
  out += "  " + dim("inputs") + ": [" + (inputs.empty() ? "none" : joined(inputs)) + "]\n";
  out += "  " + dim("steps") + ": " + std::to_string(pipeline.steps.size()) + "\n";
  for (const auto& step : pipeline.steps) {
    out += "    " + dim("·") + " " + step.id + " " + dim("(" + step_label(step) + ")");
    if (!step.depends_on.empty()) out += " ← [" + joined(step.depends_on) + "]";
    out += "\n";
  }
  if (pipeline.output) {
    out += "  " + dim("output") + ": ";
    // `get_if` wants a pointer, hence the address of the optional's content. The other branch uses
    // `std::get`, which would throw if a third form of output were added without a case here.
    if (const auto* single = std::get_if<config::StepOutput>(&*pipeline.output)) {
      out += single->step;
    } else {
      out += "any_of [" + joined(std::get<config::AnyOfOutput>(*pipeline.output).any_of) + "]";
    }
    out += "\n";
  }
  out += "\n";
  return out;
}

// Expects the bare file name. The comparison is case-sensitive and looks at the last dot only:
// "a.b.yaml" passes, "a.YML" does not.
bool is_pipeline_file_name(const fs::path& name) {
  // A name like ".yml" has no extension: its only dot starts it.
  const fs::path extension = name.extension();
  return extension == ".yml" || extension == ".yaml";
}

}  // namespace

std::expected<std::vector<fs::path>, std::string> list_pipeline_files(const fs::path& dir) {
  std::error_code error;
  fs::directory_iterator entries(dir, error);
  if (error) return std::unexpected("failed to read pipelines/: " + error.message());
  std::vector<fs::path> paths;
  for (const fs::directory_iterator end; entries != end; entries.increment(error)) {
    if (error) break;
    if (is_pipeline_file_name(entries->path().filename())) paths.push_back(entries->path());
  }
  // Directory iteration has no defined order; sorting keeps the listing the same from run to run.
  std::sort(paths.begin(), paths.end());
  return paths;
}

std::expected<void, std::string> pipelines_command(const fs::path& project_dir,
                                                   CommandOutput& output) {
  const fs::path dir = project_dir / "pipelines";
  std::error_code error;
  // A missing folder, a plain file of that name and a failed status query all give false here, and
  // so the same message.
  if (!fs::is_directory(dir, error)) {
    return std::unexpected("no pipelines/ directory in " + project_dir.string() +
                           ". Run `kavo init` first.");
  }
  auto paths = list_pipeline_files(dir);
  if (!paths) return std::unexpected(paths.error());
  if (paths->empty()) {
    output.out("No pipelines found in " + dir.string() + ".\n");
    return {};
  }
  // Counts the files found before any is loaded: with three files of which one is broken, it says
  // 3 and two blocks follow.
  output.out(std::string(kBold) + "Pipelines" + std::string(kReset) + ": " +
             std::to_string(paths->size()) + " found in " + dir.string() + "\n\n");
  const config::TemplateVariables no_variables;
  for (const fs::path& path : *paths) {
    auto pipeline = config::load_pipeline_file(path, no_variables);
    if (!pipeline) {
      output.err(dim("[skip]") + " " + path.string() + ": failed to parse (" +
                 pipeline.error().message() + ")\n");
      // Where the reader stopped and why, as `kavo run` shows it. It can quote
      // the file's bytes: none of their control characters reach the terminal.
      if (auto detail = pipeline.error().detail(); detail && !detail->empty()) {
        output.err(util::escape_controls(*detail, util::Newline::Replace) + "\n");
      }
      continue;
    }
    output.out(pipeline_block(*pipeline));
  }
  return {};
}

CommandResult run_pipelines_command(const Pipelines& args) {
  auto dir = resolve_project_dir(args.dir);
  if (!dir) return std::unexpected(dir.error());
  return pipelines_command(*dir, process_streams());
}

}  // namespace kavo::cli
