#include "cli/tool_import_warnings.hpp"

#include <string_view>

#include "util/text/escape_controls.hpp"

namespace kavo::cli {

namespace fs = std::filesystem;

std::string tool_import_warning(const fs::path& root, const config::PythonToolProblem& problem) {
  fs::path shown = problem.file.lexically_relative(root);
  if (shown.empty() || *shown.begin() == "..") shown = problem.file;
  // An import failure is the exception alone; the other stages keep their name.
  std::string_view reason = problem.message;
  if (constexpr std::string_view import = "import: "; reason.starts_with(import)) {
    reason.remove_prefix(import.size());
  }
  // The exception text may span lines or hold the file's bytes: one line, no
  // control character of theirs on the terminal.
  return "warning: " + util::escape_controls(shown.string(), util::Newline::Replace) +
         " was not loaded: " + util::escape_controls(reason, util::Newline::Replace) + "\n";
}

config::PythonToolsFound ToolImportWarnings::discover_tools(const fs::path& root) {
  config::PythonToolsFound found = inner_.discover_tools(root);
  for (const auto& problem : found.problems) warn_(tool_import_warning(root, problem));
  return found;
}

std::vector<std::string> ToolImportWarnings::discover_tool_names(const fs::path& root) {
  config::PythonToolsFound found = discover_tools(root);
  std::vector<std::string> names;
  names.reserve(found.tools.size());
  for (auto& tool : found.tools) names.push_back(std::move(tool.name));
  return names;
}

}  // namespace kavo::cli
