// The commands that run a project's Python tools say which tools/*.py files
// brought none: otherwise an exception at import surfaces only later, as an
// "unknown tool" error that never names it.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "config/loader.hpp"

namespace kavo::cli {

// Finds tools through `inner` and hands one warning line per file that failed
// (with its line break) to `warn`: "warning: tools/side.py was not loaded:
// RuntimeError: boom". The file is shown relative to the project root.
class ToolImportWarnings final : public config::PythonToolDiscovery {
 public:
  ToolImportWarnings(config::PythonToolDiscovery& inner, std::function<void(std::string)> warn)
      : inner_(inner), warn_(std::move(warn)) {}

  std::vector<std::string> discover_tool_names(const std::filesystem::path& root) override;
  config::PythonToolsFound discover_tools(const std::filesystem::path& root) override;

 private:
  config::PythonToolDiscovery& inner_;
  std::function<void(std::string)> warn_;
};

// The warning line of one failed file.
[[nodiscard]] std::string tool_import_warning(const std::filesystem::path& root,
                                              const config::PythonToolProblem& problem);

}  // namespace kavo::cli
