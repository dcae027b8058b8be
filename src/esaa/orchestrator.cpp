#include "esaa/orchestrator.hpp"

#include "approval/answer_rule.hpp"
#include "approval/decision.hpp"
#include "events/request_notes.hpp"
#include "util/async/blocking.hpp"

namespace kavo::esaa {
namespace {

using engine::tools::Intention;
using events::ApprovalDenied;
using events::ApprovalRequested;
using events::Event;

constexpr std::string_view kSource = "orchestrator";
constexpr std::string_view kNoChannel = "<none>";

// How often a request handed to another process's channel looks for its
// answer in the log: the process answering it may write it where no watcher
// of this one reads.
constexpr std::chrono::milliseconds kHandedAnswerLook{250};

// Filtered to this approval's accepted answers, a few places are plenty.
constexpr std::size_t kAnswerQueueCapacity = 8;

Decision decision_of(approval::ApprovalAnswer answer) {
  return {answer == approval::ApprovalAnswer::Granted ? Decision::Kind::Proceed
                                                      : Decision::Kind::Rejected,
          {}};
}

// Nobody decided: a write of the exchange was lost, and said so.
Decision unrecorded(const events::store::StoreError& error) {
  return {Decision::Kind::Unrecorded, error.text()};
}

}  // namespace

std::string_view Decision::name() const {
  switch (kind) {
    case Kind::Proceed:
      return "Proceed";
    case Kind::Denied:
      return "Denied";
    case Kind::Rejected:
      return "Rejected";
    case Kind::NoApprovalChannel:
      return "NoApprovalChannel";
    case Kind::Unrecorded:
      return "Unrecorded";
  }
  return "Rejected";
}

std::string Decision::observation() const {
  switch (kind) {
    case Kind::Proceed:
      return {};
    case Kind::Denied:
      return "[denied by policy] " + reason;
    case Kind::Rejected:
      return "[rejected by human]";
    case Kind::NoApprovalChannel:
      return "[requires approval but no approval handler configured]";
    case Kind::Unrecorded:
      return reason;
  }
  return "[rejected by human]";
}

Orchestrator::Orchestrator(std::shared_ptr<const OrchestratorRules> rules, events::EventBusPtr bus)
    : rules_(std::move(rules)), bus_(std::move(bus)) {}

boost::asio::awaitable<void> Orchestrator::publish(events::EventKind kind,
                                                   std::string run_stream_id,
                                                   util::Uuid correlation_id,
                                                   const events::RunWritesPtr& writes) const {
  auto event = Event::create(std::move(run_stream_id), std::move(kind), std::string(kSource))
                   .with_correlation(correlation_id);
  if (writes) {
    (void)co_await writes->publish(bus_, std::move(event));
    co_return;
  }
  (void)co_await bus_->publish(std::move(event));
}

boost::asio::awaitable<Decision> Orchestrator::evaluate(
    Intention intention, std::optional<std::string> explanation,
    std::optional<std::string> approval_channel, std::chrono::milliseconds approval_timeout,
    std::string run_stream_id, util::Uuid correlation_id,
    std::shared_ptr<const policy::PolicyEngine> agent_policy, events::RunWritesPtr writes) const {
  const std::string tag(intention.kind_tag());
  co_await publish(events::IntentionEmitted{.intention_tag = tag,
                                            .intention_data = engine::tools::serialize(intention)},
                   run_stream_id, correlation_id, writes);

  // File rules look at the file system: off the async threads.
  auto verdict = co_await util::blocking([rules = rules_, intention, explanation, agent_policy] {
    return judge_with_explanation(*rules, intention, explanation, agent_policy.get());
  });
  // A read's file may be replaced before it is opened; the read then asks the
  // same rules about the new one.
  if (const auto* read = intention.get_if<engine::tools::ReadFile>(); read && verdict.confined) {
    verdict.confined->judge_again = read_judged_again(rules_, read->path);
  }

  co_await publish(events::IntentionEvaluated{.intention_tag = tag, .verdict = verdict.text()},
                   run_stream_id, correlation_id, writes);

  switch (verdict.kind) {
    case RuleVerdict::Kind::Allow:
      co_return Decision{Decision::Kind::Proceed, {}, std::move(verdict.confined)};
    case RuleVerdict::Kind::Deny:
      co_return Decision{Decision::Kind::Denied, verdict.reason};
    case RuleVerdict::Kind::RequireApproval:
      break;
  }

  // A run that acts no more (its verdict's record lost, say) asks nobody: the
  // call could not run whatever the answer.
  if (writes) {
    if (auto halted = writes->halted()) co_return unrecorded(*halted);
  }
  // Without the run's writes, the exchange's own wait for a locked log.
  if (!writes) writes = std::make_shared<events::RunWrites>(nullptr);
  if (!approval_channel) {
    co_return co_await refuse_without_channel(std::move(verdict.reason), std::move(run_stream_id),
                                              correlation_id, writes);
  }
  auto decision = co_await run_approval_exchange(std::move(verdict.reason),
                                                 std::move(*approval_channel), approval_timeout,
                                                 std::move(run_stream_id), correlation_id, writes);
  // A call the rules allowed that needed a human only for its tool's sake
  // still touches the file it was judged on.
  if (decision.kind == Decision::Kind::Proceed) decision.confined = verdict.confined;
  co_return decision;
}

boost::asio::awaitable<Decision> Orchestrator::refuse_without_channel(
    std::string reason, std::string run_stream_id, util::Uuid correlation_id,
    const events::RunWritesPtr& writes) const {
  const auto approval_id = util::Uuid::new_v4().to_string();
  auto request = Event::create(run_stream_id,
                               ApprovalRequested{.approval_id = approval_id,
                                                 .stream_id = run_stream_id,
                                                 .description = std::move(reason),
                                                 .explanation = std::nullopt,
                                                 .channel = std::string(kNoChannel)},
                               std::string(kSource))
                     .with_correlation(correlation_id);
  if (auto asked = co_await writes->publish_recorded(bus_, std::move(request)); !asked) {
    co_return unrecorded(asked.error());
  }
  auto denial = Event::create(run_stream_id,
                              ApprovalDenied{.approval_id = approval_id,
                                             .stream_id = run_stream_id,
                                             .decided_by = std::string(kSource),
                                             .reason = "no_approval_channel"},
                              std::string(kSource))
                    .with_correlation(correlation_id);
  if (auto denied = co_await record_own_decision(std::move(denial), approval_id, writes); !denied) {
    co_return unrecorded(denied.error());
  }
  co_return Decision{Decision::Kind::NoApprovalChannel, {}};
}

boost::asio::awaitable<std::expected<bool, events::store::StoreError>>
Orchestrator::record_own_decision(Event answer, const std::string& approval_id,
                                  const events::RunWritesPtr& writes) const {
  bool decided = false;
  // Each try gets a copy: a failed publish consumes what it was given.
  events::WriteTry once =
      [&]() -> boost::asio::awaitable<std::expected<void, events::store::StoreError>> {
    auto tried = co_await approval::append_decision(bus_, answer, approval_id);
    if (!tried) co_return std::unexpected(std::move(tried.error()));
    decided = *tried;
    co_return std::expected<void, events::store::StoreError>{};
  };
  auto written = co_await writes->record(events::WriteName::of(answer), once);
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return decided;
}

boost::asio::awaitable<Decision> Orchestrator::run_approval_exchange(
    std::string reason, std::string channel, std::chrono::milliseconds timeout,
    std::string run_stream_id, util::Uuid correlation_id,
    const events::RunWritesPtr& writes) const {
  const auto approval_id = util::Uuid::new_v4().to_string();

  // Subscribed before the request goes out, and only to this approval's
  // accepted answers, so neither an early answer nor a flood of other events of
  // the run can make it miss one.
  auto answers = bus_->subscribe_where(
      [approval_id, run_stream_id](const Event& event) {
        return approval::accepted_answer(event, approval_id, run_stream_id).has_value();
      },
      kAnswerQueueCapacity);

  // The notes, like the request, are the run's writes: a lost one asks
  // nobody, and no call runs without a recorded grant.
  if (auto noted =
          co_await events::note_own_request(bus_->store(), approval_id, run_stream_id, *writes);
      !noted) {
    co_return unrecorded(noted.error());
  }
  // No channel of that name runs in this process (a `run` beside the `serve`
  // whose Telegram channel holds the callback address): the note lets a
  // process where one runs send the request, even after this one is gone.
  std::optional<std::chrono::milliseconds> look_every;
  std::optional<events::store::StoreError> lost;
  if (!bus_->answers_as(channel)) {
    auto handed = co_await events::hand_request_over(bus_->store(), approval_id, channel,
                                                     run_stream_id, *writes);
    if (!handed) lost = std::move(handed.error());
    look_every = kHandedAnswerLook;
  }
  auto request = Event::create(run_stream_id,
                               ApprovalRequested{.approval_id = approval_id,
                                                 .stream_id = run_stream_id,
                                                 .description = std::move(reason),
                                                 .explanation = std::nullopt,
                                                 .channel = std::move(channel)},
                               std::string(kSource))
                     .with_correlation(correlation_id);
  if (!lost) {
    auto asked = co_await writes->publish_recorded(bus_, std::move(request));
    if (!asked) lost = std::move(asked.error());
  }
  if (lost) {
    // Never asked: nothing for another process to send.
    co_await events::forget_request(bus_->store(), approval_id, *writes, true);
    co_return unrecorded(*lost);
  }
  auto decision = co_await await_approval(answers, approval_id, timeout, std::move(run_stream_id),
                                          correlation_id, writes, look_every);
  // Settled, or given up: nothing waits on the request's notes any more.
  co_await events::forget_request(bus_->store(), approval_id, *writes, true);
  co_return decision;
}

boost::asio::awaitable<std::optional<Decision>> Orchestrator::stored_answer(
    const std::string& approval_id, const std::string& run_stream_id) const {
  auto stored = co_await bus_->store()->read_approval_events(approval_id);
  if (!stored) co_return std::nullopt;
  for (const auto& event : *stored) {
    if (auto answer = approval::accepted_answer(event, approval_id, run_stream_id)) {
      co_return decision_of(*answer);
    }
  }
  co_return std::nullopt;
}

boost::asio::awaitable<Decision> Orchestrator::await_approval(
    events::Subscription& answers, const std::string& approval_id,
    std::chrono::milliseconds timeout, std::string run_stream_id, util::Uuid correlation_id,
    const events::RunWritesPtr& writes, std::optional<std::chrono::milliseconds> look_every) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= left.zero()) break;
    auto next = co_await answers.recv_for(
        look_every ? std::min<std::chrono::steady_clock::duration>(left, *look_every) : left);
    if (!next && next.error() == util::RecvError::timed_out && look_every) {
      // Answered in another process, which this one may not be watching.
      if (auto stored = co_await stored_answer(approval_id, run_stream_id)) co_return *stored;
      continue;
    }
    if (!next) break;  // the deadline passed or the bus is gone
    if (auto answer = approval::accepted_answer(**next, approval_id, run_stream_id)) {
      co_return decision_of(*answer);
    }
  }

  // An answer may be in the log without having reached this bus (written by
  // another process whose row the watcher has not delivered yet): look once.
  if (auto stored = co_await stored_answer(approval_id, run_stream_id)) co_return *stored;

  auto denial = Event::create(run_stream_id,
                              ApprovalDenied{.approval_id = approval_id,
                                             .stream_id = run_stream_id,
                                             .decided_by = std::string(kSource),
                                             .reason = "timeout"},
                              std::string(kSource))
                    .with_correlation(correlation_id);
  auto decided = co_await record_own_decision(std::move(denial), approval_id, writes);
  // Its loss is said: the call fails with it, not as a person's rejection.
  if (!decided) co_return unrecorded(decided.error());
  // A channel decided in the meantime: its answer stands, not the timeout.
  if (!*decided) {
    if (auto stored = co_await stored_answer(approval_id, run_stream_id)) co_return *stored;
  }
  co_return Decision{Decision::Kind::Rejected, {}};
}

}  // namespace kavo::esaa
