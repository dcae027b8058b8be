// The parsed command line: the global flag and exactly one command with its own
// fields. Each record lists its fields by their command-tree names through
// `fields(self, visit)`, so that one binder fills them all from the parser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kavo::cli {

// Both fields are optional, so a value that was not given stays distinct from an empty one.
struct Init {
  std::optional<std::string> name;
  std::optional<std::string> example;

  // Self is deduced, so one list serves a const record for reading and a mutable one for filling.
  // The other records follow the same form; a field left out of the list is not seen by the
  // visitor and keeps its default.
  template <typename Self, typename Visit>
  static void fields(Self& s, Visit&& v) {
    v("name", s.name);
    v("example", s.example);
  }
};

// `pipeline` is a plain string and has no state for "not given": it is empty until filled, unlike
// the optional fields below it.
struct Run {
  std::string pipeline;
  std::vector<std::string> inputs;
  std::optional<std::string> approval;
  std::optional<std::string> callback_url;
  std::optional<std::filesystem::path> dir;

  template <typename Self, typename Visit>
  static void fields(Self& s, Visit&& v) {
    v("pipeline", s.pipeline);
    v("inputs", s.inputs);
    v("approval", s.approval);
    v("callback_url", s.callback_url);
    v("dir", s.dir);
  }
};

// The initial values are the defaults of the command: 50 for the limit and both flags off, unless
// the visitor overwrites them.
struct Events {
  std::optional<std::string> stream;
  std::optional<std::string> kind;
  std::size_t limit = 50;
  bool raw = false;
  bool verbose = false;
  std::optional<std::filesystem::path> dir;

  template <typename Self, typename Visit>
  static void fields(Self& s, Visit&& v) {
    v("stream", s.stream);
    v("kind", s.kind);
    v("limit", s.limit);
    v("raw", s.raw);
    v("verbose", s.verbose);
    v("dir", s.dir);
  }
};

// An empty `stream` optional is what makes verify_chains check the whole store; an engaged one
// selects a single stream.
struct Verify {
  std::optional<std::string> stream;
  std::optional<std::filesystem::path> dir;

  template <typename Self, typename Visit>
  static void fields(Self& s, Visit&& v) {
    v("stream", s.stream);
    v("dir", s.dir);
  }
};

struct Serve {
  std::vector<std::string> pipelines;
  bool all = false;
  // In milliseconds, unlike the timeouts of McpProbe, which are in seconds.
  std::uint64_t poll_interval_ms = 100;
  std::optional<std::string> approval;
  std::optional<std::string> callback_url;
  std::optional<std::filesystem::path> dir;

  template <typename Self, typename Visit>
  static void fields(Self& s, Visit&& v) {
    v("pipelines", s.pipelines);
    v("all", s.all);
    v("poll_interval_ms", s.poll_interval_ms);
    v("approval", s.approval);
    v("callback_url", s.callback_url);
    v("dir", s.dir);
  }
};

// Has the same shape as Pipelines but must stay a type of its own: the command is known by its
// alternative in the variant.
struct Fetch {
  std::optional<std::filesystem::path> dir;

  template <typename Self, typename Visit>
  static void fields(Self& s, Visit&& v) {
    v("dir", s.dir);
  }
};

struct Pipelines {
  std::optional<std::filesystem::path> dir;

  template <typename Self, typename Visit>
  static void fields(Self& s, Visit&& v) {
    v("dir", s.dir);
  }
};

// Shares the default limit of 50 with Events, but each record holds its own copy, so a change to
// one does not reach the other.
struct Runs {
  std::optional<std::string> pipeline;
  std::size_t limit = 50;
  bool raw = false;
  std::optional<std::filesystem::path> dir;

  template <typename Self, typename Visit>
  static void fields(Self& s, Visit&& v) {
    v("pipeline", s.pipeline);
    v("limit", s.limit);
    v("raw", s.raw);
    v("dir", s.dir);
  }
};

// `run` is optional here, so code that takes this record must handle its absence.
struct Observe {
  std::optional<std::string> run;
  std::optional<std::filesystem::path> dir;

  template <typename Self, typename Visit>
  static void fields(Self& s, Visit&& v) {
    v("run", s.run);
    v("dir", s.dir);
  }
};

// Both `stream` and `from_step` are plain strings, empty until filled; the record itself does not
// check that they were given.
struct Resume {
  std::string stream;
  std::string from_step;
  bool dry_run = false;
  std::optional<std::string> approval;
  std::optional<std::string> callback_url;
  std::optional<std::filesystem::path> dir;

  template <typename Self, typename Visit>
  static void fields(Self& s, Visit&& v) {
    v("stream", s.stream);
    v("from_step", s.from_step);
    v("dry_run", s.dry_run);
    v("approval", s.approval);
    v("callback_url", s.callback_url);
    v("dir", s.dir);
  }
};

struct McpProbe {
  std::string name;
  std::vector<std::string> env;
  // Both timeouts are whole seconds, 15 for the first and 30 for the second when nothing else is
  // set.
  std::uint64_t init_timeout_secs = 15;
  std::uint64_t call_timeout_secs = 30;
  std::vector<std::string> command;

  template <typename Self, typename Visit>
  static void fields(Self& s, Visit&& v) {
    v("name", s.name);
    v("env", s.env);
    v("init_timeout_secs", s.init_timeout_secs);
    v("call_timeout_secs", s.call_timeout_secs);
    v("command", s.command);
  }
};

struct McpServe {
  std::vector<std::string> include;
  std::vector<std::string> exclude;
  std::optional<std::filesystem::path> dir;
  bool expose_observability = false;
  // Kept as free text; this record accepts any string, so the set of valid scopes has to be
  // enforced elsewhere.
  std::string observability_scope = "session";

  template <typename Self, typename Visit>
  static void fields(Self& s, Visit&& v) {
    v("include", s.include);
    v("exclude", s.exclude);
    v("dir", s.dir);
    v("expose_observability", s.expose_observability);
    v("observability_scope", s.observability_scope);
  }
};

// In the order of the `mcp` subcommands in the command tree.
using McpCommands = std::variant<McpProbe, McpServe>;

// The index of `command` is used by command_words as the position among the `mcp` subcommands, so
// reordering McpCommands without the tree would give the wrong word, "mcp serve" for a probe for
// example.
struct Mcp {
  McpCommands command;

  // `mcp` has no arguments of its own; its subcommand's record holds them.
  template <typename Self, typename Visit>
  static void fields(Self&, Visit&&) {}
};

// The record can hold a kind and `all` together, or neither; it sets no rule between them.
struct Schema {
  std::optional<std::string> kind;
  bool all = false;

  template <typename Self, typename Visit>
  static void fields(Self& s, Visit&& v) {
    v("kind", s.kind);
    v("all", s.all);
  }
};

// In the order of the commands in the command tree (the dispatcher's order too).
using Commands = std::variant<Init, Run, Events, Verify, Serve, Fetch, Pipelines, Runs, Observe,
                              Resume, Mcp, Schema>;

// A default-constructed Cli already holds a command, an empty Init, because a variant starts with
// its first alternative. The held type alone therefore does not show that a command was parsed.
struct Cli {
  bool no_venv = false;
  Commands command;
};

// The command's words as typed: "run", "mcp probe".
std::string command_words(const Commands& command);

}  // namespace kavo::cli
