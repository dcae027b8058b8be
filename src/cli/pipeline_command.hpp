// Pieces the pipeline-running commands (`run`, `resume`) share: reading the
// `-i KEY=VALUE` inputs, the report printed after a finished run and the line
// that names the run's stream.
#pragma once

#include <expected>
#include <functional>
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

// "{command}: stream {id}" ("kavo run", "kavo resume") on standard error, so
// that standard output stays the run's report: the id (or any unique start of
// it) is what `events -s` and `resume` take. Written once, for a run that
// recorded anything, however the command ends: explicitly before the process
// ends by a signal, else when the command's body returns (before its error, if
// any, is written).
class StreamLine {
 public:
  explicit StreamLine(std::string_view command) : command_(command) {}
  ~StreamLine() { write(); }
  StreamLine(const StreamLine&) = delete;
  StreamLine& operator=(const StreamLine&) = delete;

  // For the run: remembers the stream id it is told.
  [[nodiscard]] std::function<void(const std::string&)> opened();
  // Writes the line, the first time only; nothing before a stream is known.
  void write();

 private:
  std::string command_;
  std::optional<std::string> stream_;
  bool written_ = false;
};

// Success for a run whose steps all succeeded, else "pipeline had failing steps".
[[nodiscard]] std::expected<void, std::string> finished_run_outcome(bool success);

}  // namespace kavo::cli
