/*
 * Takes the command line from raw arguments to a finished process. Parsing comes first, then the
 * possible move into the project's virtual environment, then the command's body, and last the
 * flush of buffered output. Commands report failure as a value, and this code alone turns it into
 * an `error:` line and exit status 1. The exit helpers do not return, which is why the code after
 * them can rely on success.
 */
#include "cli/dispatch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <optional>

#include "cli/dotenv.hpp"
#include "cli/parser.hpp"
#include "cli/venv_hop.hpp"
#include "util/io/process_exit.hpp"
#include "util/io/stdout_writer.hpp"

namespace kavo::cli {
namespace {

namespace fs = std::filesystem;

// Works for any command record. One without a `dir` member yields no directory.
template <typename Record>
std::optional<fs::path> dir_field(const Record& record) {
  // Decided at compile time, so the branch not taken need not compile. Renaming a record's `dir`
  // would therefore raise no error here; its directory would just stop being used.
  if constexpr (requires { record.dir; }) {
    return record.dir;
  } else {
    return std::nullopt;
  }
}

std::optional<fs::path> dir_of(const Commands& command) {
  // The `mcp` record holds a second variant, so the directory is looked up in the chosen
  // subcommand.
  if (const auto* mcp = std::get_if<Mcp>(&command)) {
    return std::visit([](const auto& sub) { return dir_field(sub); }, mcp->command);
  }
  return std::visit([](const auto& record) { return dir_field(record); }, command);
}

// Merges lambdas into one visitor. A variant alternative that no arm accepts is a compile error,
// which catches a forgotten command.
template <typename... Arms>
struct Overloaded : Arms... {
  using Arms::operator()...;
};

CommandResult run_mcp(const Mcp& mcp) {
  return std::visit(Overloaded{
                        [](const McpProbe& args) { return run_mcp_probe_command(args); },
                        [](const McpServe& args) { return run_mcp_serve_command(args); },
                    },
                    mcp.command);
}

[[noreturn]] void error_exit(std::string_view message) {
  std::string text = "error: ";
  text += message;
  text += '\n';
  util::end_process_with_message(1, text);
}

[[noreturn]] void stdout_failed(const std::error_code& error) {
  error_exit("cannot write to standard output: " + error.message());
}

[[noreturn]] void print_outcome(const ParseOutcome& outcome) {
  // Text not meant for standard output skips the buffered writer.
  if (!outcome.to_stdout()) util::end_process_with_message(outcome.status, outcome.text);
  util::stdout_writer().write(outcome.text);
  // Checked before exiting, so help that could not be written ends as an error, not with the
  // outcome's own status.
  if (auto flushed = util::stdout_writer().flush(); !flushed) stdout_failed(flushed.error());
  util::end_process(outcome.status);
}

}  // namespace

CommandResult not_implemented(std::string_view words) {
  std::string text = "`kavo ";
  text += words;
  text += "` is not implemented yet";
  return std::unexpected(std::move(text));
}

CommandResult dispatch_command(const Cli& cli) {
  // Must precede the visit, so that the body runs with the loaded variables in place.
  load_env_files(dir_of(cli.command));
  return std::visit(Overloaded{
                        [](const Init& args) { return run_init_command(args); },
                        [](const Run& args) { return run_run_command(args); },
                        [](const Events& args) { return run_events_command(args); },
                        [](const Verify& args) { return run_verify_command(args); },
                        [](const Serve& args) { return run_serve_command(args); },
                        [](const Fetch& args) { return run_fetch_command(args); },
                        [](const Pipelines& args) { return run_pipelines_command(args); },
                        [](const Runs& args) { return run_runs_command(args); },
                        [](const Observe& args) { return run_observe_command(args); },
                        [](const Resume& args) { return run_resume_command(args); },
                        [](const Mcp& args) { return run_mcp(args); },
                        [](const Schema& args) { return run_schema_command(args); },
                    },
                    cli.command);
}

namespace {

void run_parsed_command_line(std::span<const std::string> argv) {
  // Started with descriptor 1 closed (`kavo … >&-`): the next file opened
  // (the event store, say) would get number 1 and take the command's output.
  if (::fcntl(STDOUT_FILENO, F_GETFD) == -1 && errno == EBADF) {
    stdout_failed(std::error_code(EBADF, std::generic_category()));
  }
  auto parsed = parse_command_line(argv);
  if (!parsed) print_outcome(parsed.error());
  // Comes before dispatch so that no part of the body runs twice. `subspan(1)` drops the program
  // name and needs a non-empty `argv`.
  if (auto target = venv_hop_target(*parsed)) reexec_into_venv(*target, argv.subspan(1));
  if (auto result = dispatch_command(*parsed); !result) error_exit(result.error());
  // Output may still sit in the buffer after the body succeeds; a failed write surfaces here.
  if (auto flushed = util::stdout_writer().flush(); !flushed) stdout_failed(flushed.error());
}

}  // namespace

void run_command_line(std::span<const std::string> argv) {
  // A failure that reached no error value (a system limit met where the
  // libraries below throw: descriptors for the async runtime's own pipes, a
  // thread) ends the command through the same exit as every command error.
  try {
    run_parsed_command_line(argv);
  } catch (const std::exception& error) {
    error_exit(error.what());
  } catch (...) {
    error_exit("the command failed with an unknown exception");
  }
}

}  // namespace kavo::cli
