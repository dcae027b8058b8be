// jsonpath: the nodes a JSONPath selects in a document on standard input, and
// the text the webhook and polling connectors would take from it.
// filters: a `filter:` mapping applied to one JSON item per input line.
#include <iostream>
#include <sstream>

#include "connectors/util.hpp"
#include "probe.hpp"
#include "util/json/value_read.hpp"
#include "util/json/value_text.hpp"
#include "util/yaml/document.hpp"

namespace kavo::probe {
namespace {

int jsonpath(std::span<const std::string> args) {
  static constexpr std::string_view kUsage = "jsonpath PATH [--label L]";
  std::string label = "path";
  // The option is recognised only after the path; any other arrangement with more than one
  // argument is a usage error.
  if (args.size() == 3 && args[1] == "--label") {
    label = args[2];
  } else if (args.size() != 1) {
    return usage_error(kUsage);
  }
  // Compiled before standard input is read, so a bad path fails without waiting for a document.
  // The label is also passed to the extraction below.
  auto path = connectors::compile_jsonpath(args[0], label);
  if (!path) return fail(path.error().message());
  auto input = read_stdin();
  if (!input) return 1;
  auto document = util::read_json_document(*input);
  if (!document) return fail(document.error().display());
  // Prints one line for each selected node; a path that selects nothing prints none, and the
  // extraction still runs.
  for (const nlohmann::json* node : (*path)->evaluate(*document)) {
    std::cout << "node " << util::json_value_text(*node) << "\n";
  }
  auto text = connectors::extract_json_value(**path, *document, label);
  if (text) {
    std::cout << "text " << *text << "\n";
  } else {
    // A failed extraction is a result to show, not a failure of the command: it goes to standard
    // output and the return value stays 0.
    std::cout << "error " << text.error() << "\n";
  }
  return 0;
}

int filters(std::span<const std::string> args) {
  static constexpr std::string_view kUsage = "filters FILTER_YAML";
  if (args.size() != 1) return usage_error(kUsage);
  auto document = util::YamlDocument::parse(args[0]);
  if (!document) return fail(document.error().to_string());
  util::YamlRecordReader reader(*document, util::YamlRecordReader::kNestingBudget,
                                util::kPluginEntryRules);
  // A vector of pairs keeps the rules in sequence, where a map would reorder them by key.
  std::vector<std::pair<std::string, connectors::FilterRule>> rules;
  if (auto status = connectors::read_filter_map(reader, document->root(), rules); !status) {
    return fail(status.error().message());
  }
  // The rules are moved into the compiled form and must not be used afterwards.
  auto compiled = connectors::compile_filters(std::move(rules));
  if (!compiled) return fail(compiled.error().message());
  auto input = read_stdin();
  if (!input) return 1;
  std::istringstream lines(*input);
  std::string line;
  while (std::getline(lines, line)) {
    auto item = util::read_json_document(line);
    // Blank lines are parsed like any other, not skipped. A line that cannot be parsed ends the
    // run, but the verdicts for earlier lines have already been written.
    if (!item) return fail(item.error().display());
    std::cout << (connectors::filters_accept(*compiled, *item) ? "accept" : "reject") << "\n";
  }
  return 0;
}

KAVO_PROBE_COMMAND("jsonpath", "jsonpath PATH [--label L]", jsonpath);
KAVO_PROBE_COMMAND("filters", "filters FILTER_YAML", filters);

}  // namespace
}  // namespace kavo::probe
