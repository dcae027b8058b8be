// Probe subcommands for the configuration records, the when-language, DAG
// levels and the project loader.
#include <iostream>
#include <map>
#include <string>

#include "config/when_expr.hpp"
#include "probe.hpp"

namespace kavo::probe {
namespace {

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
  if (args.empty()) return usage_error("when-filled EXPR NAME=VALUE...");
  std::map<std::string, std::string> values;
  for (const auto& arg : args.subspan(1)) {
    const auto eq = arg.find('=');
    if (eq == std::string::npos) return usage_error("when-filled EXPR NAME=VALUE...");
    values["${" + arg.substr(0, eq) + "}"] = arg.substr(eq + 1);
  }
  config::WhenValueFiller fill = [&values](std::string_view token) {
    std::string out;
    std::size_t at = 0;
    while (at < token.size()) {
      bool replaced = false;
      if (token[at] == '$') {
        for (const auto& [placeholder, value] : values) {
          if (token.substr(at, placeholder.size()) == placeholder) {
            out += value;
            at += placeholder.size();
            replaced = true;
            break;
          }
        }
      }
      if (!replaced) out += token[at++];
    }
    return out;
  };
  return print_when_result(config::evaluate_when_filled(args[0], fill));
}

KAVO_PROBE_COMMAND("when", "when EXPR", when_command);
KAVO_PROBE_COMMAND("when-filled", "when-filled EXPR NAME=VALUE...", when_filled_command);

}  // namespace
}  // namespace kavo::probe
