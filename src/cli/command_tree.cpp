/*
 * Holds the command line as compile-time tables and hands out references to two of them. Argument
 * entries sit in one array per command, command entries point at those arrays through spans, and
 * the root entry points at the command array, so a reader starts at `command_tree()` and walks
 * down. Each array has to be declared above the entry that spans it, and has to stay at namespace
 * scope so that the spans remain valid for the whole process. Nothing here parses or checks input;
 * an entry only states what an argument looks like.
 */
#include "cli/command_tree.hpp"

#include <array>

// Each entry names only what its argument has; the rest keeps the defaults.
#pragma clang diagnostic ignored "-Wmissing-designated-field-initializers"

namespace kavo::cli {
namespace {

using K = ArgKind;

// Shared by every command that takes `--approval`. Adjacent string literals are joined with
// nothing between them, so each piece has to end in its own space or two words run together in the
// help.
constexpr std::string_view kApprovalHelp =
    "Override approval routing. Accepts \"terminal\" or \"webhook\" (legacy escape hatch). When "
    "omitted, the runtime uses the `approvals:` section in `project.yml` (or falls back to a "
    "terminal prompt when that section is absent)";

// Stands outside every command's argument array because it is accepted at each level; readers get
// it from `no_venv_arg()` instead of finding it while walking the tree.
constexpr ArgSpec kNoVenv{
    .field = "no_venv",
    .long_name = "no-venv",
    .kind = K::Flag,
    .help =
        "Skip the per-project `.venv` re-exec on pipeline-run commands (ADR-0032). Useful "
        "for contributor workflows where the global `kavo` binary already lives in the "
        "right Python env"};

// Builds the project directory option with the same field, spelling and short letter wherever it
// appears, leaving only the help text to the caller. The text is held as a view, so pass a string
// literal or another constant that lives as long as the tables.
constexpr ArgSpec dir_arg(std::string_view help) {
  // Designated initializers must follow the member order of `ArgSpec`; a new member set here goes
  // in its declared place, not at the end.
  return {.field = "dir",
          .long_name = "dir",
          .short_name = 'd',
          .value_name = "DIR",
          .kind = K::Path,
          .help = help};
}

// Leaves the kind at its default, Text, so the two accepted words appear only in the help and this
// entry does not restrict the value to them.
constexpr ArgSpec approval_arg() {
  return {.field = "approval",
          .long_name = "approval",
          .value_name = "APPROVAL",
          .help = kApprovalHelp};
}

// Takes its help as a parameter because `run` and `serve` tie the URL to `--approval=webhook` in
// their text while `resume` words it differently.
constexpr ArgSpec callback_url_arg(std::string_view help) {
  return {.field = "callback_url",
          .long_name = "callback-url",
          .value_name = "CALLBACK_URL",
          .help = help};
}

// Used by the two listing commands, `events` and `runs`, which therefore share one default.
constexpr ArgSpec limit_arg(std::string_view help) {
  // The default is text, like a value typed by the user: "50" here, not the number 50. An empty
  // string would mean that there is no default.
  return {.field = "limit",
          .long_name = "limit",
          .short_name = 'l',
          .value_name = "LIMIT",
          .kind = K::Unsigned,
          .default_value = "50",
          .help = help};
}

// This wording goes to `run`, `serve`, `fetch` and `resume`; the shorter one below goes to
// `events`, `verify`, `pipelines`, `runs` and `observe`. They differ in help text only, since both
// feed the same `dir` entry.
constexpr std::string_view kCwdDirHelp = "Project root directory (defaults to cwd)";
constexpr std::string_view kDirHelp = "Project root directory";
constexpr std::string_view kWebhookCallbackHelp =
    "Webhook callback URL for approval notifications (requires --approval=webhook)";

// Has no `dir` entry: `init` is described as working in the current directory. Neither argument is
// required, so a bare `kavo init` satisfies this table.
constexpr std::array kInitArgs{
    ArgSpec{.field = "name",
            .long_name = "name",
            .short_name = 'n',
            .value_name = "NAME",
            .help = "Project name (defaults to directory name)"},
    ArgSpec{.field = "example",
            .long_name = "example",
            .value_name = "EXAMPLE",
            .help = "Scaffold from a built-in example. Currently only \"telegram\""},
};

// An entry without a `long_name` is a positional, which makes `pipeline` the bare word after
// `run`. The field `inputs` is filled by the option `--input`: in `kavo run build -i a=1 -i b=2`
// the pipeline is `build` and the list holds `a=1` and `b=2`. KEY=VALUE is just the label shown
// for the value; the kind is plain Text.
constexpr std::array kRunArgs{
    ArgSpec{.field = "pipeline",
            .value_name = "PIPELINE",
            .required = true,
            .help = "Pipeline name to execute"},
    ArgSpec{.field = "inputs",
            .long_name = "input",
            .short_name = 'i',
            .value_name = "KEY=VALUE",
            .list = true,
            .help = "Pipeline input in KEY=VALUE format (repeatable)"},
    approval_arg(),
    callback_url_arg(kWebhookCallbackHelp),
    dir_arg(kCwdDirHelp),
};

// Short letters have to be unique within one command, counting those added by the helpers: here
// `s`, `k`, `v`, then `l` from `limit_arg` and `d` from `dir_arg`. `--raw` has no short form.
constexpr std::array kEventsArgs{
    ArgSpec{.field = "stream",
            .long_name = "stream",
            .short_name = 's',
            .value_name = "STREAM",
            .help = "Filter by stream ID (replaces the old `replay` command)"},
    ArgSpec{.field = "kind",
            .long_name = "kind",
            .short_name = 'k',
            .value_name = "KIND",
            .help = "Filter by event kind tag"},
    limit_arg("Maximum number of events to show"),
    ArgSpec{.field = "raw",
            .long_name = "raw",
            .kind = K::Flag,
            .help = "Emit raw output (one JSON event per line, pipe-friendly)"},
    ArgSpec{.field = "verbose",
            .long_name = "verbose",
            .short_name = 'v',
            .kind = K::Flag,
            .help = "Show extended detail for each event"},
    dir_arg(kDirHelp),
};

// Leaving `stream` out is a valid request that widens the check to all streams, so the entry must
// not become required.
constexpr std::array kVerifyArgs{
    ArgSpec{.field = "stream",
            .long_name = "stream",
            .short_name = 's',
            .value_name = "STREAM",
            .help = "Verify a specific stream (otherwise all streams)"},
    dir_arg(kDirHelp),
};

// `pipelines` is a positional list, so `kavo serve foo bar` gives two values. It is not marked
// required, because that would also refuse `kavo serve --all`; the need for one or the other is
// stated in the help. The polling interval uses the Milliseconds kind, which carries the upper
// limit `kMaxWaitMs`, unlike a plain Unsigned64.
constexpr std::array kServeArgs{
    ArgSpec{.field = "pipelines",
            .value_name = "PIPELINES",
            .list = true,
            .help = "Pipeline name(s) to serve. Accepts one or more positional names (`kavo serve "
                    "foo bar`); use `--all` to serve every pipeline in the project. Required "
                    "unless `--all` is given"},
    ArgSpec{.field = "all",
            .long_name = "all",
            .kind = K::Flag,
            .help = "Serve every pipeline declared in the project. Mutually exclusive with "
                    "positional pipeline names"},
    ArgSpec{.field = "poll_interval_ms",
            .long_name = "poll-interval-ms",
            .value_name = "POLL_INTERVAL_MS",
            .kind = K::Milliseconds,
            .default_value = "100",
            .help = "Polling interval for the cross-process store watcher (ms)"},
    approval_arg(),
    callback_url_arg(kWebhookCallbackHelp),
    dir_arg(kCwdDirHelp),
};

// Conflicts go by field name, not by option spelling; `pipelines` is a positional and has no
// option name to use. This pair makes the parser refuse `kavo serve --all foo`. Renaming either
// field in `kServeArgs` means renaming it here too.
constexpr std::array kServeConflicts{Conflict{"all", "pipelines"}};

constexpr std::array kFetchArgs{dir_arg(kCwdDirHelp)};
constexpr std::array kPipelinesArgs{dir_arg(kDirHelp)};

// `pipeline` is an optional filter with a `long_name` here, so it is written `-p NAME`, whereas
// `run` takes the same field as a required bare word.
constexpr std::array kRunsArgs{
    ArgSpec{.field = "pipeline",
            .long_name = "pipeline",
            .short_name = 'p',
            .value_name = "PIPELINE",
            .help = "Filter by pipeline name"},
    limit_arg("Maximum number of runs to show"),
    ArgSpec{.field = "raw",
            .long_name = "raw",
            .kind = K::Flag,
            .help = "Emit raw JSON output (one run per line)"},
    dir_arg(kDirHelp),
};

// The id given to `--run` is a stream id, the same kind of id that `resume` takes as its
// positional.
constexpr std::array kObserveArgs{
    ArgSpec{.field = "run",
            .long_name = "run",
            .short_name = 'r',
            .value_name = "RUN",
            .help = "Pre-select a run by stream id"},
    dir_arg(kDirHelp),
};

// `from_step` shows that required and positional are separate matters: it has a `long_name`, so it
// must be given, but as `--from-step STEP`. A full call has the form `kavo resume STREAM
// --from-step STEP`.
constexpr std::array kResumeArgs{
    ArgSpec{.field = "stream",
            .value_name = "STREAM",
            .required = true,
            .help = "Parent stream id (see `kavo runs` / `kavo observe`)"},
    ArgSpec{.field = "from_step",
            .long_name = "from-step",
            .value_name = "FROM_STEP",
            .required = true,
            .help = "Step id at which to fork — this step and everything downstream re-run"},
    ArgSpec{.field = "dry_run",
            .long_name = "dry-run",
            .kind = K::Flag,
            .help = "Print the resume plan (frozen vs re-executed steps) and exit without writing "
                    "any new events"},
    approval_arg(),
    callback_url_arg("Webhook callback URL for approval notifications"),
    dir_arg(kCwdDirHelp),
};

// The trailing entry takes everything that remains, hyphens included, so it belongs after the
// other positional. In `kavo mcp probe fs -- npx -y pkg`, `name` is `fs` and `command` is `npx`,
// `-y`, `pkg`; the `--` keeps `-y` from being read as an option of `kavo`. The two timeouts are in
// seconds, not in milliseconds like the polling interval of `serve`.
constexpr std::array kMcpProbeArgs{
    ArgSpec{.field = "name",
            .value_name = "NAME",
            .required = true,
            .help = "Name used in the handshake (cosmetic — doesn't have to match project.yml)"},
    ArgSpec{.field = "env",
            .long_name = "env",
            .value_name = "KEY=VALUE",
            .list = true,
            .help = "Extra env var for the child process, repeatable. Only PATH is auto-forwarded "
                    "from the parent; everything else stays out of the child unless named here"},
    ArgSpec{.field = "init_timeout_secs",
            .long_name = "init-timeout-secs",
            .value_name = "INIT_TIMEOUT_SECS",
            .kind = K::Unsigned64,
            .default_value = "15",
            .help = "Handshake deadline in seconds"},
    ArgSpec{.field = "call_timeout_secs",
            .long_name = "call-timeout-secs",
            .value_name = "CALL_TIMEOUT_SECS",
            .kind = K::Unsigned64,
            .default_value = "30",
            .help = "Per-call deadline in seconds (affects tools/list here)"},
    ArgSpec{.field = "command",
            .value_name = "COMMAND",
            .list = true,
            .trailing = true,
            .help = "Command and args for the MCP server (prefix with `--`)"},
};

// `include` and `exclude` are repeatable, one glob per occurrence. For the scope, `session|all` is
// only the label printed for the value, and the kind is Text, so this table does not limit the
// choice to those words. The default `session` is also written out in the help; change both
// together.
constexpr std::array kMcpServeArgs{
    ArgSpec{.field = "include",
            .long_name = "include",
            .value_name = "GLOB",
            .list = true,
            .help = "Only expose pipelines whose name matches one of these globs (`*`, `?`). When "
                    "omitted, every pipeline that has `expose.mcp:` is exposed"},
    ArgSpec{.field = "exclude",
            .long_name = "exclude",
            .value_name = "GLOB",
            .list = true,
            .help = "Hide pipelines whose name matches one of these globs. Applied after "
                    "`--include`"},
    dir_arg("Project directory (defaults to the current working directory)"),
    ArgSpec{.field = "expose_observability",
            .long_name = "expose-observability",
            .kind = K::Flag,
            .help = "Expose read-only observability tools (`kavo.runs.*`, ADR-0034) so a "
                    "connected agent can introspect its own run traces. Off by default to keep "
                    "the tool catalog lean"},
    ArgSpec{.field = "observability_scope",
            .long_name = "observability-scope",
            .value_name = "session|all",
            .default_value = "session",
            .help = "Which runs the observability tools can see: `session` (default — only runs "
                    "this serve process started) or `all` (every run in the store; single-user "
                    "dev only)"},
};

// Both entries are optional, so the table accepts `kavo schema` with neither of them.
constexpr std::array kSchemaArgs{
    ArgSpec{.field = "kind",
            .value_name = "KIND",
            .help = "Config kind: project, agent, pipeline, tool"},
    ArgSpec{.field = "all",
            .long_name = "all",
            .kind = K::Flag,
            .help = "Print schemas for all config kinds"},
};

// Has to precede `kCommands`, whose `mcp` entry spans it. This `serve` is separate from the
// top-level one and has its own arguments. Each `long_about` starts by repeating its `about` line,
// so an edit to the short text has to be made twice.
constexpr std::array kMcpCommands{
    CommandSpec{
        .name = "probe",
        .about = "Spawn an MCP server, handshake, list its tools, and shut down",
        .long_about =
            "Spawn an MCP server, handshake, list its tools, and shut down.\n\n"
            "Does not require a project directory or an LLM — use it to discover what a server "
            "advertises before writing an `allow:` whitelist.\n\n"
            "Example: kavo mcp probe fs -- npx -y @modelcontextprotocol/server-filesystem /tmp "
            "kavo mcp probe fetch -- uvx mcp-server-fetch",
        .args = kMcpProbeArgs},
    CommandSpec{
        .name = "serve",
        .about = "Serve this project's pipelines as MCP tools over stdio (ADR-0033)",
        .long_about =
            "Serve this project's pipelines as MCP tools over stdio (ADR-0033).\n\n"
            "Pipelines opt in by declaring `expose.mcp:` in their YAML. A plain `tools/call` "
            "blocks until the pipeline terminates; clients that support SEP-1686 Tasks can "
            "task-augment the call to run it in the background (`expose.mcp.mode: async` marks "
            "pipelines where callers should do so).\n\n"
            "Example: wire into a desktop MCP client via { \"command\": \"kavo\", \"args\": "
            "[\"mcp\", \"serve\", \"--dir\", \"/path/to/project\"] }",
        .args = kMcpServeArgs},
};

// The order here is the declaration order that readers of the tree see. `mcp` has subcommands and
// no arguments of its own, while the others have arguments and no subcommands. `serve` alone
// passes conflicts; elsewhere that span stays empty. A new command needs its argument array above,
// an entry here, and an arm in `dispatch_command()` for its record.
constexpr std::array kCommands{
    CommandSpec{.name = "init",
                .about = "Initialize a new kavo project in the current directory",
                .args = kInitArgs},
    CommandSpec{.name = "run", .about = "Run a pipeline", .args = kRunArgs},
    CommandSpec{
        .name = "events", .about = "List and inspect events from the store", .args = kEventsArgs},
    CommandSpec{.name = "verify",
                .about = "Verify hash chain integrity of the event store",
                .args = kVerifyArgs},
    CommandSpec{.name = "serve",
                .about = "Run pipelines as a long-lived service that reacts to PipelineRequested "
                         "events",
                .args = kServeArgs,
                .conflicts = kServeConflicts},
    CommandSpec{
        .name = "fetch",
        .about = "Sync the project's `.venv` from `pyproject.toml` (wraps `uv sync`)",
        .long_about =
            "Sync the project's `.venv` from `pyproject.toml` (wraps `uv sync`).\n\n"
            "Pipeline-run commands (`run`, `serve`, `resume`) automatically re-exec inside "
            "`./.venv/bin/python` when it exists, so user `@tool` imports resolve against the "
            "project's deps. `kavo fetch` is what creates / refreshes that `.venv`.",
        .args = kFetchArgs},
    CommandSpec{.name = "pipelines",
                .about = "List pipelines defined in the project",
                .args = kPipelinesArgs},
    CommandSpec{.name = "runs",
                .about = "List pipeline runs recorded in the event store",
                .args = kRunsArgs},
    CommandSpec{.name = "observe",
                .about = "Interactive TUI for browsing runs, pipeline graph, and event timeline",
                .args = kObserveArgs},
    CommandSpec{
        .name = "resume",
        .about = "Fork-resume a previous pipeline run from a chosen step (ADR-0018)",
        .long_about =
            "Fork-resume a previous pipeline run from a chosen step (ADR-0018).\n\n"
            "Steps upstream of `--from-step` are frozen — their events from the parent stream "
            "are copied to a new stream and they are not re-executed. The fork step and its "
            "DAG-descendants run from scratch using the current pipelines/agents config from disk.",
        .args = kResumeArgs},
    CommandSpec{.name = "mcp",
                .about = "MCP server utilities (probe a server, inspect tools)",
                .subcommands = kMcpCommands},
    CommandSpec{.name = "schema",
                .about = "Print JSON Schema for a config kind (project, agent, pipeline, tool)",
                .args = kSchemaArgs},
};

// The root has no arguments of its own and no `long_about`; its job is to tie the program name to
// the command array.
constexpr CommandSpec kRoot{
    .name = kProgramName,
    .about =
        "Event-sourced agent engine with boundary contracts, hash-chain audit, and "
        "declarative pipelines",
    .subcommands = kCommands,
};

}  // namespace

// The reference points to constant-initialized static data, so it can be kept for the life of the
// process and used even while other static objects are being initialized.
const CommandSpec& command_tree() {
  return kRoot;
}

// Separate from `command_tree()` because a walk over the tree does not reach this argument.
const ArgSpec& no_venv_arg() {
  return kNoVenv;
}

}  // namespace kavo::cli
