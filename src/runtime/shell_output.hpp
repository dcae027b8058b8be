// What one command of a pooled shell yields: its output, or why there is none.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

namespace kavo::runtime {

struct ShellOutput {
  // Everything written before the sentinel, trailing white space removed.
  // (Named with a suffix: `stdout` and `stderr` are macros of <cstdio>.)
  std::string stdout_text;
  std::string stderr_text;
  // The shell's $? after the command; 124 when it timed out but the frame completed.
  std::int32_t exit_code = 0;
  bool timed_out = false;
  bool operator==(const ShellOutput&) const = default;
};

class ShellError {
 public:
  enum class Kind { Spawn, WriteStdin, Died, Timeout, SentinelParse, ReadOnlyFrame, Unrecorded };

  static ShellError spawn(std::error_code error) { return ShellError(Kind::Spawn, error); }
  static ShellError write_stdin(std::error_code error) {
    return ShellError(Kind::WriteStdin, error);
  }
  static ShellError died() { return ShellError(Kind::Died, {}); }
  static ShellError timeout(std::chrono::nanoseconds after) {
    ShellError error(Kind::Timeout, {});
    error.timeout_ = after;
    return error;
  }
  static ShellError sentinel_parse(std::string text) {
    ShellError error(Kind::SentinelParse, {});
    error.text_ = std::move(text);
    return error;
  }

  // The run the command belongs to acts no more, having lost a write (its
  // shell's start, say) for good: the command is not run. `text` is the
  // store's error.
  static ShellError unrecorded(std::string text) {
    ShellError error(Kind::Unrecorded, {});
    error.text_ = std::move(text);
    return error;
  }

  // An interactive session's shell (at `shell_path`) where the variables
  // `names`, which the frames must set, are read-only: no command can run in it.
  static ShellError read_only_frame(const std::string& shell_path,
                                    const std::vector<std::string>& names);

  Kind kind() const { return kind_; }
  std::chrono::nanoseconds timeout_value() const { return timeout_; }
  // "failed to spawn shell: {}", "failed to write to shell stdin: {}", "shell
  // session died unexpectedly", "command timed out after {}", "sentinel parse
  // error: {}", for a read-only frame variable "{names} {is|are} read-only
  // in the interactive shell {shell path} — ...", and the store's error for
  // an unrecorded run.
  std::string message() const;

 private:
  ShellError(Kind kind, std::error_code error) : kind_(kind), os_error_(error) {}

  Kind kind_;
  std::error_code os_error_;
  std::chrono::nanoseconds timeout_{0};
  std::string text_;
};

// A duration in its short form: "30s", "1.5s", "250ms", "10µs", "7ns".
[[nodiscard]] std::string short_duration_text(std::chrono::nanoseconds duration);

}  // namespace kavo::runtime
