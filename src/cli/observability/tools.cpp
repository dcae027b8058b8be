/*
 * Answers the observability tool calls of the server from the event store and the loaded project.
 * A call is routed by tool name; its handler checks the arguments, then whether the run is visible
 * in the configured scope, and only then reads the store. Session scope rests on a mutex-guarded
 * set of stream ids, which must be noted as runs start for those runs to be seen. Results are
 * built as JSON values and wrapped as one text item, except the event listing, which is written to
 * text directly from the same entries its JSON form uses.
 */
#include "cli/observability/tools.hpp"

#include <algorithm>
#include <utility>

#include "cli/event_display.hpp"
#include "cli/run_summary.hpp"
#include "handlers/stream_runs.hpp"
#include "util/json/pretty_text.hpp"
#include "util/json/writer.hpp"
#include "util/time/time.hpp"

namespace kavo::cli {
namespace {

namespace asio = boost::asio;
using json = nlohmann::json;
using mcp_server::RpcError;

constexpr std::int64_t kInvalidParams = -32602;
constexpr std::int64_t kInternalError = -32603;

// Must agree with the descriptors in tools() and the branches of observability_call: a name added
// here alone is claimed by handles() and then refused as unknown.
const char* const kToolNames[] = {"kavo.runs.list", "kavo.runs.get", "kavo.runs.events",
                                  "kavo.runs.step_io"};

std::unexpected<RpcError> invalid(std::string message) {
  return std::unexpected(RpcError{kInvalidParams, std::move(message), std::nullopt});
}

std::unexpected<RpcError> internal(std::string message) {
  return std::unexpected(RpcError{kInternalError, std::move(message), std::nullopt});
}

// A value of the wrong type counts as absent, so a numeric `status` leaves the list unfiltered
// instead of raising an error.
std::optional<std::string> optional_text(const json& arguments, const char* key) {
  if (!arguments.is_object()) return std::nullopt;
  auto it = arguments.find(key);
  if (it == arguments.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A non-negative JSON integer, else the default.
std::uint64_t count_arg(const json& arguments, const char* key, std::uint64_t fallback) {
  if (!arguments.is_object()) return fallback;
  auto it = arguments.find(key);
  if (it == arguments.end()) return fallback;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // Covers values stored as signed integers: 7 is accepted either way, while -1, 7.5 and "7" all
  // give the fallback.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return fallback;
}

std::string store_time(const util::UtcTime& time) {
  return util::to_rfc3339(time, util::UtcSuffix::NumericUtc);
}

json text_or_null(const std::optional<std::string>& text) {
  return text ? json(*text) : json(nullptr);
}

json descriptor(const char* name, const char* description, json properties,
                std::vector<std::string> required) {
  json tool = {{"name", name},
               {"description", description},
               {"inputSchema", {{"type", "object"}, {"properties", std::move(properties)}}}};
  // Without required arguments the member is left out altogether, as for kavo.runs.list, rather
  // than written as an empty array.
  if (!required.empty()) tool["inputSchema"]["required"] = std::move(required);
  return tool;
}

// These words are also spelled out in the kavo.runs.list schema and in the check in list_runs; a
// status added here must be added there, or filtering by it is refused.
std::string status_word(RunStatus status) {
  switch (status) {
    case RunStatus::Running:
      return "running";
    case RunStatus::Ok:
      return "ok";
    case RunStatus::NotRun:
      return "not_run";
    case RunStatus::Failed:
      break;
  }
  return "failed";
}

// The value of kavo.runs.events: {"count", "events"}, each event's members in
// ascending key order.
json run_events_value(std::vector<RunEventEntry> entries) {
  // Takes the entries by value so that their strings can be moved into the rows.
  json::array_t rows;
  rows.reserve(entries.size());
  for (RunEventEntry& entry : entries) {
    // The end hint fits only because the keys are added in sorted order: seq, step_id, summary,
    // ts, type. Another order would give the same object but lose the cheap insertion.
    json::object_t row;
    row.emplace_hint(row.end(), "seq", entry.seq);
    row.emplace_hint(row.end(), "step_id",
                     entry.step_id ? json(std::move(*entry.step_id)) : json(nullptr));
    row.emplace_hint(row.end(), "summary", std::move(entry.summary));
    row.emplace_hint(row.end(), "ts", std::move(entry.ts));
    row.emplace_hint(row.end(), "type", std::string(entry.type));
    rows.emplace_back(std::move(row));
  }
  json::object_t value;
  // The entries had their strings moved out, but the vector still has all its elements, so the
  // count holds.
  value.emplace_hint(value.end(), "count", entries.size());
  value.emplace_hint(value.end(), "events", std::move(rows));
  return json(std::move(value));
}

// The same value as util::json_value_pretty_text writes it.
std::string run_events_pretty_text(const std::vector<RunEventEntry>& entries) {
  // Indentation, key order and separators are spelled out by hand, so a member added to
  // run_events_value must be added here at the same sorted place, or the two forms of the listing
  // drift apart.
  std::string out = "{\n  \"count\": " + std::to_string(entries.size()) + ",\n  \"events\": ";
  // An empty array is closed on the same line, without the line breaks that the loop's framing
  // would add.
  if (entries.empty()) {
    out += "[]\n}";
    return out;
  }
  // Only an estimate to limit regrowth; longer entries still fit, as the string grows when needed.
  out.reserve(out.size() + entries.size() * 256);
  out += "[\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const RunEventEntry& entry = entries[i];
    if (i > 0) out += ",\n";
    out += "    {\n      \"seq\": ";
    out += std::to_string(entry.seq);
    out += ",\n      \"step_id\": ";
    if (entry.step_id) {
      util::append_json_string(out, *entry.step_id);
    } else {
      out += "null";
    }
    out += ",\n      \"summary\": ";
    util::append_json_string(out, entry.summary);
    out += ",\n      \"ts\": ";
    util::append_json_string(out, entry.ts);
    out += ",\n      \"type\": ";
    util::append_json_string(out, entry.type);
    out += "\n    }";
  }
  out += "\n  ]\n}";
  return out;
}

}  // namespace

// The match is exact and case-sensitive. The capitalised words that scope_name returns are not
// accepted here.
std::expected<ObservabilityScope, std::string> parse_observability_scope(std::string_view text) {
  if (text == "session") return ObservabilityScope::Session;
  if (text == "all") return ObservabilityScope::All;
  return std::unexpected("invalid --observability-scope '" + std::string(text) +
                         "' (expected 'session' or 'all')");
}

std::string_view scope_name(ObservabilityScope scope) {
  return scope == ObservabilityScope::Session ? "Session" : "All";
}

// A value of another type is reported as missing too, while an empty string passes and is left to
// the caller.
std::expected<std::string, RpcError> required_string_arg(const json& arguments,
                                                         std::string_view key) {
  if (arguments.is_object()) {
    auto it = arguments.find(key);
    if (it != arguments.end() && it->is_string()) return it->get<std::string>();
  }
  return invalid("missing `" + std::string(key) + "`");
}

ObservabilityTools::ObservabilityTools(std::shared_ptr<const runtime::Runtime> runtime,
                                       ObservabilityScope scope)
    : runtime_(std::move(runtime)), scope_(scope) {}

std::vector<json> ObservabilityTools::tools() const {
  return {
      descriptor(
          "kavo.runs.list",
          "List recent kavo pipeline runs (newest first). Start here when investigating a "
          "run; then narrow with kavo.runs.get / events / step_io.",
          {{"pipeline", {{"type", "string"}, {"description", "Filter to one pipeline name"}}},
           {"status", {{"type", "string"}, {"enum", {"running", "ok", "failed", "not_run"}}}},
           {"limit", {{"type", "integer"}, {"default", 20}}}},
          {}),
      descriptor("kavo.runs.get",
                 "Current state of one run: status, current_step, total_steps, timing, and error "
                 "if failed.",
                 {{"run_id", {{"type", "string"}}}}, {"run_id"}),
      descriptor("kavo.runs.events",
                 "Flat, compact event trace for a run (no nested payloads). Use "
                 "since_seq/types/limit to narrow. Reach for step_io only after locating the "
                 "failing step here.",
                 {{"run_id", {{"type", "string"}}},
                  {"since_seq",
                   {{"type", "integer"}, {"description", "Only events with global seq > this"}}},
                  {"types",
                   {{"type", "array"},
                    {"items", {{"type", "string"}}},
                    {"description", "Filter to these event type tags"}}},
                  {"limit", {{"type", "integer"}, {"default", 50}}}},
                 {"run_id"}),
      descriptor("kavo.runs.step_io",
                 "Full reconstructed prompt-in / output-out for ONE step. Expensive (large) "
                 "\xe2\x80\x94 call only after narrowing to a specific step via events.",
                 {{"run_id", {{"type", "string"}}}, {"step_id", {{"type", "string"}}}},
                 {"run_id", "step_id"}),
  };
}

// Comparing a string_view with a C string compares the text, not the pointers.
bool ObservabilityTools::handles(std::string_view name) const {
  return std::ranges::any_of(kToolNames, [&](const char* known) { return name == known; });
}

// Expects the bare stream id, without "#n": list_runs compares the set with each run's stream_id,
// and in_session strips the number from the id asked about before its second lookup.
void ObservabilityTools::note_session_run(std::string stream_id) {
  std::lock_guard lock(mutex_);
  session_.insert(std::move(stream_id));
}

bool ObservabilityTools::in_session(const std::string& run_id) const {
  // The server notes the streams of the runs it starts; a run of one of them
  // may be named "{stream}#{n}".
  const auto numbered = handlers::split_run_id(run_id);
  std::lock_guard lock(mutex_);
  // With "s1" noted, both "s1" and "s1#2" are visible. The id is also tried as given, which covers
  // a stream whose own name looks numbered.
  return session_.contains(run_id) || (numbered && session_.contains(numbered->stream_id));
}

// Callers run this before any store lookup, so a run outside the session gets the same message
// whether or not the store holds it.
std::expected<void, RpcError> ObservabilityTools::check_observability_scope(
    const std::string& run_id) const {
  if (scope_ == ObservabilityScope::All || in_session(run_id)) return {};
  return invalid("run `" + run_id +
                 "` is not visible in the current observability scope (this serve session did "
                 "not start it; pass --observability-scope all to widen)");
}

// Wraps a tool's result as a single text item. Failures leave as an RpcError and never as content
// with isError set, so that member is false in every result built here.
asio::awaitable<ToolOutcome> ObservabilityTools::call(std::string name, json arguments) {
  std::string text;
  if (name == "kavo.runs.events") {
    // The listing agents call most: written straight from its rows, without
    // building its value first.
    auto entries = co_await collect_run_events(std::move(arguments));
    if (!entries) co_return std::unexpected(std::move(entries.error()));
    text = run_events_pretty_text(*entries);
  } else {
    auto value = co_await observability_call(std::move(name), std::move(arguments));
    if (!value) co_return std::unexpected(std::move(value.error()));
    text = util::json_value_pretty_text(*value);
  }
  json item = {{"type", "text"}, {"text", std::move(text)}};
  co_return json{{"content", json::array({std::move(item)})}, {"isError", false}};
}

// Gives the bare JSON value of a tool, without the text wrapping that call() adds. Here
// kavo.runs.events goes through run_events, which builds the value that call() skips.
asio::awaitable<ToolOutcome> ObservabilityTools::observability_call(std::string name,
                                                                    json arguments) {
  if (name == "kavo.runs.list") co_return co_await list_runs(std::move(arguments));
  if (name == "kavo.runs.get") co_return co_await get_run(std::move(arguments));
  if (name == "kavo.runs.events") co_return co_await run_events(std::move(arguments));
  if (name == "kavo.runs.step_io") co_return co_await observability_step_io(std::move(arguments));
  co_return invalid("unknown observability tool `" + name + "`");
}

// Filters by pipeline while collecting, then by session, then by status, and applies the limit
// last, so `limit` counts the rows that match and not the runs examined.
asio::awaitable<ToolOutcome> ObservabilityTools::list_runs(json arguments) {
  const auto pipeline = optional_text(arguments, "pipeline");
  const auto status = optional_text(arguments, "status");
  const std::uint64_t limit = count_arg(arguments, "limit", 20);
  auto runs = co_await collect_run_summaries(runtime_->store, pipeline);
  if (!runs) co_return internal(std::move(runs.error()));
  if (scope_ == ObservabilityScope::Session) {
    // The lock is taken after the await and released at the end of this block. It must not be held
    // across a co_await, since the coroutine could resume on another thread than the one that
    // locked the mutex.
    std::lock_guard lock(mutex_);
    std::erase_if(*runs, [&](const RunSummary& run) { return !session_.contains(run.stream_id); });
  }
  if (status) {
    // An unknown word is refused, as it would otherwise match no run and look like an empty
    // history.
    if (*status != "running" && *status != "ok" && *status != "failed" && *status != "not_run") {
      co_return invalid("invalid status `" + *status + "` (expected running|ok|failed|not_run)");
    }
    std::erase_if(*runs, [&](const RunSummary& run) { return status_word(run.status) != *status; });
  }
  json rows = json::array();
  for (const RunSummary& run : *runs) {
    // Tested before a row is added, so a limit of 0 gives an empty list.
    if (rows.size() >= limit) break;
    json duration = nullptr;
    if (run.duration) {
      // Whole milliseconds, with the rest cut off: 2 s and 345,678,901 ns give 2000 + 345 = 2345.
      // The duration stays null when the summary has none.
      duration =
          run.duration->seconds * 1000 + static_cast<std::int64_t>(run.duration->nanos / 1'000'000);
    }
    rows.push_back({{"run_id", run.run_id},
                    {"pipeline", run.pipeline},
                    {"status", status_word(run.status)},
                    {"started_at", store_time(run.started_at)},
                    {"duration_ms", std::move(duration)},
                    {"error", text_or_null(run.error)}});
  }
  co_return json{{"runs", std::move(rows)}};
}

asio::awaitable<ToolOutcome> ObservabilityTools::get_run(json arguments) {
  auto run_id = required_string_arg(arguments, "run_id");
  if (!run_id) co_return std::unexpected(std::move(run_id.error()));
  if (auto visible = check_observability_scope(*run_id); !visible) {
    co_return std::unexpected(std::move(visible.error()));
  }
  auto picked = co_await pick(*run_id, NotARun::Says);
  if (!picked) co_return std::unexpected(std::move(picked.error()));
  // The answer takes started_at from the first of these events, so it relies on a picked run
  // holding at least one.
  const std::vector<events::Event>& events = picked->events;

  const events::PipelineRequested* requested = &picked->run.request;
  // The first completion decides status and error, the last one gives finished_at. They differ
  // only when a run records more than one completion.
  const events::PipelineCompleted* first_completion = nullptr;
  const events::Event* last_completion = nullptr;
  std::optional<std::string> last_started;
  std::set<std::string, std::less<>> completed_nodes;
  for (const auto& event : events) {
    if (const auto* c = event.kind.get_if<events::PipelineCompleted>()) {
      if (!first_completion) first_completion = c;
      last_completion = &event;
    } else if (const auto* s = event.kind.get_if<events::WorkflowNodeStarted>()) {
      last_started = s->node_id;
    } else if (const auto* d = event.kind.get_if<events::WorkflowNodeCompleted>()) {
      completed_nodes.insert(d->node_id);
    }
  }

  // Counted from the loaded project and not from the run's record, so it is null when the pipeline
  // is no longer configured and follows later edits to its steps.
  json total_steps = nullptr;
  const auto& pipelines = runtime_->project->pipelines;
  if (auto it = pipelines.find(requested->pipeline); it != pipelines.end()) {
    total_steps = it->second.steps.size();
  }
  std::string status = "running";
  json error = nullptr;
  if (first_completion) {
    status = first_completion->success ? "ok" : "failed";
    if (!first_completion->success) error = text_or_null(first_completion->error);
  }
  json current_step = nullptr;
  // Names a step only while the run is unfinished and the node started last has not completed:
  // after "a" completes and "b" starts it is "b", and between the two it is null.
  if (!last_completion && last_started && !completed_nodes.contains(*last_started)) {
    current_step = *last_started;
  }
  co_return json{{"run_id", *run_id},
                 {"pipeline", requested->pipeline},
                 {"status", status},
                 {"current_step", std::move(current_step)},
                 {"total_steps", std::move(total_steps)},
                 {"started_at", store_time(events.front().timestamp)},
                 {"finished_at",
                  last_completion ? json(store_time(last_completion->timestamp)) : json(nullptr)},
                 {"error", std::move(error)}};
}

// Turns a run id into one run with its events, or into the error the client sees. A failing store
// is an internal error; an id that does not settle on one run is an invalid argument.
asio::awaitable<std::expected<handlers::PickedRun, RpcError>> ObservabilityTools::pick(
    const std::string& run_id, NotARun not_a_run) const {
  auto lookup = co_await handlers::look_up_run(runtime_->store, run_id);
  if (!lookup) co_return internal(lookup.error().message());
  auto picked = handlers::pick_run(*lookup);
  if (picked) co_return std::move(*picked);
  switch (picked.error().failure) {
    case handlers::PickFailure::NotARun:
      // get_run asks for the explicit message, while step_io asks for Unknown and so leaves the
      // switch for the general answer at the end.
      if (not_a_run == NotARun::Unknown) break;
      co_return invalid("stream `" + run_id + "` is not a pipeline run");
    case handlers::PickFailure::SeveralRuns:
      co_return invalid(std::move(picked.error().message));
    case handlers::PickFailure::NoEvents:
    case handlers::PickFailure::NoSuchRun:
      break;
  }
  co_return invalid("unknown run `" + run_id + "`");
}

asio::awaitable<ToolOutcome> ObservabilityTools::run_events(json arguments) {
  auto entries = co_await collect_run_events(std::move(arguments));
  if (!entries) co_return std::unexpected(std::move(entries.error()));
  co_return run_events_value(std::move(*entries));
}

// Shared by both forms of the event listing. It works in two passes: the first selects the global
// ids that belong to the run and pass the filters, the second reads just those events and flattens
// them for display.
asio::awaitable<std::expected<std::vector<RunEventEntry>, RpcError>>
ObservabilityTools::collect_run_events(json arguments) {
  auto run_id = required_string_arg(arguments, "run_id");
  if (!run_id) co_return std::unexpected(std::move(run_id.error()));
  if (auto visible = check_observability_scope(*run_id); !visible) {
    co_return std::unexpected(std::move(visible.error()));
  }
  // The cursor is exclusive, so a client pages by sending back the last seq it received: after a
  // page ending at 120, since_seq 120 continues with later rows.
  const std::uint64_t cursor = count_arg(arguments, "since_seq", 0);
  const std::uint64_t limit = count_arg(arguments, "limit", 50);
  std::optional<std::set<std::string, std::less<>>> types;
  if (arguments.is_object()) {
    if (auto it = arguments.find("types"); it != arguments.end() && it->is_array()) {
      // Set before the items are read, so an empty array, or one without strings, hands on an
      // empty set of types, which is distinct from giving no filter.
      types.emplace();
      for (const auto& item : *it) {
        if (item.is_string()) types->insert(item.get<std::string>());
      }
    }
  }
  // Which events are the run's: its stream and step streams split from their
  // start, as kept from earlier calls. A stream that is no run (or none at
  // all) lists what it has; an id naming no run lists nothing.
  auto selection = co_await traces_.select(runtime_->store,
                                           RunRowQuery{*run_id, cursor, limit, std::move(types)});
  if (!selection) co_return internal(selection.error().message());
  switch (selection->verdict) {
    case RunRowSelection::Verdict::SeveralRuns:
      co_return invalid(std::move(selection->message));
    case RunRowSelection::Verdict::NoSuchRun:
      // An empty list and not an error, unlike kavo.runs.get, which reports the same id as an
      // unknown run.
      co_return std::vector<RunEventEntry>{};
    case RunRowSelection::Verdict::Rows:
      break;
  }
  // Only the ids are moved out of the selection; its stream id is still needed below for the step
  // prefix.
  auto rows =
      co_await read_family_rows(runtime_->store, selection->stream_id, std::move(selection->rows));
  if (!rows) co_return internal(rows.error().message());
  const std::string step_prefix = selection->stream_id + ":step:";
  std::vector<RunEventEntry> entries;
  entries.reserve(rows->size());
  for (const auto& [global_seq, event] : *rows) {
    RunEventEntry& entry = entries.emplace_back();
    entry.seq = global_seq;
    // Rows of the run's own stream keep a null step_id. For stream "s1", an event in
    // "s1:step:build" gets "build".
    if (event.stream_id.starts_with(step_prefix)) {
      entry.step_id = event.stream_id.substr(step_prefix.size());
    }
    EventDisplay display = describe_event(event);
    entry.summary = std::move(display.label);
    entry.summary += " \xe2\x80\x94 ";
    entry.summary += display.summary;
    entry.ts = store_time(event.timestamp);
    entry.type = event.kind.kind_tag();
  }
  co_return entries;
}

}  // namespace kavo::cli
