/*
 * Routes one tool call to whatever implements it and turns each result into a ToolOutcome. Both
 * shell tools meet in run_shell, which runs the command through the session pool and hands the
 * result to shell_outcome for wording. Python calls move to a blocking thread, while MCP, HTTP and
 * built-in calls are awaited directly. The parts given at construction are only read afterwards,
 * and what differs between calls travels in the arguments and the context.
 */
#include "runtime/action_executor.hpp"

#include <limits>

#include "engine/tools/args_template.hpp"
#include "engine/tools/arguments_json.hpp"
#include "engine/tools/builtin_runner.hpp"
#include "util/async/blocking.hpp"
#include "util/text/cut.hpp"
#include "util/text/unicode_trim.hpp"

namespace kavo::runtime {
namespace {

namespace tools = engine::tools;

// Longer waits than a century are taken as a century: the clock's
// nanoseconds would overflow, and no command is meant to run that long.
std::chrono::nanoseconds shell_timeout(std::uint64_t secs) {
  // 3,153,600,000 seconds, or about 3.15e18 nanoseconds, which fits a signed 64-bit count (about
  // 9.22e18). The limit is applied before the cast, so a huge unsigned value cannot turn negative.
  constexpr std::uint64_t kCentury = 100ull * 365 * 24 * 3600;
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(secs, kCentury)));
}

class ToolActionExecutor final : public ActionExecutor {
 public:
  explicit ToolActionExecutor(ActionExecutorParts parts) : parts_(std::move(parts)) {}

  // `judged` matters only to the declarative shell branch; the other branches ignore it. Name and
  // arguments are taken by value so that they live in the coroutine frame across the awaits.
  boost::asio::awaitable<ToolOutcome> execute(std::string name, std::string arguments,
                                              const ToolCallContext& context,
                                              std::optional<tools::Intention> judged) override {
    if (name == "execute_shell_command") co_return co_await builtin_shell(arguments, context);
    const tools::ToolCatalog& catalog = *parts_.catalog;
    if (auto found = catalog.mcp().find(name); found != catalog.mcp().end()) {
      if (!parts_.mcp) {
        co_return ToolOutcome::failure("mcp tool '" + name + "' called but no registry configured");
      }
      co_return co_await parts_.mcp->call(name, found->second, std::move(arguments));
    }
    if (catalog.python().contains(name)) co_return co_await python_tool(name, arguments);
    if (auto found = catalog.declarative().find(name); found != catalog.declarative().end()) {
      const auto& implementation = found->second.config.implementation.value;
      if (const auto* shell = std::get_if<config::ShellImplementation>(&implementation)) {
        co_return co_await declarative_shell(*shell, arguments, context, judged);
      }
      // std::get throws on any other alternative, so a new kind of implementation needs its own
      // branch before this line.
      const auto& http = std::get<config::HttpImplementation>(implementation);
      co_return co_await tools::execute_declarative_http(http, std::move(arguments),
                                                         parts_.http_limits);
    }
    co_return co_await tools::execute_builtin_tool(std::move(name), std::move(arguments), context);
  }

 private:
  boost::asio::awaitable<ToolOutcome> run_shell(std::string command, std::uint64_t timeout_secs,
                                                const ToolCallContext& context) {
    // The century limit applies to the wait alone; shell_outcome gets timeout_secs as it was asked
    // for and puts that number in its message.
    auto result =
        co_await parts_.shell_pool->execute(context.stream_id, std::move(command),
                                            context.working_dir, shell_timeout(timeout_secs),
                                            context.stop);
    co_return shell_outcome(result, timeout_secs);
  }

  boost::asio::awaitable<ToolOutcome> builtin_shell(const std::string& arguments,
                                                    const ToolCallContext& context) {
    auto args = tools::parse_arguments_json(arguments);
    if (!args) co_return ToolOutcome::failure("invalid tool arguments JSON: " + args.error());
    // Valid JSON that is not an object, such as `[]` or `null`, has no command to look up and gets
    // the same answer as a missing one.
    if (!args->is_object()) co_return ToolOutcome::failure("missing 'command' argument");
    auto command = args->find("command");
    if (command == args->end() || !command->is_string()) {
      co_return ToolOutcome::failure("missing 'command' argument");
    }
    std::uint64_t timeout = kDefaultShellTimeoutSecs;
    // 45 gives 45 and 0 gives 0, while -5, 2.5 and "45" leave the default of 30 in place without
    // failing the call.
    if (auto given = args->find("timeout_secs"); given != args->end()) {
      // A whole number that is not negative; anything else keeps the default.
      if (given->is_number_unsigned()) {
        timeout = given->get<std::uint64_t>();
      } else if (given->is_number_integer() && given->get<std::int64_t>() >= 0) {
        timeout = static_cast<std::uint64_t>(given->get<std::int64_t>());
      }
    }
    co_return co_await run_shell(command->get<std::string>(), timeout, context);
  }

  boost::asio::awaitable<ToolOutcome> declarative_shell(
      const config::ShellImplementation& shell, const std::string& arguments,
      const ToolCallContext& context, const std::optional<tools::Intention>& judged) {
    // Arguments that are not JSON would leave every placeholder unfilled: the
    // command would run half-made, so it does not run at all.
    if (shell.command_template.find("${args.") != std::string::npos) {
      // Parsed only as a check and then dropped; the template step below gets the raw text. A
      // template without `${args.` skips the check, as its command does not depend on the
      // arguments.
      if (auto parsed = tools::parse_arguments_json(arguments); !parsed) {
        co_return ToolOutcome::failure("invalid tool arguments JSON: " + parsed.error());
      }
    }
    // The command the orchestrator judged is the one that runs, byte for byte.
    if (judged) {
      // An intention of another kind falls through to the template below. On this path a judged
      // command without a timeout gets the default of 30 seconds.
      if (const auto* decided = judged->get_if<tools::ExecuteShellCommand>()) {
        co_return co_await run_shell(
            decided->command, decided->timeout_secs.value_or(kDefaultShellTimeoutSecs), context);
      }
    }
    co_return co_await run_shell(tools::declarative_shell_command(shell, arguments),
                                 shell.timeout_secs.value_or(kDefaultShellTimeoutSecs), context);
  }

  boost::asio::awaitable<ToolOutcome> python_tool(const std::string& name,
                                                  const std::string& arguments) {
    nlohmann::json value = nlohmann::json::object();
    // Empty or blank text stays `{}`, and `null` does too; any other JSON value is passed on as
    // parsed.
    if (!util::trim_unicode(arguments).empty()) {
      auto parsed = tools::parse_arguments_json(arguments);
      if (!parsed) {
        co_return ToolOutcome::failure("python tool '" + name +
                                       "' invalid arguments json: " + parsed.error());
      }
      // A step without `args:` renders as null: the call a tool without
      // parameters expects is the one with no arguments.
      if (!parsed->is_null()) value = std::move(*parsed);
    }
    // Checked after the arguments, so malformed JSON is reported first even when no Python caller
    // is configured.
    if (!parts_.python) co_return ToolOutcome::failure("python tool '" + name + "' not registered");
    // The closure runs on another thread, so it owns shared pointers to the caller and catalogue
    // rather than reaching through `this`.
    auto caller = parts_.python;
    auto catalog = parts_.catalog;
    auto outcome = co_await util::blocking(
        [caller, catalog, name,
         value = std::move(value)]() -> std::expected<ToolOutcome, std::string> {
          // Keeps two failures apart: a failure the tool reports comes back as a value and passes
          // through unchanged, while an exception becomes the error that gets the "join" wording
          // below.
          try {
            return caller->call(catalog, name, value);
          } catch (const std::exception& failure) {
            return std::unexpected(std::string(failure.what()));
          } catch (...) {
            return std::unexpected(std::string("unknown failure"));
          }
        });
    if (!outcome)
      co_return ToolOutcome::failure("python tool '" + name + "' join: " + outcome.error());
    co_return std::move(*outcome);
  }

  ActionExecutorParts parts_;
};

}  // namespace

ActionExecutorPtr make_action_executor(ActionExecutorParts parts) {
  return std::make_shared<ToolActionExecutor>(std::move(parts));
}

std::string truncate_observation(std::string_view text) {
  return util::cut_with_note(text, kObservationLimit);
}

ToolOutcome shell_outcome(const std::expected<ShellOutput, ShellError>& result,
                          std::uint64_t timeout_secs) {
  if (!result) return ToolOutcome::failure("shell session error: " + result.error().message());
  const auto streams = [&] {
    // Each stream is cut on its own, so a long stdout cannot crowd out stderr. The lambda reads
    // `result` and may be called only after the error check above.
    return "\nstdout: " + util::cut_with_note(result->stdout_text, kShellFailureStreamLimit) +
           "\nstderr: " + util::cut_with_note(result->stderr_text, kShellFailureStreamLimit);
  };
  // Tested before the exit code, so a command that ran out of time is reported as such whatever
  // code came with it.
  if (result->timed_out) {
    return ToolOutcome::failure("command timed out after " + std::to_string(timeout_secs) + "s" +
                                streams());
  }
  if (result->exit_code != 0) {
    return ToolOutcome::failure("exit code " + std::to_string(result->exit_code) + streams());
  }
  // Success shows stdout alone: a command that wrote only to stderr and exited with 0 yields "(no
  // output)".
  if (result->stdout_text.empty()) return ToolOutcome::success("(no output)");
  return ToolOutcome::success(truncate_observation(result->stdout_text));
}

}  // namespace kavo::runtime
