/*
 * Parses KEY=VALUE run inputs, builds the closing report and prints the run's stream id to
 * standard error.
 */
#include "cli/pipeline_command.hpp"

#include <cstdio>

#include "util/text/escape_controls.hpp"

namespace kavo::cli {

std::expected<std::map<std::string, std::string>, std::string> parse_run_inputs(
    const std::vector<std::string>& inputs) {
  std::map<std::string, std::string> parsed;
  for (const std::string& input : inputs) {
    auto eq = input.find('=');
    if (eq == std::string::npos) {
      return std::unexpected("invalid input '" + input + "': expected KEY=VALUE format");
    }
    // Only the first equals sign splits, so `a=b=c` maps a to `b=c`; a repeated key keeps its last
    // value.
    parsed.insert_or_assign(input.substr(0, eq), input.substr(eq + 1));
  }
  return parsed;
}

std::string completion_report(bool success, const std::optional<std::string>& final_output,
                              std::string_view on, std::string_view off) {
  std::string text(on);
  text += success ? "Pipeline completed successfully." : "Pipeline completed with errors.";
  text += off;
  text += '\n';
  if (final_output) {
    text += "\nFinal output:\n";
    util::append_escaped_controls(text, *final_output, util::Newline::Keep);
    text += '\n';
  }
  return text;
}

std::function<void(const std::string&)> StreamLine::opened() {
  // The callback holds this, so the StreamLine must stay alive and in place for as long as it can
  // be called.
  return [this](const std::string& stream_id) { stream_ = stream_id; };
}

void StreamLine::write() {
  // Until the id is known nothing is marked as written, so a later call can still print the line,
  // once.
  if (written_ || !stream_) return;
  written_ = true;
  const std::string line =
      command_ + ": stream " + util::escape_controls(*stream_, util::Newline::Replace) + "\n";
  std::fputs(line.c_str(), stderr);
}

std::expected<void, std::string> finished_run_outcome(bool success) {
  if (success) return {};
  return std::unexpected(std::string("pipeline had failing steps"));
}

}  // namespace kavo::cli
