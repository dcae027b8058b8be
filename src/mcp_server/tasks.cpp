#include "mcp_server/tasks.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <limits>
#include <utility>

#include "events/event.hpp"
#include "mcp_server/handlers.hpp"
#include "mcp_server/tools_call.hpp"

namespace kavo::mcp_server {
namespace {

RpcError invalid_params(std::string message) {
  return RpcError{-32602, std::move(message), std::nullopt};
}

std::optional<std::int64_t> ttl_of(const nlohmann::json& request) {
  auto ttl = request.find("ttl");
  if (ttl == request.end()) return std::nullopt;
  if (ttl->is_number_unsigned()) {
    const auto value = ttl->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  if (ttl->is_number_integer()) return ttl->get<std::int64_t>();
  return std::nullopt;
}

std::string time_text(util::UtcTime time) {
  return util::to_rfc3339(time, util::UtcSuffix::NumericUtc);
}

std::string task_stream(const std::string& task_id) {
  return "mcp-task-" + task_id;
}

// The `taskId` of a task method's params, and its entry.
std::expected<TaskEntryPtr, RpcError> entry_of(const nlohmann::json& params,
                                               const TaskStore& store) {
  auto id = params.is_object() ? params.find("taskId") : params.end();
  if (!params.is_object() || id == params.end() || !id->is_string())
    return std::unexpected(invalid_params("missing `taskId`"));
  const auto& task_id = id->get_ref<const std::string&>();
  auto entry = store.get(task_id);
  if (!entry) return std::unexpected(invalid_params("unknown taskId `" + task_id + "`"));
  return entry;
}

HandlerSuccess success(nlohmann::json result) {
  return HandlerSuccess{share_json(std::move(result)), {}};
}

nlohmann::json with_meta(nlohmann::json object, const std::string& task_id) {
  object["_meta"] = related_task_meta(task_id);
  return object;
}

events::Event task_event(const TaskEntry& entry, events::EventKind kind) {
  auto event = events::Event::create(entry.stream_id, std::move(kind), "mcp");
  event.correlation_id = entry.correlation_id;
  return event;
}

enum class RequestWrite {
  Claimed,  // written and claimed by this process
  Refused,  // another process holds the request or runs on the stream: nothing written
  Failed,   // not written as a claim (a store error, or no store)
};

// Writes the task's request claimed by this process in the same transaction,
// its owner note included, so that no other process (a `serve` of the same
// pipeline) can take it. A failed write is not the task's failure: its run
// then claims the request when it starts, as any run does.
asio::awaitable<RequestWrite> claim_with_request(const RequestContext& context,
                                                 const TaskEntry& entry, events::Event requested) {
  if (!context.runtime || !context.runtime->bus) co_return RequestWrite::Failed;
  const util::Uuid request_id = requested.id;
  auto appended = co_await context.runtime->bus->publish_claiming(
      std::move(requested), request_id.to_string(), events::store::ClaimStep::Start);
  if (!appended) co_return RequestWrite::Failed;
  if (appended->outcome != events::store::ClaimOutcome::Claimed) co_return RequestWrite::Refused;
  // The task closes its run through the note, also when it is cancelled
  // before the run wrote its start.
  runtime::keep_claimed_run_note(entry.owner_note, entry.stream_id, request_id);
  co_return RequestWrite::Claimed;
}

// Not recorded when another process closed the run already. Refused as busy,
// it is tried again until the task's run is stopped (a cancelled task's is
// already: its completion is tried once). The loss, when it was lost.
asio::awaitable<std::optional<std::string>> close_task_run(const RequestContext& context,
                                                           const TaskEntry& entry,
                                                           events::PipelineCompleted completed) {
  if (!context.runtime || !context.runtime->bus) co_return std::nullopt;
  auto writes = std::make_shared<events::RunWrites>(entry.run->stop);
  (void)co_await runtime::publish_run_completion(context.runtime->bus, entry.owner_note,
                                                 task_event(entry, std::move(completed)),
                                                 entry.requested_by, writes);
  co_return writes->lost();
}

asio::awaitable<void> background_run(TaskEntryPtr entry, handlers::PipelineRunRequest request,
                                     std::shared_ptr<const RequestContext> context) {
  auto run = co_await context->run_pipeline(std::move(request), entry->run->stop);
  // A cancelled task's run ends as the task says, whatever it had done; the
  // task records nothing more of it.
  if (entry->read_state().status == TaskStatus::Cancelled) {
    (void)co_await close_task_run(*context, *entry,
                                  events::PipelineCompleted{entry->pipeline, false, std::nullopt,
                                                            std::string(kCancelledByRequestor)});
    co_return;
  }
  std::optional<std::string> lost;
  if (run) {
    lost = co_await close_task_run(
        *context, *entry,
        events::PipelineCompleted{entry->pipeline, run->success, run->final_output, std::nullopt});
  } else {
    lost = co_await close_task_run(
        *context, *entry,
        events::PipelineCompleted{entry->pipeline, false, std::nullopt, run.error()});
  }
  // A run whose end is not in the log is no success, whatever it did.
  if (lost && run) run = std::unexpected(std::move(*lost));
  entry->update([&run](TaskState& state) {
    if (state.status == TaskStatus::Cancelled) return false;
    state.status = TaskStatus::Completed;
    if (run) {
      if (!run->success) state.status_message = "pipeline reported failure";
      state.payload =
          pipeline_result_to_call_tool_result(run->success, run->final_output, std::nullopt);
    } else {
      state.status_message = run.error();
      state.payload = pipeline_result_to_call_tool_result(false, std::nullopt, run.error());
    }
    return true;
  });
}

nlohmann::json completed_payload(const TaskState& state) {
  return state.payload ? *state.payload
                       : pipeline_result_to_call_tool_result(true, std::nullopt, std::nullopt);
}

}  // namespace

std::optional<TaskRequest> read_task_request(const nlohmann::json& params) {
  if (!params.is_object()) return std::nullopt;
  if (auto meta = params.find("_meta"); meta != params.end() && meta->is_object()) {
    auto request = meta->find(kTaskRequestKey);
    if (request != meta->end() && request->is_object()) {
      auto id = request->find("taskId");
      if (id != request->end() && id->is_string())
        return TaskRequest{id->get<std::string>(), ttl_of(*request), TaskForm::MetaKey};
    }
  }
  if (auto task = params.find("task"); task != params.end() && task->is_object())
    return TaskRequest{util::Uuid::new_v4().to_string(), ttl_of(*task), TaskForm::ParamsTask};
  return std::nullopt;
}

bool valid_task_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (const unsigned char c : id)
    if (c < 0x20 || c > 0x7e || c == '|') return false;
  return id.find(":step:") == std::string_view::npos;
}

std::string_view task_status_text(TaskStatus status) {
  switch (status) {
    case TaskStatus::Working:
      return "working";
    case TaskStatus::InputRequired:
      return "input_required";
    case TaskStatus::Completed:
      return "completed";
    case TaskStatus::Failed:
      return "failed";
    case TaskStatus::Cancelled:
      return "cancelled";
  }
  return "working";
}

TaskEntryPtr TaskStore::get(const std::string& task_id) const {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(task_id);
  return found == entries_.end() ? nullptr : found->second;
}

TaskEntryPtr TaskStore::find_by_key(std::string_view stream_id) const {
  std::lock_guard lock(mutex_);
  for (const auto& entry : order_)
    if (entry->stream_id == stream_id) return entry;
  return nullptr;
}

TaskEntryPtr TaskStore::find_by_request_id(const JsonText& request_id) const {
  std::lock_guard lock(mutex_);
  for (const auto& entry : order_)
    if (entry->request_id.text == request_id.text) return entry;
  return nullptr;
}

std::vector<TaskEntryPtr> TaskStore::list() const {
  std::vector<TaskEntryPtr> entries;
  {
    std::lock_guard lock(mutex_);
    entries = order_;
  }
  // Stable: ties keep the order of creation (the index breaks them).
  std::vector<std::size_t> order(entries.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::sort(order.begin(), order.end(), [&entries](std::size_t a, std::size_t b) {
    if (entries[a]->created_at != entries[b]->created_at)
      return entries[a]->created_at < entries[b]->created_at;
    return a < b;
  });
  std::vector<TaskEntryPtr> sorted;
  sorted.reserve(entries.size());
  for (std::size_t k : order) sorted.push_back(entries[k]);
  return sorted;
}

bool TaskStore::reserve(const std::string& task_id) {
  std::lock_guard lock(mutex_);
  if (entries_.contains(task_id)) return false;
  return reserved_.insert(task_id).second;
}

void TaskStore::release(const std::string& task_id) {
  std::lock_guard lock(mutex_);
  reserved_.erase(task_id);
}

void TaskStore::insert(TaskEntryPtr entry) {
  std::lock_guard lock(mutex_);
  reserved_.erase(entry->task_id);
  order_.push_back(entry);
  entries_.insert_or_assign(entry->task_id, std::move(entry));
}

nlohmann::json TaskStore::snapshot(const TaskEntry& entry) {
  const TaskState state = entry.read_state();
  nlohmann::json task = {{"taskId", entry.task_id},
                         {"status", task_status_text(state.status)},
                         {"createdAt", time_text(entry.created_at)},
                         {"lastUpdatedAt", time_text(state.last_updated_at)},
                         {"ttl", entry.ttl ? nlohmann::json(*entry.ttl) : nlohmann::json(nullptr)},
                         {"pollInterval", kPollIntervalMs}};
  if (state.status_message) task["statusMessage"] = *state.status_message;
  return task;
}

bool TaskStore::cancel(TaskEntry& entry) {
  const bool cancelled = entry.update([](TaskState& state) {
    if (is_terminal(state.status)) return false;
    state.status = TaskStatus::Cancelled;
    state.status_message = std::string(kCancelledByRequestor);
    return true;
  });
  if (!cancelled) return false;
  entry.run->abort();
  // A command of the run may still start until its stop is set, and waking the
  // task's waiters comes first: the cancel is reported from when it is in force.
  std::lock_guard lock(entry.state_mutex);
  entry.state.last_updated_at = entry.clock();
  return true;
}

void TaskStore::end_input() {
  // Set before the look at each task, as a pause sets its status before it
  // looks at the flag: one of the two sees the other.
  input_ended_.store(true);
  for (const auto& entry : list()) {
    if (entry->read_state().status == TaskStatus::InputRequired) (void)cancel(*entry);
  }
}

nlohmann::json related_task_meta(const std::string& task_id) {
  return {{std::string(kRelatedTaskKey), {{"taskId", task_id}}}};
}

bool same_json(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.type() != b.type()) return false;
  using Type = nlohmann::json::value_t;
  switch (a.type()) {
    case Type::number_float:
      // Written the same way means the same id.
      return a.get<double>() == b.get<double>();
    case Type::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!same_json(a[i], b[i])) return false;
      return true;
    }
    case Type::object: {
      if (a.size() != b.size()) return false;
      for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
        if (ia.key() != ib.key() || !same_json(*ia, *ib)) return false;
      return true;
    }
    default:
      return a == b;
  }
}

asio::awaitable<std::expected<HandlerSuccess, RpcError>> create_task(
    TaskRequest request, std::string pipeline, std::map<std::string, std::string> inputs,
    JsonText request_id, std::shared_ptr<const RequestContext> context) {
  const std::string& task_id = request.task_id;
  if (request.form == TaskForm::MetaKey && !valid_task_id(task_id)) {
    co_return std::unexpected(invalid_params(
        "invalid `taskId`: expected 1 to 128 printable ASCII characters without `|` or "
        "`:step:`"));
  }
  TaskStore& store = *context->tasks;
  const std::string in_use = "taskId `" + task_id + "` is already in use";
  if (!store.reserve(task_id)) co_return std::unexpected(invalid_params(in_use));
  const std::string stream_id = task_stream(task_id);
  // A stream with events belongs to an earlier task (another process's, say).
  if (context->runtime && context->runtime->store) {
    auto count = co_await context->runtime->store->count(stream_id, std::nullopt);
    if (count && *count > 0) {
      store.release(task_id);
      co_return std::unexpected(invalid_params(in_use));
    }
  }
  auto entry = std::make_shared<TaskEntry>();
  entry->ttl = request.ttl;
  entry->task_id = task_id;
  entry->pipeline = pipeline;
  entry->stream_id = stream_id;
  entry->request_id = std::move(request_id);
  entry->form = request.form;
  entry->correlation_id = util::Uuid::new_v4();
  entry->created_at = util::now();
  entry->state.last_updated_at = entry->created_at;
  auto requested = task_event(*entry, events::PipelineRequested{pipeline, inputs});
  const util::Uuid request_event = requested.id;
  entry->requested_by = request_event;
  const RequestWrite written = co_await claim_with_request(*context, *entry, std::move(requested));
  // The stream was empty a moment ago: a refusal means another process made a
  // task of the same id meanwhile, and the stream is its.
  if (written == RequestWrite::Refused) {
    store.release(task_id);
    co_return std::unexpected(invalid_params(in_use));
  }
  if (context->extension) context->extension->note_session_run(stream_id);

  handlers::PipelineRunRequest run;
  run.pipeline = std::move(pipeline);
  run.stream_id = stream_id;
  run.inputs = std::move(inputs);
  run.correlation_id = entry->correlation_id;
  // The run answers the task's request: its start names it, and its note is
  // the task's to close.
  run.requested_by = request_event;
  run.request_claimed = written == RequestWrite::Claimed;
  run.owner_note = entry->owner_note;
  store.insert(entry);

  const auto loop = co_await asio::this_coro::executor;
  auto& io = static_cast<asio::io_context&>(asio::query(loop, asio::execution::context));
  auto strand = asio::make_strand(io.get_executor());
  asio::co_spawn(strand, background_run(entry, std::move(run), context),
                 [entry](std::exception_ptr) { entry->run->ended.set(); });

  const nlohmann::json meta = related_task_meta(task_id);
  HandlerSuccess created{share_json({{"task", TaskStore::snapshot(*entry)}, {"_meta", meta}}),
                         {Notification{"notifications/tasks/created", {{"_meta", meta}}}}};
  co_return created;
}

asio::awaitable<std::expected<HandlerSuccess, RpcError>> handle_tasks_get(
    const nlohmann::json& params, const RequestContext& context) {
  auto entry = entry_of(params, *context.tasks);
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  nlohmann::json task = with_meta(TaskStore::snapshot(**entry), (*entry)->task_id);
  const TaskState state = (*entry)->read_state();
  if (state.status == TaskStatus::InputRequired && state.payload)
    task["inputRequest"] = *state.payload;
  co_return success(std::move(task));
}

asio::awaitable<std::expected<HandlerSuccess, RpcError>> handle_tasks_result(
    const nlohmann::json& params, const RequestContext& context) {
  auto found = entry_of(params, *context.tasks);
  if (!found) co_return std::unexpected(std::move(found.error()));
  const TaskEntryPtr entry = std::move(*found);
  // A task made from `params.task` is waited for, as that form's clients expect
  // (an ended task without the wait's hop through the scheduler). It ends even
  // after the client's input ended: a task that would wait for the client is
  // cancelled then.
  if (entry->form == TaskForm::ParamsTask && !entry->terminal.is_set()) {
    co_await entry->terminal.wait();
  }
  const TaskState state = entry->read_state();
  if (state.status != TaskStatus::Completed) {
    co_return std::unexpected(invalid_params(
        "task `" + entry->task_id +
        "` is not completed (status: " + std::string(task_status_text(state.status)) + ")"));
  }
  co_return success(with_meta(completed_payload(state), entry->task_id));
}

HandlerSuccess handle_tasks_list(const RequestContext& context) {
  nlohmann::json tasks = nlohmann::json::array();
  for (const auto& entry : context.tasks->list()) tasks.push_back(TaskStore::snapshot(*entry));
  return success({{"tasks", std::move(tasks)}});
}

std::expected<HandlerSuccess, RpcError> handle_tasks_cancel(const nlohmann::json& params,
                                                            const RequestContext& context) {
  auto entry = entry_of(params, *context.tasks);
  if (!entry) return std::unexpected(std::move(entry.error()));
  (void)TaskStore::cancel(**entry);
  const auto& task_id = (*entry)->task_id;
  if ((*entry)->form == TaskForm::ParamsTask)
    return success(with_meta(TaskStore::snapshot(**entry), task_id));
  return success({{"_meta", related_task_meta(task_id)}});
}

void cancel_by_request_id(const JsonText& request_id, TaskStore& store) {
  if (auto entry = store.find_by_request_id(request_id)) (void)TaskStore::cancel(*entry);
}

}  // namespace kavo::mcp_server
