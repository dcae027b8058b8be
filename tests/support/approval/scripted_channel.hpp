// A test approval channel that answers every request naming it by a fixed
// script: the right answer, or one of the wrong ones the waiting side must
// ignore. Header-only, shared by the C++ tests and kavo-probe.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "approval/answer_rule.hpp"
#include "events/bus.hpp"
#include "util/async/oneshot.hpp"

namespace kavo::testing {

enum class ScriptedAnswer {
  grant,
  deny,
  grant_other_stream,  // the payload names another stream
  grant_other_source,  // published by a source no channel uses
  grant_other_id,      // answers an approval nobody asked
  flood_grant,         // the grant stored, then delivered behind 50 other events of the run
};

inline std::optional<ScriptedAnswer> parse_scripted_answer(std::string_view word) {
  if (word == "grant") return ScriptedAnswer::grant;
  if (word == "deny") return ScriptedAnswer::deny;
  if (word == "grant-other-stream") return ScriptedAnswer::grant_other_stream;
  if (word == "grant-other-source") return ScriptedAnswer::grant_other_source;
  if (word == "grant-other-id") return ScriptedAnswer::grant_other_id;
  if (word == "flood-grant") return ScriptedAnswer::flood_grant;
  return std::nullopt;
}

class ScriptedChannel {
 public:
  // Subscribes at once, so a request published after construction is seen.
  ScriptedChannel(events::EventBusPtr bus, std::string name, ScriptedAnswer script)
      : bus_(std::move(bus)),
        name_(std::move(name)),
        script_(script),
        requests_(bus_->subscribe_where([name = name_](const events::Event& e) {
          const auto* asked = e.kind.get_if<events::ApprovalRequested>();
          return asked != nullptr && asked->channel == name;
        })) {}

  // Answers every request until `stop` is set or the bus is gone.
  boost::asio::awaitable<void> serve(const util::OneShot& stop) {
    using namespace std::chrono_literals;
    while (!stop.is_set()) {
      auto next = co_await requests_.recv_for(20ms);
      if (!next) {
        if (next.error() == util::RecvError::closed) co_return;
        continue;
      }
      co_await answer(**next);
    }
  }

 private:
  boost::asio::awaitable<void> answer(const events::Event& request) {
    using approval::ApprovalAnswer;
    const std::string decided_by = "scripted:" + name_;
    if (script_ == ScriptedAnswer::deny) {
      (void)co_await bus_->publish(
          approval::approval_answer(request, ApprovalAnswer::Denied, decided_by, "scripted"));
      co_return;
    }
    auto grant = approval::approval_answer(request, ApprovalAnswer::Granted, decided_by);
    auto& payload = std::get<events::ApprovalGranted>(grant.kind.payload());
    switch (script_) {
      case ScriptedAnswer::grant_other_stream:
        payload.stream_id += "-other";
        grant.stream_id = payload.stream_id;
        break;
      case ScriptedAnswer::grant_other_source:
        grant.source = "intruder";
        break;
      case ScriptedAnswer::grant_other_id:
        payload.approval_id = util::Uuid::new_v4().to_string();
        break;
      case ScriptedAnswer::flood_grant:
        co_return co_await flood(std::move(grant), request);
      default:
        break;
    }
    (void)co_await bus_->publish(std::move(grant));
  }

  // The grant reaches the log, then the bus behind a burst of the run's other
  // events with no pause between them.
  boost::asio::awaitable<void> flood(events::Event grant, const events::Event& request) {
    if (!co_await bus_->store()->append(grant)) co_return;
    for (int i = 0; i < 50; ++i) {
      auto other = events::Event::create(
          grant.stream_id, events::WorkflowNodeStarted{"flood-" + std::to_string(i), "noise"},
          "engine");
      other.correlation_id = request.correlation_id;
      bus_->deliver_from_store(std::make_shared<const events::Event>(std::move(other)));
    }
    bus_->deliver_from_store(std::make_shared<const events::Event>(std::move(grant)));
  }

  events::EventBusPtr bus_;
  std::string name_;
  ScriptedAnswer script_;
  events::Subscription requests_;
};

}  // namespace kavo::testing
