// Pieces the pipeline-running commands (`run`, `resume`) share: reading the
// `-i KEY=VALUE` inputs and the report printed after a finished run.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavo::cli {

// Each input split at its first "=": the key before (may be empty), the value
// after (may hold further "=" or be empty), neither trimmed; a later key
// replaces an earlier one. An input without "=" is an error naming it.
[[nodiscard]] std::expected<std::map<std::string, std::string>, std::string> parse_run_inputs(
    const std::vector<std::string>& inputs);

// "{on}Pipeline completed successfully.{off}\n" or "{on}Pipeline completed with
// errors.{off}\n", then "\nFinal output:\n{}\n" when there is an output. The
// output comes from the run's events: its control characters are shown as
// U+FFFD so that it cannot drive the terminal.
[[nodiscard]] std::string completion_report(bool success,
                                            const std::optional<std::string>& final_output,
                                            std::string_view on = {}, std::string_view off = {});

// Success for a run whose steps all succeeded, else "pipeline had failing steps".
[[nodiscard]] std::expected<void, std::string> finished_run_outcome(bool success);

}  // namespace kavo::cli
