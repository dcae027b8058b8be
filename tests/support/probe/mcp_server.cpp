// MCP server subcommands: the pipeline filter of `mcp serve`.
#include <iostream>
#include <span>
#include <string>
#include <vector>

#include "mcp_server/pipeline_filter.hpp"
#include "probe.hpp"

namespace kavo::probe {
namespace {

constexpr const char* kFilterUsage = "mcp-filter [--include GLOB]... [--exclude GLOB]... NAME...";

int filter_command(std::span<const std::string> args) {
  // Options and names may be mixed freely, and both options can be repeated. An argument that is
  // neither option counts as a name, and names are answered in the order given.
  std::vector<std::string> include, exclude, names;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--include" || args[i] == "--exclude") {
      if (i + 1 >= args.size()) return usage_error(kFilterUsage);
      (args[i] == "--include" ? include : exclude).push_back(args[i + 1]);
      // Skips the glob just stored, so that it is not taken for a name in the next round.
      ++i;
    } else {
      names.push_back(args[i]);
    }
  }
  // Both lists are compiled before the first name is printed, so a bad glob gives an error and no
  // partial answers.
  auto in = mcp_server::compile_globs(include);
  if (!in) return fail(in.error());
  auto ex = mcp_server::compile_globs(exclude);
  if (!ex) return fail(ex.error());
  const mcp_server::PipelineFilter filter{std::move(*in), std::move(*ex)};
  for (const auto& name : names)
    std::cout << name << '\t' << (filter.matches(name) ? "true" : "false") << '\n';
  return 0;
}

}  // namespace

KAVO_PROBE_COMMAND("mcp-filter", kFilterUsage, filter_command);

}  // namespace kavo::probe
