// Fork-resume subcommand: the plan alone (--dry-run) or the whole fork-resume,
// on the synchronous build with no approval and no reasoning channel.
#include <filesystem>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "config/loader.hpp"
#include "handlers/resume_pipeline.hpp"
#include "handlers/resume_plan.hpp"
#include "probe.hpp"
#include "runtime/runtime.hpp"
#include "util/async/runtime.hpp"
#include "util/io/stdout_writer.hpp"
#include "util/json/writer.hpp"

namespace kavo::probe {
namespace {

namespace asio = boost::asio;

// Loads a project, builds a runtime with default MCP input, and then either computes a resume plan
// against the runtime's store or carries out the resume. Each branch reduces its outcome to one
// line of JSON, which a shared tail writes to standard output. An error from loading, building,
// planning or resuming is printed through fail and ends the command with status 1.
constexpr const char* kResumeUsage = "resume PROJECT_DIR STREAM STEP [--dry-run]";

std::string outcome_json(const handlers::ResumeOutcome& outcome) {
  util::JsonWriter out;
  out.begin_object();
  out.key("stream_id").string(outcome.stream_id);
  out.key("frozen_steps").begin_array();
  for (const auto& id : outcome.frozen_steps) out.string(id);
  out.end_array();
  // The result is already JSON text, so it goes in raw; string() would embed it as one quoted
  // string.
  out.key("result").raw(outcome.result.to_json_text());
  out.end_object();
  return std::move(out).take();
}

// Parameters are taken by value so that the coroutine's frame owns them across its suspensions.
asio::awaitable<int> resume_probe(std::filesystem::path dir, std::string stream, std::string step,
                                  bool dry_run) {
  auto project = config::load_project(dir);
  if (!project) co_return fail(project.error().message());
  runtime::RuntimeBuilder builder(std::move(*project), dir, connectors::RouterInProcess::Absent);
  auto built = std::move(builder).build(runtime::McpInput{}, co_await asio::this_coro::executor);
  if (!built) co_return fail(built.error());
  std::string line;
  if (dry_run) {
    // As the command line plans a dry run: from the declarative tools alone.
    auto plan = co_await handlers::build_resume_plan(built->store, *built->project, nullptr,
                                                     std::move(stream), std::move(step));
    if (!plan) co_return fail(plan.error());
    line = plan->to_json_text();
  } else {
    // Both branches move stream and step away, so neither may be read after this if/else.
    auto outcome = co_await handlers::resume_pipeline(*built, std::move(stream), std::move(step));
    if (!outcome) co_return fail(outcome.error());
    line = outcome_json(*outcome);
  }
  auto& out = util::stdout_writer();
  out.write(line + "\n");
  (void)out.flush();
  co_return 0;
}

int resume_command(std::span<const std::string> args) {
  if (args.size() < 3 || args.size() > 4) return usage_error(kResumeUsage);
  bool dry_run = false;
  // The flag counts only as the fourth word: "DIR --dry-run STREAM STEP" also has four words but
  // is refused, because the fourth is STEP.
  if (args.size() == 4) {
    if (args[3] != "--dry-run") return usage_error(kResumeUsage);
    dry_run = true;
  }
  util::CurrentThreadRuntime rt;
  return rt.block_on(resume_probe(args[0], args[1], args[2], dry_run));
}

}  // namespace

KAVO_PROBE_COMMAND("resume", kResumeUsage, resume_command);

}  // namespace kavo::probe
