#include "mcp_server/serve_stdio.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <utility>
#include <vector>

#include "mcp_server/line_reader.hpp"
#include "mcp_server/pipeline_filter.hpp"
#include "mcp_server/reasoning.hpp"
#include "mcp_server/tool_index.hpp"
#include "util/async/runtime.hpp"
#include "util/text/unicode_trim.hpp"

namespace kavo::mcp_server {
namespace {

RpcResponse wire_error(JsonText id, std::int64_t code, std::string message) {
  return error_response(std::move(id), RpcError{code, std::move(message), std::nullopt});
}

asio::awaitable<void> serve_request_task(RpcRequest request,
                                         std::shared_ptr<const RequestContext> context,
                                         OutboundSender out) {
  // A copy: a tools/call that makes a task keeps the id as written too.
  JsonText id = request.id_text;
  auto outcome = co_await handle_request(std::move(request), std::move(context));
  // A failed send means the writer is gone: the message is dropped.
  if (!outcome) {
    (void)out.send(error_response(std::move(id), std::move(outcome.error())));
    co_return;
  }
  for (auto& notification : outcome->notifications) (void)out.send(std::move(notification));
  (void)out.send(result_response(std::move(id), std::move(outcome->result)));
}

asio::awaitable<void> deliver_task(std::shared_ptr<ClientLink> link, nlohmann::json id,
                                   LinkOutcome outcome) {
  co_await link->deliver_response(std::move(id), std::move(outcome));
}

// Tasks run on the whole runtime, not on the read loop's strand, so that
// requests run in parallel on a multi-thread runtime.
asio::any_io_executor task_executor(const asio::any_io_executor& loop) {
  auto& context = asio::query(loop, asio::execution::context);
  return static_cast<asio::io_context&>(context).get_executor();
}

class ReadLoop {
 public:
  ReadLoop(std::shared_ptr<const RequestContext> context, OutboundSender out,
           asio::any_io_executor tasks)
      : context_(std::move(context)), out_(std::move(out)), tasks_(std::move(tasks)) {}

  void handle_line(std::string_view raw) {
    const std::string_view text = util::trim_unicode(raw);
    if (text.empty()) return;
    auto value = parse_wire_json(text);
    if (!value) {
      send(wire_error(JsonText{}, -32700, "invalid json: " + value.error().display()));
      return;
    }
    if (!value->is_object() || value->empty()) return;
    if (!value->contains("method")) {
      handle_client_response(*value);
      return;
    }
    auto request = read_rpc_request(text);
    if (!request) {
      send(wire_error(JsonText{}, -32600, "invalid request: " + request.error().display()));
      return;
    }
    if (request->jsonrpc != "2.0") {
      if (request->is_request())
        send(wire_error(std::move(request->id_text), -32600, "missing or wrong `jsonrpc` field"));
      return;
    }
    if (!request->is_request()) {
      handle_notification(*request, text, *context_->tasks);
      return;
    }
    track(util::spawn(tasks_, serve_request_task(std::move(*request), context_, out_)));
  }

  // Once the input ended: the calls and tasks under way finish (a model call
  // may take minutes, so the wait has no bound of its own), while what would
  // wait for the client ends at once: its requests to the client are refused
  // (an elicitation's approval is then denied) and a task that pauses for an
  // answer is cancelled. Every request read so far has its answer queued, and
  // every task has ended, when this returns.
  asio::awaitable<void> settle() {
    context_->input_ended->set();
    co_await context_->link->close_requests();
    context_->tasks->end_input();
    for (const auto& task : running_) co_await task.join();
    running_.clear();
    // No task is created any more: only requests create them.
    for (const auto& entry : context_->tasks->list()) co_await entry->run->ended.wait();
  }

  void line_too_long() {
    send(wire_error(JsonText{}, -32700,
                    "invalid json: line exceeds " + std::to_string(kMaxLineBytes) + " bytes"));
  }

 private:
  void handle_client_response(const nlohmann::json& response) {
    auto id = response.find("id");
    if (id == response.end()) return;
    track(
        util::spawn(tasks_, deliver_task(context_->link, *id, client_response_outcome(response))));
  }

  // Ended tasks are let go in batches, so the list stays as long as the
  // number of requests in flight, not of requests served.
  void track(util::JoinHandle task) {
    if (running_.size() >= prune_at_) {
      std::erase_if(running_, [](const util::JoinHandle& t) { return t.finished(); });
      prune_at_ = std::max<std::size_t>(64, running_.size() * 2);
    }
    running_.push_back(std::move(task));
  }

  void send(RpcResponse response) { (void)out_.send(std::move(response)); }

  std::shared_ptr<const RequestContext> context_;
  OutboundSender out_;
  asio::any_io_executor tasks_;
  std::vector<util::JoinHandle> running_;
  std::size_t prune_at_ = 64;
};

asio::awaitable<void> settle_then_set(ReadLoop& loop, std::shared_ptr<util::OneShot> settled) {
  co_await loop.settle();
  settled->set();
}

// Stops the runs under way when the output closes before they have ended, as
// a closed output stops them while the input is open.
asio::awaitable<void> stop_runs_once_output_closes(const WriterThread& writer, ServerRuns& runs,
                                                   const TaskStore& tasks,
                                                   std::shared_ptr<const util::OneShot> settled) {
  using namespace asio::experimental::awaitable_operators;
  co_await (writer.output_closed().wait() || settled->wait());
  if (!settled->is_set() && writer.output_closed().is_set())
    co_await runs.stop_all(tasks, kServerRunsStopBound);
}

}  // namespace

void handle_notification(const RpcRequest& notification, std::string_view line, TaskStore& tasks) {
  if (notification.method != "notifications/cancelled" || !notification.params) return;
  // Read again for the id's digits as written; the parsed params hold a
  // number too large for 64 bits as a double, which other ids round to.
  if (auto request_id = params_member_text(line, "requestId"))
    cancel_by_request_id(*request_id, tasks);
}

asio::awaitable<std::expected<void, std::string>> serve_stdio(ServeStdioArgs args) {
  auto include = compile_globs(args.include);
  if (!include) co_return std::unexpected(std::move(include.error()));
  auto exclude = compile_globs(args.exclude);
  if (!exclude) co_return std::unexpected(std::move(exclude.error()));
  auto filter = std::make_shared<const PipelineFilter>(
      PipelineFilter{std::move(*include), std::move(*exclude)});

  auto context = std::make_shared<RequestContext>();
  context->runtime = args.runtime;
  context->filter = filter;
  context->tools = std::make_shared<const ToolIndex>(*args.runtime->project, *filter);
  context->link = args.link;
  context->tasks = args.tasks ? std::move(args.tasks) : std::make_shared<TaskStore>();
  auto key = make_resume_key();
  if (!key) co_return std::unexpected(std::move(key.error()));
  context->resume_key = *key;
  context->extension = std::move(args.extension);
  context->run_pipeline =
      args.run_pipeline ? std::move(args.run_pipeline) : runtime_pipeline_runner(args.runtime);

  const auto loop_executor = co_await asio::this_coro::executor;
  // Parks the tasks whose runs ask; it ends with the bus.
  if (args.runtime->bus) {
    (void)start_reasoning_channel(std::string(kReasoningChannel), kResumeTokenTtl, context->tasks,
                                  context->resume_key, context->clock, args.runtime->bus,
                                  task_executor(loop_executor));
  }
  const std::shared_ptr<TaskStore> tasks = context->tasks;
  WriterThread writer(std::move(*args.receiver), std::move(args.output));
  ReadLoop loop(std::move(context), args.link->sender(), task_executor(loop_executor));

  auto input = start_line_reader(args.input_fd);
  std::expected<void, std::string> outcome;
  bool output_closed = false;
  for (;;) {
    using namespace asio::experimental::awaitable_operators;
    auto next = co_await (input->recv() || writer.output_closed().wait());
    if (next.index() == 1) {
      output_closed = true;
      break;
    }
    auto& item = std::get<0>(next);
    if (!item || item->kind == InputItem::Kind::End) break;
    if (item->kind == InputItem::Kind::Error) {
      outcome = std::unexpected("mcp serve: read error: " + item->text);
      break;
    }
    if (item->kind == InputItem::Kind::TooLong) {
      loop.line_too_long();
    } else {
      loop.handle_line(item->text);
    }
  }
  // With the output gone nobody can read what the runs under way produce.
  if (output_closed && args.runs) co_await args.runs->stop_all(*tasks, kServerRunsStopBound);
  // Every request read gets its answer written before the server returns; a
  // writer that could not write them makes the end a failure. A client that
  // died closes its output too, often just after the input, so the output is
  // watched while the calls finish.
  if (!output_closed && args.runs) {
    using namespace asio::experimental::awaitable_operators;
    auto settled = std::make_shared<util::OneShot>();
    co_await (settle_then_set(loop, settled) &&
              stop_runs_once_output_closes(writer, *args.runs, *tasks, settled));
  } else {
    co_await loop.settle();
  }
  auto unwritten = co_await writer.finish();
  if (outcome && unwritten) outcome = std::unexpected(std::move(*unwritten));
  co_return outcome;
}

}  // namespace kavo::mcp_server
