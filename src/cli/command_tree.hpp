// The vocabulary of the `kavo` command line as one declarative value: program
// settings, the commands and their arguments in declaration order, with every
// help text. The parser, the help printer and the record binder all read it.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

namespace kavo::cli {

enum class ArgKind {
  Flag,        // boolean, false when absent
  Text,        // any text
  Path,        // a file-system path, kept as given
  Unsigned,    // unsigned machine-word integer
  Unsigned64,  // unsigned 64-bit integer
  // Unsigned 64-bit integer of milliseconds, at most what a timer can wait
  // (kMaxWaitMs): a longer one would wrap around to no wait at all.
  Milliseconds,
};

struct ArgSpec {
  std::string_view field;       // the record's field name
  std::string_view long_name;   // without "--"; empty for a positional
  char short_name = 0;          // 0 when none
  std::string_view value_name;  // empty for a flag
  ArgKind kind = ArgKind::Text;
  bool required = false;
  // A repeatable option (one value per occurrence) or a positional taking
  // one or more values.
  bool list = false;
  // A positional that takes every remaining argument, hyphens included.
  bool trailing = false;
  std::string_view default_value;  // empty when none
  std::string_view help;

  bool positional() const { return long_name.empty(); }
};

// Two arguments, by field name, that the parser refuses together.
struct Conflict {
  std::string_view first;
  std::string_view second;
};

struct CommandSpec {
  std::string_view name;
  std::string_view about;
  std::string_view long_about;  // empty when the command has none
  std::span<const ArgSpec> args;
  std::span<const CommandSpec> subcommands;
  std::span<const Conflict> conflicts = {};

  bool has_subcommands() const { return !subcommands.empty(); }
};

inline constexpr std::uint64_t kMaxWaitMs =
    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::duration::max())
        .count();

inline constexpr std::string_view kProgramName = "kavo";
inline constexpr std::string_view kVersion = "0.9.0";

// The root of the tree: the program, its about text and its commands.
const CommandSpec& command_tree();

// `--no-venv`: global, accepted at every level.
const ArgSpec& no_venv_arg();

}  // namespace kavo::cli
