// The terminal channel as a reasoning channel: answers the `ask:` requests
// addressed to its name with the line the person types.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "approval/terminal_channel.hpp"
#include "approval/terminal_prompt.hpp"
#include "events/answer_writes.hpp"
#include "reasoning/terminal_answer.hpp"

namespace kavo::approval {
namespace {

namespace asio = boost::asio;

constexpr const char* kNoAnswer = "no answer (stdin closed)";

// Answers one request: takes the prompt lock, reads a line and publishes a ReasoningAnswered
// event. A read that yields nothing still publishes an answer, marked as an error, so the asker
// hears of it too.
asio::awaitable<void> terminal_reasoning_prompt(events::SharedEvent request, std::string name,
                                                util::TerminalPtr terminal,
                                                events::EventBusPtr bus) {
  // Dereferenced unchecked: the filter in start_reasoning lets through only ReasoningRequested
  // events. The reference points into `request`, which this coroutine's frame keeps alive.
  const auto& asked = *request->kind.get_if<events::ReasoningRequested>();
  // Held until the coroutine ends, so the banner about an answer not recorded still belongs to
  // this prompt's turn.
  auto guard = co_await terminal->prompt_lock().lock();
  std::optional<std::string> line;
  try {
    line = co_await reasoning::prompt_terminal_answer(*terminal, asked.prompt);
  } catch (...) {
    // A read that throws is treated like closed input: no line, hence an error answer.
    line.reset();
  }
  // An empty line is an answer: "" gives is_error false, and only a missing line gives true.
  const bool is_error = !line;
  auto answer = events::Event::create(
      asked.stream_id,
      events::ReasoningAnswered{.request_id = asked.request_id,
                                .stream_id = asked.stream_id,
                                .answer = is_error ? std::string(kNoAnswer) : *line,
                                .answered_by = "terminal:" + name,
                                .is_error = is_error},
      "reasoning_channel");
  answer.correlation_id = request->correlation_id;
  // Tried again while the log is locked; one the log will not take is the
  // person's to know of, and the step then fails at its deadline.
  if (auto lost = co_await events::publish_answer(std::move(bus), std::move(answer))) {
    terminal->write_banner(not_recorded_line(*lost));
  }
}

asio::awaitable<void> terminal_reasoning_loop(std::string name, events::Subscription requests,
                                              util::TerminalPtr terminal, events::EventBusPtr bus,
                                              std::shared_ptr<util::OneShot> stop) {
  co_await prompt_each_request(
      std::move(requests), std::move(stop), [&](events::SharedEvent request) {
        // The lambda's references are to the loop's own parameters, which live until the awaited
        // call ends; the event and name are passed on by value.
        return terminal_reasoning_prompt(std::move(request), name, terminal, bus);
      });
}

}  // namespace

asio::awaitable<RunningChannel> TerminalChannel::start_reasoning(events::EventBusPtr bus) {
  // The filter holds its own copy of the name, so it does not depend on this channel object
  // staying alive.
  auto requests = bus->subscribe_own_where([name = name_](const events::Event& event) {
    const auto* asked = event.kind.get_if<events::ReasoningRequested>();
    return asked != nullptr && asked->channel == name;
  });
  auto executor = co_await asio::this_coro::executor;
  RunningChannel running{name_, {}, std::nullopt, nullptr, std::nullopt};
  // Must be called before this coroutine returns, since it refers to locals here; the loop it
  // starts takes its arguments by value.
  running.tasks.push_back(spawn_channel_task(executor, [&](std::shared_ptr<util::OneShot> stop) {
    return terminal_reasoning_loop(name_, std::move(requests), terminal_, bus, std::move(stop));
  }));
  co_return running;
}

}  // namespace kavo::approval
