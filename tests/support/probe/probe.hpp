// kavo-probe: a test-only command whose subcommands each call one internal
// interface and print the result. Each source file in this folder registers its
// subcommands with KAVO_PROBE_COMMAND; main() dispatches on the first argument.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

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

// Reads the whole of standard input.
std::string read_stdin();

}  // namespace kavo::probe

#define KAVO_PROBE_CONCAT_INNER(a, b) a##b
#define KAVO_PROBE_CONCAT(a, b) KAVO_PROBE_CONCAT_INNER(a, b)
#define KAVO_PROBE_COMMAND(name, usage, fn) \
  static const ::kavo::probe::Registration KAVO_PROBE_CONCAT(probe_registration_, __LINE__)(name, usage, fn)
