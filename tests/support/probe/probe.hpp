// kavo-probe: a test-only command whose subcommands each call one internal
// interface and print the result. Each source file in this folder registers its
// subcommands with KAVO_PROBE_COMMAND; main() dispatches on the first argument.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace kavo::probe {

// Arguments after the subcommand name. Returns the process exit status.
using Command = std::function<int(std::span<const std::string> args)>;

struct Registration {
  Registration(std::string_view name, std::string_view usage, Command command);
};

// Prints "usage: kavo-probe <usage>" on standard error and returns 2.
int usage_error(std::string_view usage);

// Prints the text and a line feed on standard error and returns 1.
int fail(std::string_view message);

// Input is read as the project loader reads its files, so that a huge or
// endless input ends in an error: standard input (a pipe is fine) up to the
// loader's size limit; on failure "standard input: <reason>" is printed on
// standard error and nothing is returned.
std::optional<std::string> read_stdin();

// A FILE argument: a regular file within the loader's size limit.
std::expected<std::string, std::error_code> read_file(const std::string& path);

}  // namespace kavo::probe

#define KAVO_PROBE_CONCAT_INNER(a, b) a##b
#define KAVO_PROBE_CONCAT(a, b) KAVO_PROBE_CONCAT_INNER(a, b)
#define KAVO_PROBE_COMMAND(name, usage, fn)                                                  \
  static const ::kavo::probe::Registration KAVO_PROBE_CONCAT(probe_registration_, __COUNTER__)( \
      name, usage, fn)
