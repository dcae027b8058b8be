/*
 * Pins the help text of the command line, down to blank lines and column widths. Each test hands
 * an argv to outcome_of, which parses it and returns the ParseOutcome from the error side of the
 * result, since a help request yields no command to run yet carries status 0. The root, `events`
 * and `fetch` texts are compared whole, while `mcp probe` and `schema` are checked by fragments. A
 * reworded option or a longer flag name therefore needs a matching edit here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/parser.hpp"

namespace kavo::cli {
namespace {

// Uses EXPECT because gtest's ASSERT macros cannot return from a function with a result. If
// parsing succeeds unexpectedly, a default ParseOutcome is returned, so error() is not read when
// there is none and the caller goes on to its own checks.
ParseOutcome outcome_of(std::vector<std::string> argv) {
  auto parsed = parse_command_line(argv);
  EXPECT_FALSE(parsed.has_value());
  return parsed ? ParseOutcome{} : parsed.error();
}

TEST(HelpText, Root) {
  // The program is called by its full path, yet the usage line must say plain `kavo`.
  const ParseOutcome help = outcome_of({"/usr/bin/kavo", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(
      help.text,
      R"(Event-sourced agent engine with boundary contracts, hash-chain audit, and declarative pipelines

Usage: kavo [OPTIONS] <COMMAND>

Commands:
  init       Initialize a new kavo project in the current directory
  run        Run a pipeline
  events     List and inspect events from the store
  verify     Verify hash chain integrity of the event store
  serve      Run pipelines as a long-lived service that reacts to PipelineRequested events
  fetch      Sync the project's `.venv` from `pyproject.toml` (wraps `uv sync`)
  pipelines  List pipelines defined in the project
  runs       List pipeline runs recorded in the event store
  observe    Interactive TUI for browsing runs, pipeline graph, and event timeline
  resume     Fork-resume a previous pipeline run from a chosen step (ADR-0018)
  mcp        MCP server utilities (probe a server, inspect tools)
  schema     Print JSON Schema for a config kind (project, agent, pipeline, tool)
  help       Print this message or the help of the given subcommand(s)

Options:
      --no-venv  Skip the per-project `.venv` re-exec on pipeline-run commands (ADR-0032). Useful for contributor workflows where the global `kavo` binary already lives in the right Python env
  -h, --help     Print help
  -V, --version  Print version
)");
}

TEST(HelpText, EventsShowsDefaultsAndShortLetters) {
  const ParseOutcome help = outcome_of({"kavo", "events", "--help"});
  EXPECT_EQ(help.status, 0);
  // The longest flag, `-s, --stream <STREAM>`, sets the description column two spaces after its
  // end. Options without a short letter are indented so that their `--` lines up with the others,
  // and the default of `--limit` is appended to its description.
  EXPECT_EQ(help.text, R"(List and inspect events from the store

Usage: kavo events [OPTIONS]

Options:
  -s, --stream <STREAM>  Filter by stream ID (replaces the old `replay` command)
  -k, --kind <KIND>      Filter by event kind tag
  -l, --limit <LIMIT>    Maximum number of events to show [default: 50]
      --raw              Emit raw output (one JSON event per line, pipe-friendly)
  -v, --verbose          Show extended detail for each event
  -d, --dir <DIR>        Project root directory
      --no-venv          Skip the per-project `.venv` re-exec on pipeline-run commands (ADR-0032). Useful for contributor workflows where the global `kavo` binary already lives in the right Python env
  -h, --help             Print help
)");
}

// Shared by both forms of the `fetch` help, which differ only in the text above "Usage:". It is a
// string_view, so the tests convert it to std::string before joining it with +.
constexpr std::string_view kFetchRest = R"(Usage: kavo fetch [OPTIONS]

Options:
  -d, --dir <DIR>  Project root directory (defaults to cwd)
      --no-venv    Skip the per-project `.venv` re-exec on pipeline-run commands (ADR-0032). Useful for contributor workflows where the global `kavo` binary already lives in the right Python env
  -h, --help       Print help
)";

TEST(HelpText, FetchShortHelpShowsTheAbout) {
  const ParseOutcome help = outcome_of({"kavo", "fetch", "-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.text, "Sync the project's `.venv` from `pyproject.toml` (wraps `uv sync`)\n\n" +
                           std::string(kFetchRest));
}

TEST(HelpText, FetchLongHelpShowsTheLongAbout) {
  const ParseOutcome help = outcome_of({"kavo", "fetch", "--help"});
  EXPECT_EQ(help.status, 0);
  // The long form ends its first sentence with a full stop and adds a paragraph; the short form
  // has neither.
  EXPECT_EQ(help.text,
            "Sync the project's `.venv` from `pyproject.toml` (wraps `uv sync`).\n\n"
            "Pipeline-run commands (`run`, `serve`, `resume`) automatically re-exec inside "
            "`./.venv/bin/python` when it exists, so user `@tool` imports resolve against the "
            "project's deps. `kavo fetch` is what creates / refreshes that `.venv`.\n\n" +
                std::string(kFetchRest));
  // `kavo help fetch` must match `--help`, not the shorter `-h`.
  EXPECT_EQ(outcome_of({"kavo", "help", "fetch"}).text, help.text);
}

TEST(HelpText, PositionalsAndListsInUsageAndArguments) {
  const ParseOutcome help = outcome_of({"kavo", "mcp", "probe", "-h"});
  // `[COMMAND]...` is 12 characters wide, so `<NAME>` with 6 is followed by 8 spaces to reach the
  // same column.
  EXPECT_NE(help.text.find("\nUsage: kavo mcp probe [OPTIONS] <NAME> [COMMAND]...\n\n"
                           "Arguments:\n"
                           "  <NAME>        Name used in the handshake"),
            std::string::npos)
      << help.text;
  // The leading line feed and indent tie the match to the argument list, so the usage line cannot
  // satisfy it.
  EXPECT_NE(help.text.find("\n  [COMMAND]...  Command and args for the MCP server (prefix with "
                           "`--`)\n"),
            std::string::npos);
  EXPECT_NE(outcome_of({"kavo", "schema", "-h"}).text.find("Usage: kavo schema [OPTIONS] [KIND]\n"),
            std::string::npos);
}

}  // namespace
}  // namespace kavo::cli
